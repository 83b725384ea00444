// CreateFilterSettings: the host's request, the dialog's parameters and, where the request has
// no output buffer of its own, a new output pin with a new buffer, as one new block.
//
// Notes
//  1. The request block is only read: the tree is rebuilt from it and the answer is a new
//     block, so a cancelled dialog leaves the host's block as it was.
//  2. The new output buffer (height x stride_in bytes) is owned here until the answer block
//     exists; only then is it handed to the host, so a failure after the allocation frees it.
//  3. Negative sizes, and sizes whose products leave 32 bits, give null before anything is
//     allocated for the host.
//  4. The element keys go into the answer only where the request held them or the dialog changed
//     the element, so that a request without them gets the answer it always got. A changed size
//     is written as both keys; a footprint the request held stays as it was given, unless the
//     dialog resized it (a footprint of set cells alone shows as a brick), when it gives way
//     to the new size.
//  5. The dialog reports `unavailable` where no window can open (no display); that is
//     handled like a cancellation: null, nothing left allocated.
#include <array>
#include <memory>

#include "modules/core/plugin/image_pins.h"
#include "modules/core/plugin/run_geometry.h"
#include "modules/core/settings_tree/text_helpers.h"
#include "modules/core/settings_tree/xml_node.h"
#include "modules/morphology/filter/image_filter.h"
#include "modules/morphology/filter/settings_dialog.h"

namespace FilterSpace {
namespace {

// Two entries of four bytes: pixel value 0 is black, 1 is white.
constexpr std::array<uint8_t, 8> kColorMap = {0, 0, 0, 0, 255, 255, 255, 0};

// Appends a new "OutputImage0" that names `buffer`, after removing every old one: a host finds
// a pin by its first match, and an old pin left before the new one would hide the new buffer,
// which the host could then never free.
void AppendOutputPin(xml_node& root, const filtersettings& record, const uint8_t* buffer) {
  while (root.XmlIsChildExist(u"OutputImage0")) root.XmlRemoveChildByName(u"OutputImage0");
  root.XmlAddTag(u"OutputImage0");
  xml_node* pin = root.children.back().get();
  FilterSpace::CreateImageSetting(pin, u"Output", record.width, record.height, record.stride_in, 1,
                                  1, 1, 1, buffer);
  xml_node* bits = pin->children.back().get();
  FilterSpace::SetChannelsBitAllocation(bits, 0, 1);
  bits->XmlSetChildValueByName(
      u"ColorMap", stringToString(base64(kColorMap.data(), static_cast<int32_t>(kColorMap.size()))),
      false);
}

// The element keys of the answer (note 4); `asked` is the element as the request gave it.
void WriteElement(xml_node& root, const ElementSetting& asked, const ElementSetting& element) {
  const bool resized = element.width != asked.width || element.height != asked.height;
  if (resized && (element.keys & kElementFootprintKey) != 0) {
    root.XmlRemoveChildByName(u"ElementFootprint");
  }
  if (resized || (element.keys & kElementWidthKey) != 0) {
    root.XmlSetChildValueByName(u"ElementWidth", element.width);
  }
  if (resized || (element.keys & kElementHeightKey) != 0) {
    root.XmlSetChildValueByName(u"ElementHeight", element.height);
  }
}

}  // namespace

uint8_t* ImageFilter::CreateFilterSettings(const void* fs, bool silent) {
  if (fs == nullptr) return nullptr;
  xml_node root(fs);
  std::unique_ptr<filtersettings> record = XmlToMyStruct(&root, true);
  if (record == nullptr) return nullptr;
  const RunGeometry geometry = MeasureInputGeometry(*record);
  if (!geometry.usable) return nullptr;

  const uint8_t* noted_in = record->data_in;
  const uint8_t* noted_out = record->data_out;
  const ElementSetting asked = record->element;

  if (!silent &&
      bitmorph::dialog::RunSettingsDialog(*record) != bitmorph::dialog::SettingsResult::applied) {
    return nullptr;
  }

  std::unique_ptr<uint8_t[]> new_output;
  if ((noted_out == nullptr || noted_out == noted_in) && geometry.pixels != 0) {
    new_output = std::make_unique<uint8_t[]>(static_cast<size_t>(geometry.input_bytes));
    AppendOutputPin(root, *record, new_output.get());
  }
  root.XmlSetChildValueByName(u"FilteringIterationsLimit", record->iterations_limit);
  root.XmlSetChildValueByName(u"Alternating", record->alternating);
  WriteElement(root, asked, record->element);
  record.reset();

  uint8_t* block = root.XML_Tree_Marshal();
  static_cast<void>(new_output.release());  // named in the answer: the host's from now on
  return block;
}

}  // namespace FilterSpace
