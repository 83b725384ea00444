// XmlToMyStruct and ReadRequestTree: reading a request tree into a new settings record.
//
// Notes
//  1. Steps in order: input pin, output pin (or the input pin again while creating), mask,
//     root keys with their defaults. A missing "InputImage0" ends the reading silently; a
//     missing pin key or a missing output pin while executing shows one of the three
//     messages "XmlToMyStruct - <step> - <True|False>" and gives null, and so does an element
//     the module refuses (element_reading.h), as step 3, after every root key has been read.
//  2. The record is held by a unique_ptr, so every early return and every conversion error
//     (which travels on to the entry point) frees it. The message of a failed step is shown
//     after the record is gone.
//  3. Values are stored as converted: no range checks here. The entry points decide what
//     geometry they accept.
//  4. ExecuteFilter reads its request straight from the block instead (run_request.h), with the
//     same answers: what changes here changes there.
#include <string>
#include <utility>

#include "modules/core/dialog/dialog.h"
#include "modules/core/plugin/image_pins.h"
#include "modules/core/settings_tree/xml_node.h"
#include "modules/morphology/filter/element_reading.h"
#include "modules/morphology/filter/image_filter.h"

namespace FilterSpace {
namespace {

// An address key of the root, or null when it is missing.
template <typename T>
T* AddressOrDefault(const xml_node* root, const char16_t* key) {
  intptr_t address = 0;
  root->XmlGetChildAddressByName(key, address);
  return reinterpret_cast<T*>(address);
}

int32_t IntegerOrDefault(const xml_node* root, const char16_t* key, int32_t fallback) {
  int32_t value = fallback;
  root->XmlGetChildValueByName(key, value);
  return value;
}

// The element keys of the root (element_reading.h); false for an element the module refuses.
bool ReadElement(const xml_node* root, ElementSetting& element) {
  int32_t width = 0;
  int32_t height = 0;
  const bool has_width = root->XmlGetChildValueByName(u"ElementWidth", width);
  const bool has_height = root->XmlGetChildValueByName(u"ElementHeight", height);
  std::u16string footprint;
  const bool has_footprint = root->XmlGetChildValueByName(u"ElementFootprint", footprint);
  if (has_footprint && !ReadFootprint(footprint, element)) return false;
  return SettleElement(element, has_width ? &width : nullptr, has_height ? &height : nullptr,
                       has_footprint);
}

}  // namespace

void ImageFilter::ShowRequestMessage(int32_t step, bool creating) {
  std::u16string text = u"XmlToMyStruct - ";
  text += static_cast<char16_t>(u'0' + step);
  text += u" - ";
  text += creating ? u"True" : u"False";
  bitmorph::dialog::ShowMessage(text);
}

std::unique_ptr<filtersettings> ImageFilter::XmlToMyStruct(const xml_node* fs, bool creating) {
  TreeReading reading = ReadRequestTree(fs, creating);
  if (reading.failed_step >= 0) ShowRequestMessage(reading.failed_step, creating);
  return std::move(reading.record);
}

ImageFilter::TreeReading ImageFilter::ReadRequestTree(const xml_node* fs, bool creating) {
  TreeReading failed;
  xml_node* input_pin = nullptr;
  if (fs == nullptr || !fs->XmlGetChildByName(input_pin, u"InputImage0")) return failed;

  auto record = std::make_unique<filtersettings>();
  int32_t dropped = 0;
  if (FilterSpace::GetOneImageSetting(input_pin, record->width, record->height, record->stride_in,
                                      dropped, dropped, record->channels_in, record->pixelsize_in,
                                      record->data_in) != kPinRead) {
    failed.failed_step = 0;
    return failed;
  }

  xml_node* output_pin = nullptr;
  if (!fs->XmlGetChildByName(output_pin, u"OutputImage0")) {
    if (!creating) {
      failed.failed_step = 1;
      return failed;
    }
    output_pin = input_pin;
  }
  int32_t dropped_width = 0;
  int32_t dropped_height = 0;
  if (FilterSpace::GetOneImageSetting(output_pin, dropped_width, dropped_height, record->stride_out,
                                      dropped, dropped, record->channels_out, record->pixelsize_out,
                                      record->data_out) != kPinRead) {
    failed.failed_step = 2;
    return failed;
  }

  xml_node* mask_node = nullptr;
  if (fs->XmlGetChildByName(mask_node, u"Mask")) {
    intptr_t mask = 0;
    mask_node->XmlGetChildAddressByName(u"Data", mask);
    record->mask = mask;
  }

  record->processing_size = AddressOrDefault<int32_t>(fs, u"Processing_Size");
  record->processing_ptr = AddressOrDefault<int32_t>(fs, u"Processing_Ptr");
  record->processing_passes = AddressOrDefault<int32_t>(fs, u"Processing_Passes");
  record->ncore_enabled = IntegerOrDefault(fs, u"nCore!Enabled", 0);
  record->kill_signal = AddressOrDefault<int32_t>(fs, u"nCore!KillSignal");
  record->execution_size = IntegerOrDefault(fs, u"nCore!ExecutionSize", 2);
  record->iterations_limit = IntegerOrDefault(fs, u"FilteringIterationsLimit", 0);
  record->alternating = IntegerOrDefault(fs, u"Alternating", 0);
  if (!ReadElement(fs, record->element)) {
    failed.failed_step = 3;
    return failed;
  }
  record->pending_pixels = 0;
  return TreeReading{std::move(record), -1};
}

}  // namespace FilterSpace
