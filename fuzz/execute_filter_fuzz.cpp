// Fuzz target: ExecuteFilter on an arbitrary request block whose buffers, counters and flag the
// harness makes real (request_honesty.h): keys, values, sizes, strides, iteration counts and
// alternation are the fuzzer's.
//
// Checked: no crash; nothing read or written outside the buffers (ASan, exact-size buffers);
// the input untouched; after a run that returns true, both counters at width x height where
// they were named, the pass counter within the passes asked for, and the flag cleared.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "fuzz/request_honesty.h"
#include "modules/core/settings_tree/xml_node.h"

extern "C" bool ExecuteFilter(const void* fs);

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::WithoutDisplay();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const std::unique_ptr<uint8_t[]> block = fuzz::BlockOf(data, size);
  xml_node root(block.get());
  fuzz::HonestRun run;
  if (!run.Prepare(root, true)) return 0;
  const std::unique_ptr<uint8_t[]> request(root.XML_Tree_Marshal());
  const bool done = ExecuteFilter(request.get());
  if (!run.InputUntouched()) std::abort();
  const fuzz::HostWords& words = run.words();
  if (done && words.kill != 0) std::abort();
  if (done && words.size_named && words.done_named && words.done != words.size) std::abort();
  if (done && words.passes_named && (words.passes < 0 || words.passes > words.asked_passes)) {
    std::abort();
  }
  return 0;
}
