// BandRowsDiffer (band_filter.h).
#include "modules/core/base/band_filter.h"

#include <cstring>

namespace FilterSpace {

bool BandRowsDiffer(const BandPass& band) {
  const auto whole = static_cast<size_t>(band.width / 8);
  const int32_t tail = band.width % 8;
  // For a width of 19, tail is 3 and 0xFF00 >> 3 is 0x1FE0, cut to 0xE0: the top three bits.
  const auto tail_mask = static_cast<uint8_t>(0xFF00 >> tail);  // the tail's pixels, MSB first
  const uint8_t* reference = band.reference;
  int64_t reference_stride = band.reference_stride;
  if (reference == nullptr) {
    // The source starts at image row 0 but a reference at row `first`, hence the offset.
    reference = band.source + band.first * band.source_stride;
    reference_stride = band.source_stride;
  }
  for (int64_t y = 0; y < band.end - band.first; ++y) {
    const uint8_t* out = band.out + y * band.out_stride;
    const uint8_t* told = reference + y * reference_stride;
    if (std::memcmp(out, told, whole) != 0) return true;
    // With tail 0 the row ends at byte whole - 1, so out[whole] must not be read.
    if (tail != 0 && ((out[whole] ^ told[whole]) & tail_mask) != 0) return true;
  }
  return false;
}

}  // namespace FilterSpace
