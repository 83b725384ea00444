// Pixel helpers: single-pixel reads and writes with depth conversion, and rectangle clipping.
//
// Functions
//   GetPixelValue, SetPixelValue, ClipImage (record form), ClampClipRectangle,
//   CopyPixelRectangle
//
// Notes
//  1. Offsets are computed in ptrdiff_t / int64_t: stride * y and 3 * x can pass int32 on
//     large images long before the image leaves the address space.
//  2. Values are handled as uint32_t, so that masking and shifting never meet a sign bit.
//  3. The bit-exact row copy reads the source bytes that hold the rectangle's pixels and no
//     further: with a bit offset r, output byte i needs source bytes i and i + 1, and the last
//     source byte is checked before it is read.
#include "modules/core/engine/pixel_access.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace FilterSpace {

namespace {

bool SupportedDepth(int32_t bits) {
  return bits == 1 || bits == 4 || bits == 8 || bits == 24;
}

uint32_t LowBits(uint32_t v, int32_t bits) {
  if (bits <= 0) return 0;
  if (bits >= 32) return v;
  return v & ((uint32_t{1} << bits) - 1);
}

// (b2 + b1 + b0) / 3 of a 24-bit value.
uint32_t Average(uint32_t v) {
  return ((v & 0xFF) + ((v >> 8) & 0xFF) + ((v >> 16) & 0xFF)) / 3;
}

// The conversion table: `v` already holds only bits_src bits.
uint32_t ConvertDepth(uint32_t v, int32_t bits_src, int32_t bits_dst) {
  if (!SupportedDepth(bits_src) || !SupportedDepth(bits_dst) || bits_src == bits_dst) return v;
  switch (bits_src) {
    case 1:
      return v != 0 ? LowBits(0xFFFFFFFFu, bits_dst) : 0;
    case 4:
      if (bits_dst == 1) return v >> 3;
      return bits_dst == 8 ? v * 17 : v * 17 * 0x010101u;
    case 8:
      if (bits_dst == 1) return v >> 7;
      return bits_dst == 4 ? v >> 4 : v * 0x010101u;
    default:  // 24
      return bits_dst == 1 ? Average(v) >> 7 : bits_dst == 4 ? Average(v) >> 4 : Average(v);
  }
}

const uint8_t* RowAt(const uint8_t* img, int32_t s, int32_t y) {
  return img + static_cast<ptrdiff_t>(s) * y;
}

// Copies `nbits` bits starting `bit_offset` bits into `src` to the start of `dst`; the bits
// of dst's last byte after them keep their values.
void CopyBits(const uint8_t* src, int64_t bit_offset, uint8_t* dst, int64_t nbits) {
  if (nbits <= 0) return;
  const uint8_t* s = src + bit_offset / 8;
  const int r = static_cast<int>(bit_offset % 8);
  const int64_t last = (r + nbits - 1) / 8;  // index of the last source byte needed
  const int64_t full = nbits / 8;
  const int tail = static_cast<int>(nbits % 8);
  auto byte_at = [&](int64_t i) -> uint32_t {
    uint32_t b = static_cast<uint32_t>(s[i]) << r;
    if (r != 0 && i + 1 <= last) b |= static_cast<uint32_t>(s[i + 1]) >> (8 - r);
    return b & 0xFF;
  };
  for (int64_t i = 0; i < full; ++i) dst[i] = static_cast<uint8_t>(byte_at(i));
  if (tail != 0) {
    const uint32_t keep = 0xFFu >> tail;
    dst[full] = static_cast<uint8_t>((dst[full] & keep) | (byte_at(full) & ~keep));
  }
}

}  // namespace

int32_t GetPixelValue(const uint8_t* img, int32_t s, int32_t x, int32_t y, int32_t bits) {
  const uint8_t* row = RowAt(img, s, y);
  switch (bits) {
    case 1:
      return (row[x >> 3] >> (7 - (x & 7))) & 1;
    case 4:
      return (x & 1) == 0 ? row[x >> 1] >> 4 : row[x >> 1] & 0x0F;
    case 8:
      return row[x];
    case 24: {
      const uint8_t* p = row + 3 * static_cast<ptrdiff_t>(x);
      return p[0] | (p[1] << 8) | (p[2] << 16);
    }
    default:
      return 0;
  }
}

void SetPixelValue(uint8_t* img, int32_t s, int32_t x, int32_t y, int32_t bits_src,
                   int32_t bits_dst, int32_t v) {
  uint8_t* row = img + static_cast<ptrdiff_t>(s) * y;
  const uint32_t value =
      ConvertDepth(LowBits(static_cast<uint32_t>(v), bits_src), bits_src, bits_dst);
  switch (bits_dst) {
    case 1: {
      const int shift = 7 - (x & 7);
      uint8_t& byte = row[x >> 3];
      byte = static_cast<uint8_t>((byte & ~(1u << shift)) | ((value & 1) << shift));
      break;
    }
    case 4: {
      uint8_t& byte = row[x >> 1];
      byte = (x & 1) == 0 ? static_cast<uint8_t>((byte & 0x0F) | ((value & 0x0F) << 4))
                          : static_cast<uint8_t>((byte & 0xF0) | (value & 0x0F));
      break;
    }
    case 8:
      row[x] = static_cast<uint8_t>(value);
      break;
    case 24: {
      uint8_t* p = row + 3 * static_cast<ptrdiff_t>(x);
      p[0] = static_cast<uint8_t>(value);
      p[1] = static_cast<uint8_t>(value >> 8);
      p[2] = static_cast<uint8_t>(value >> 16);
      break;
    }
    default:
      break;
  }
}

ClipRectangle ClampClipRectangle(int32_t sx, int32_t sy, int32_t sw, int32_t sh, int32_t width,
                                 int32_t height) {
  if (width <= 0 || height <= 0 || sw < 0 || sh < 0) return {};
  ClipRectangle r;
  r.x = std::clamp(sx, 0, width - 1);
  r.y = std::clamp(sy, 0, height - 1);
  r.w = (sw == 0 || int64_t{r.x} + sw - 1 >= width) ? width - r.x : sw;
  r.h = (sh == 0 || int64_t{r.y} + sh - 1 >= height) ? height - r.y : sh;
  return r;
}

void CopyPixelRectangle(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                        const ClipRectangle& r, int32_t bits) {
  if (r.w <= 0 || r.h <= 0 || bits <= 0) return;
  const int64_t first_bit = int64_t{r.x} * bits;
  const int64_t row_bits = int64_t{r.w} * bits;
  for (int32_t j = 0; j < r.h; ++j) {
    const uint8_t* from = RowAt(src, src_stride, r.y + j);
    uint8_t* to = dst + static_cast<ptrdiff_t>(dst_stride) * j;
    if (bits % 8 == 0) {
      std::memmove(to, from + first_bit / 8, static_cast<size_t>(row_bits / 8));
    } else {
      CopyBits(from, first_bit, to, row_bits);
    }
  }
}

void ClipImage(filtersettings* f, int32_t sx, int32_t sy, int32_t sw, int32_t sh) {
  if (f == nullptr || f->pixelsize_in != f->pixelsize_out || f->pixelsize_in <= 0) return;
  if (f->data_in == nullptr || f->data_out == nullptr) return;
  const ClipRectangle r = ClampClipRectangle(sx, sy, sw, sh, f->width, f->height);
  CopyPixelRectangle(f->data_in, f->stride_in, f->data_out, f->stride_out, r, f->pixelsize_in);
}

}  // namespace FilterSpace
