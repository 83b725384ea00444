// bit_image: construction, padding and comparison of packed one-bit images (see bit_image.h).
#include "host/image_io/bit_image.h"

#include <cstring>
#include <limits>

// Creates, masks and compares packed one-bit images. Rows take whole bytes, so a width of 13 gives
// a stride of (13 + 7) / 8 = 2 with three padding bits, which last_byte_mask separates from the
// pixels for clear_padding and same_pixels. make does not check the size itself: check_geometry
// must have accepted it first.
BitImage BitImage::make(int32_t width, int32_t height) {
  BitImage image;
  image.width = width;
  image.height = height;
  image.stride = static_cast<int32_t>((static_cast<int64_t>(width) + 7) / 8);
  image.bits.assign(static_cast<size_t>(image.stride) * static_cast<size_t>(height), 0);
  return image;
}

uint8_t last_byte_mask(int32_t width) {
  const int used = width % 8;
  // For width 13, `used` is 5: 0xFF00 >> 5 is 0x7F8, whose low byte 0xF8 keeps the five leftmost
  // bits.
  return used == 0 ? 0xFF : static_cast<uint8_t>(0xFF00u >> used);
}

void BitImage::clear_padding() {
  if (stride == 0) return;
  const uint8_t mask = last_byte_mask(width);
  for (int32_t y = 0; y < height; ++y) row(y)[stride - 1] &= mask;
}

bool same_pixels(const BitImage& a, const BitImage& b) {
  if (a.width != b.width || a.height != b.height) return false;
  if (a.width == 0 || a.height == 0) return true;
  const int32_t whole = a.width / 8;
  const uint8_t mask = last_byte_mask(a.width);
  for (int32_t y = 0; y < a.height; ++y) {
    const uint8_t* ra = a.row(y);
    const uint8_t* rb = b.row(y);
    if (std::memcmp(ra, rb, static_cast<size_t>(whole)) != 0) return false;
    // When the width is a multiple of 8, index `whole` lies past the row, so the width is tested
    // first.
    if (a.width % 8 != 0 && ((ra[whole] ^ rb[whole]) & mask) != 0) return false;
  }
  return true;
}

std::string check_geometry(int64_t width, int64_t height) {
  constexpr int64_t limit = std::numeric_limits<int32_t>::max();
  if (width < 1 || height < 1) {
    return "image size " + std::to_string(width) + " x " + std::to_string(height) +
           " has no pixels";
  }
  // Dividing avoids overflow in the product: for 70000 x 70000, limit / height is 30678, which
  // 70000 exceeds.
  if (width > limit || height > limit || width > limit / height) {
    return "image size " + std::to_string(width) + " x " + std::to_string(height) +
           " is too large (more than " + std::to_string(limit) + " pixels)";
  }
  return {};
}
