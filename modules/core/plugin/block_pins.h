// Image pins read straight from a request block (modules/core/settings_tree/block_reader.h),
// with the answers GetOneImageSetting (image_pins.h) gives on the tree rebuilt from that block.
//
//   BlockPin             the pin keys found under one pin node of a block
//   FindPinKeys          the first child of each pin key under a pin
//   ReadOneImageSetting  the eight values of a pin, as GetOneImageSetting reads them
//
// Notes
//  1. A value that is no decimal integer in range gives kPinBadValue where the tree's lookup
//     raises its conversion error: at the same key, with the same values already stored.
#pragma once

#include <array>
#include <cstdint>

#include "modules/core/plugin/image_pins.h"
#include "modules/core/settings_tree/block_reader.h"

namespace FilterSpace {

// ReadOneImageSetting: a value of the pin is no decimal integer of its type.
inline constexpr int32_t kPinBadValue = 2;

struct BlockPin {
  std::array<found_child, kPinKeys.size()> keys;  // in the order of kPinKeys
};

// Reads the children of `pin` (the record `reader` has just read) with their subtrees, keeping
// the first child of each pin key.
void FindPinKeys(block_reader& reader, const block_record& pin, BlockPin& found);

// Stores the pin's values in key order, each as soon as it is read. Returns kPinRead, 10..17 for
// the first missing key, or kPinBadValue for a value that does not read; the references of the
// keys after either stay untouched.
int32_t ReadOneImageSetting(const BlockPin& pin, int32_t& Width, int32_t& Height, int32_t& Stride,
                            int32_t& Packed, int32_t& Interleaved, int32_t& ChannelCount,
                            int32_t& PixelSize, uint8_t*& Data);

}  // namespace FilterSpace
