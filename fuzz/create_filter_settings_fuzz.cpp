// Fuzz target: CreateFilterSettings (silent) on an arbitrary request block whose input buffer
// the harness makes real (request_honesty.h); the output pin is the fuzzer's, so the module may
// create the output buffer itself.
//
// Checked: no crash; the input untouched; an answer is a block that reads back, and the buffer
// it names when the module created one goes back through ReleaseImageBuffer (LeakSanitizer
// sees anything else left behind).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "fuzz/request_honesty.h"
#include "modules/core/settings_tree/xml_node.h"

extern "C" void* CreateFilterSettings(const void* fs, bool silent);
extern "C" void ReleaseBlock(void* block);
extern "C" void ReleaseImageBuffer(void* data);

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::WithoutDisplay();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const std::unique_ptr<uint8_t[]> block = fuzz::BlockOf(data, size);
  xml_node root(block.get());
  fuzz::HonestRun run;
  if (!run.Prepare(root, false)) return 0;
  // The module may create an output buffer of the input's Stride x Height bytes: keep it small.
  const std::unique_ptr<uint8_t[]> request(root.XML_Tree_Marshal());
  void* answer = CreateFilterSettings(request.get(), true);
  if (!run.InputUntouched()) std::abort();
  if (answer == nullptr) return 0;
  const xml_node read_back(answer);
  xml_node* pin = nullptr;
  intptr_t buffer = 0;
  const xml_node* original_pin = nullptr;
  xml_node* found = nullptr;
  if (root.XmlGetChildByName(found, u"OutputImage0")) original_pin = found;
  if (read_back.XmlGetChildByName(pin, u"OutputImage0")) {
    try {
      pin->XmlGetChildAddressByName(u"Data", buffer);
    } catch (const xml_conversion_error&) {
      std::abort();  // the module writes the addresses it names
    }
  }
  // A buffer the request did not name is the module's new one, the host's to free.
  intptr_t named = 0;
  if (original_pin != nullptr) {
    try {
      original_pin->XmlGetChildAddressByName(u"Data", named);
    } catch (const xml_conversion_error&) {
    }
  }
  if (buffer != 0 && buffer != named) ReleaseImageBuffer(reinterpret_cast<void*>(buffer));
  ReleaseBlock(answer);
  return 0;
}
