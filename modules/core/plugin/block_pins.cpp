// Image pins of a block (block_pins.h).
#include "modules/core/plugin/block_pins.h"

namespace FilterSpace {

// Slots of found.keys follow kPinKeys, and ReadOneImageSetting relies on that order because it
// picks keys by index, not by name.
void FindPinKeys(block_reader& reader, const block_record& pin, BlockPin& found) {
  find_children(reader, pin, kPinKeys, found.keys);
}

int32_t ReadOneImageSetting(const BlockPin& pin, int32_t& Width, int32_t& Height, int32_t& Stride,
                            int32_t& Packed, int32_t& Interleaved, int32_t& ChannelCount,
                            int32_t& PixelSize, uint8_t*& Data) {
  const std::array<int32_t*, 7> integers = {&Width,       &Height,       &Stride,   &Packed,
                                            &Interleaved, &ChannelCount, &PixelSize};
  // The position k is also the error offset: a missing "Stride" is k = 2 and returns 10 + 2 = 12.
  for (size_t k = 0; k < integers.size(); ++k) {
    if (!pin.keys[k].present) return kPinMissingWidth + static_cast<int32_t>(k);
    if (parse_int32(pin.keys[k].record.value, *integers[k]) != number_text::ok) {
      return kPinBadValue;
    }
  }
  const found_child& data = pin.keys[7];
  if (!data.present) return kPinMissingData;
  // Parsed into a local first, so Data changes only once the address text has been read
  // successfully.
  intptr_t address = 0;
  if (parse_address(data.record.value, address) != number_text::ok) return kPinBadValue;
  Data = reinterpret_cast<uint8_t*>(address);
  return kPinRead;
}

}  // namespace FilterSpace
