// bit_image: a packed one-bit image in the module's own layout, with the exact stride.
//
//   BitImage::make()       a cleared image of a checked size
//   BitImage::pixel()      one pixel (1 = white)
//   BitImage::set_pixel()  set or clear one pixel
//   BitImage::clear_padding()  clear the bits right of the last column
//   same_pixels()          equality of two images, padding ignored
//   check_geometry()       the size rule shared by every reader
//
// Notes
//  1. Pixel (x, y) is bit 7 - (x mod 8) of byte y * stride + x / 8; the most significant bit is
//     the leftmost pixel. A set bit is white background, a clear bit a black object pixel (the
//     module's convention; Netpbm's is the reverse, see pbm_io.h).
//  2. The stride is exactly ceil(width / 8): rows are as short as they can be, so any read past
//     a row's last byte shows up under ASan.
//  3. Every size travels to the module as a 32-bit number, and the module counts pixels as
//     width * height in 32 bits, so that product must fit in an int32 (check_geometry).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct BitImage {
  int32_t width = 0;
  int32_t height = 0;
  int32_t stride = 0;         // bytes per row: (width + 7) / 8
  std::vector<uint8_t> bits;  // stride * height bytes

  // A cleared (all black) image; the caller has checked the size with check_geometry.
  static BitImage make(int32_t width, int32_t height);

  bool pixel(int32_t x, int32_t y) const {
    return (bits[static_cast<size_t>(y) * stride + x / 8] >> (7 - x % 8)) & 1;
  }
  void set_pixel(int32_t x, int32_t y, bool white) {
    uint8_t& byte = bits[static_cast<size_t>(y) * stride + x / 8];
    const uint8_t bit = static_cast<uint8_t>(0x80u >> (x % 8));
    byte = white ? (byte | bit) : (byte & ~bit);
  }
  uint8_t* row(int32_t y) { return bits.data() + static_cast<size_t>(y) * stride; }
  const uint8_t* row(int32_t y) const { return bits.data() + static_cast<size_t>(y) * stride; }

  // Clears the padding bits of every row, so that byte-wise comparisons see only pixels.
  void clear_padding();
};

// True when both images have the same size and the same pixels; padding bits are ignored.
bool same_pixels(const BitImage& a, const BitImage& b);

// Mask of the pixel bits in the last byte of a row of `width` pixels (0xFF for whole bytes).
uint8_t last_byte_mask(int32_t width);

// Empty text when a width x height one-bit image is acceptable, else the reason, e.g.
// "image size 70000 x 70000 is too large (more than 2147483647 pixels)".
std::string check_geometry(int64_t width, int64_t height);
