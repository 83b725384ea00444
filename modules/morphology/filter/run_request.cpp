// ReadRunRequest (run_request.h).
//
// Notes
//  1. One walk over the block finds the first root child of every key the run reads, and under
//     the first pins and the first "Mask" the first child of each of their keys; the values are
//     then read in XmlToMyStruct's order, so that the first failure is the tree's.
//  2. A pin's keys come only from its own children, and the mask's "Data" only from the first
//     "Mask": a "Data" under a pin is never the mask, as in the tree.
#include "modules/morphology/filter/run_request.h"

#include <array>
#include <string_view>

#include "modules/core/plugin/block_pins.h"
#include "modules/core/settings_tree/block_reader.h"
#include "modules/morphology/filter/element_reading.h"

namespace FilterSpace {
namespace {

enum RootKey : size_t {
  kInputPin,
  kOutputPin,
  kMask,
  kProcessingSize,
  kProcessingPtr,
  kProcessingPasses,
  kEnabled,
  kKillSignal,
  kExecutionSize,
  kIterationsLimit,
  kAlternating,
  kElementWidth,
  kElementHeight,
  kElementFootprint,
  kRootKeys
};

constexpr std::array<std::u16string_view, kRootKeys> kRootKeyNames = {u"InputImage0",
                                                                      u"OutputImage0",
                                                                      u"Mask",
                                                                      u"Processing_Size",
                                                                      u"Processing_Ptr",
                                                                      u"Processing_Passes",
                                                                      u"nCore!Enabled",
                                                                      u"nCore!KillSignal",
                                                                      u"nCore!ExecutionSize",
                                                                      u"FilteringIterationsLimit",
                                                                      u"Alternating",
                                                                      u"ElementWidth",
                                                                      u"ElementHeight",
                                                                      u"ElementFootprint"};

constexpr std::array<std::u16string_view, 1> kMaskKeys = {u"Data"};

struct FoundKeys {
  std::array<found_child, kRootKeys> root;
  BlockPin input;
  BlockPin output;
  std::array<found_child, 1> mask_data;
};

void FindKeys(const void* block, FoundKeys& found) {
  block_reader reader(block);
  const block_record root = reader.read_record();
  visit_children(reader, root, [&](const block_record& child) {
    for (size_t k = 0; k < kRootKeys; ++k) {
      if (found.root[k].present || !child.name.names(kRootKeyNames[k])) continue;
      found.root[k] = found_child{true, child};
      switch (k) {
        case kInputPin:
          FindPinKeys(reader, child, found.input);
          return true;
        case kOutputPin:
          FindPinKeys(reader, child, found.output);
          return true;
        case kMask:
          find_children(reader, child, kMaskKeys, found.mask_data);
          return true;
        default:
          return false;
      }
    }
    return false;
  });
}

// A root key's value, or `value` untouched when the key is missing. False for a value that does
// not read.
bool ReadInteger(const found_child& key, int32_t& value) {
  return !key.present || parse_int32(key.record.value, value) == number_text::ok;
}

bool ReadsAsInteger(const found_child& key) {
  int32_t value = 0;
  return ReadInteger(key, value);
}

template <typename T>
bool ReadAddress(const found_child& key, T*& value) {
  intptr_t address = 0;
  if (key.present && parse_address(key.record.value, address) != number_text::ok) return false;
  value = reinterpret_cast<T*>(address);
  return true;
}

RunRequest Failed(RunRequestStatus status, int32_t step = -1) {
  RunRequest request;
  request.status = status;
  request.failed_step = step;
  return request;
}

// A pin's outcome as a failed step's, or read.
RunRequest PinFailure(int32_t code, int32_t step) {
  return Failed(code == kPinBadValue ? RunRequestStatus::bad_value : RunRequestStatus::missing_key,
                code == kPinBadValue ? -1 : step);
}

// The element keys (element_reading.h), after the integers before them have read: false for an
// element the module refuses. A size that is no integer is a bad value, told before.
bool ReadElement(const FoundKeys& found, ElementSetting& element) {
  const found_child& footprint = found.root[kElementFootprint];
  if (footprint.present && !ReadFootprint(footprint.record.value, element)) return false;
  const found_child& width = found.root[kElementWidth];
  const found_child& height = found.root[kElementHeight];
  int32_t w = 0;
  int32_t h = 0;
  if (width.present) parse_int32(width.record.value, w);
  if (height.present) parse_int32(height.record.value, h);
  return SettleElement(element, width.present ? &w : nullptr, height.present ? &h : nullptr,
                       footprint.present);
}

}  // namespace

RunRequest ReadRunRequest(const void* block) {
  FoundKeys found;
  FindKeys(block, found);
  if (!found.root[kInputPin].present) return Failed(RunRequestStatus::no_input_pin);

  RunRequest request;
  filtersettings& r = request.record;
  int32_t dropped = 0;
  int32_t code = ReadOneImageSetting(found.input, r.width, r.height, r.stride_in, dropped, dropped,
                                     r.channels_in, r.pixelsize_in, r.data_in);
  if (code != kPinRead) return PinFailure(code, 0);

  if (!found.root[kOutputPin].present) return Failed(RunRequestStatus::missing_key, 1);
  int32_t dropped_width = 0;
  code = ReadOneImageSetting(found.output, dropped_width, request.output_height, r.stride_out,
                             dropped, dropped, r.channels_out, r.pixelsize_out, r.data_out);
  if (code != kPinRead) return PinFailure(code, 2);

  if (found.root[kMask].present && found.mask_data[0].present) {
    if (parse_address(found.mask_data[0].record.value, r.mask) != number_text::ok) {
      return Failed(RunRequestStatus::bad_value);
    }
  }

  r.ncore_enabled = 0;
  r.execution_size = 2;
  r.iterations_limit = 0;
  r.alternating = 0;
  if (!ReadAddress(found.root[kProcessingSize], r.processing_size) ||
      !ReadAddress(found.root[kProcessingPtr], r.processing_ptr) ||
      !ReadAddress(found.root[kProcessingPasses], r.processing_passes) ||
      !ReadInteger(found.root[kEnabled], r.ncore_enabled) ||
      !ReadAddress(found.root[kKillSignal], r.kill_signal) ||
      !ReadInteger(found.root[kExecutionSize], r.execution_size) ||
      !ReadInteger(found.root[kIterationsLimit], r.iterations_limit) ||
      !ReadInteger(found.root[kAlternating], r.alternating) ||
      !ReadsAsInteger(found.root[kElementWidth]) || !ReadsAsInteger(found.root[kElementHeight])) {
    return Failed(RunRequestStatus::bad_value);
  }
  if (!ReadElement(found, r.element)) return Failed(RunRequestStatus::bad_element, 3);
  r.pending_pixels = 0;
  request.status = RunRequestStatus::read;
  return request;
}

}  // namespace FilterSpace
