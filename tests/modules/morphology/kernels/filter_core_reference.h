// A plain per-pixel erosion/dilation pass, the yardstick that the fast kernels are tested
// against. It is written for obviousness, not speed: one pixel at a time, one window column
// at a time, straight from the column table.
//
// Functions
//   reference::ReferenceBit, reference::ReferenceWindowColumns, reference::ReferencePixel,
//   reference::reference_pass, reference::reference_image_pass
//
// Notes
//  1. Packed layout: pixel (x, y) is bit 7 - x % 8 of byte y * stride + x / 8; set = white
//     background, clear = black object.
//  2. Erosion sets a clear pixel that has a set neighbour; dilation clears a set pixel that has
//     a clear neighbour. The eight neighbours are the three row windows (rows clamped to the
//     image) less the centre of the pixel's own row; window columns follow
//     ReferenceWindowColumns, where -1 stands for a clear pixel.
//  3. An image of width 0 or less has no pixel to look at: nothing changes.
//  4. Decisions read only `in`; reference_pass writes only the changed bits of `out`, which is
//     addressed relative to the rectangle (its first pixel is bit 7 of out[0]).
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

namespace reference {

inline int ReferenceBit(const uint8_t* image, int32_t stride, int32_t x, int32_t y) {
  return (image[static_cast<int64_t>(y) * stride + x / 8] >> (7 - x % 8)) & 1;
}

// Left, centre and right window columns of pixel column x; -1 means "a clear pixel".
inline std::array<int32_t, 3> ReferenceWindowColumns(int32_t x, int32_t width) {
  if (x == 0) return {0, 0, width == 1 ? 0 : 1};
  if (x <= width - 2) return {x - 1, x, x + 1};
  if (x == width - 1) return {x - 1, x, x};
  if (x == width) return {width - 1, width - 1, width - 1};
  return {-1, -1, -1};
}

// The value pixel (x, y) takes in one pass (x may lie in the row padding).
inline int ReferencePixel(const uint8_t* in, int32_t width, int32_t height, int32_t stride,
                          int32_t x, int32_t y, bool erosion) {
  const int self = ReferenceBit(in, stride, x, y);
  if (width <= 0) return self;
  if (erosion && self == 1) return self;
  if (!erosion && self == 0) return self;
  const std::array<int32_t, 3> rows = {y > 0 ? y - 1 : 0, y, y + 1 < height ? y + 1 : height - 1};
  const std::array<int32_t, 3> columns = ReferenceWindowColumns(x, width);
  int clear = 0;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      if (r == 1 && c == 1) continue;
      const int value = columns[c] < 0 ? 0 : ReferenceBit(in, stride, columns[c], rows[r]);
      clear += value == 0 ? 1 : 0;
    }
  }
  if (erosion) return clear < 8 ? 1 : 0;
  return clear >= 1 ? 0 : 1;
}

// One pass over the rectangle x = sx .. sx + w - 1, y = sy .. sy + h - 1: every changed pixel's
// bit in `out` (rectangle-relative, `stride_out` bytes per row) is set (erosion) or cleared
// (dilation); no other bit is touched. Returns the number of changed pixels.
inline int64_t reference_pass(const uint8_t* in, int32_t width, int32_t height, int32_t stride_in,
                              uint8_t* out, int32_t stride_out, bool erosion, int32_t sx,
                              int32_t sy, int32_t w, int32_t h) {
  int64_t changed = 0;
  for (int32_t y = sy; y < sy + h; ++y) {
    for (int32_t x = sx; x < sx + w; ++x) {
      const int before = ReferenceBit(in, stride_in, x, y);
      if (ReferencePixel(in, width, height, stride_in, x, y, erosion) == before) continue;
      const int32_t ox = x - sx;
      uint8_t& byte = out[static_cast<int64_t>(y - sy) * stride_out + ox / 8];
      const auto bit = static_cast<uint8_t>(0x80u >> (ox % 8));
      byte = static_cast<uint8_t>(erosion ? byte | bit : byte & ~bit);
      ++changed;
    }
  }
  return changed;
}

// The whole image after one pass, same layout as `in` (height * stride bytes).
inline std::vector<uint8_t> reference_image_pass(const uint8_t* in, int32_t width, int32_t height,
                                                 int32_t stride, bool erosion,
                                                 int64_t* changed = nullptr) {
  std::vector<uint8_t> out(static_cast<size_t>(height) * static_cast<size_t>(stride));
  if (!out.empty()) std::memcpy(out.data(), in, out.size());
  const int64_t n =
      reference_pass(in, width, height, stride, out.data(), stride, erosion, 0, 0, width, height);
  if (changed != nullptr) *changed = n;
  return out;
}

}  // namespace reference
