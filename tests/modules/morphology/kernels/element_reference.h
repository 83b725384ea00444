// Plain per-pixel rules of the structuring-element kernels, the yardstick of their tests and
// benchmarks: each output pixel straight from the pixels of its window.
//
// Functions
//   element_reference::Image (Pixel, Set), RectangleWindow, MaskWindow
//
// Notes
//  1. Images are packed one-bit rows, stride ceil(width / 8) bytes, pixel x in bit 7 - x % 8
//     of byte x / 8 (the module's layout).
//  2. A window is clipped to the image; a window with no image pixel gives the neutral value
//     (0 for OR, 1 for AND).
//  3. The output starts as a copy of `before`, so its padding bits are `before`'s, and only
//     the pixels are set: what the kernels' outputs must hold.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace element_reference {

struct Image {
  int32_t width = 0;
  int32_t height = 0;
  int64_t stride = 0;
  std::vector<uint8_t> bits;

  Image() = default;
  Image(int32_t w, int32_t h) : width(w), height(h), stride((w + 7) / 8) {
    bits.assign(static_cast<size_t>(stride * h), 0);
  }
  bool Pixel(int64_t x, int64_t y) const {
    return (bits[static_cast<size_t>(y * stride + x / 8)] >> (7 - x % 8)) & 1;
  }
  void Set(int64_t x, int64_t y, bool value) {
    uint8_t& byte = bits[static_cast<size_t>(y * stride + x / 8)];
    const auto bit = static_cast<uint8_t>(0x80u >> (x % 8));
    byte = static_cast<uint8_t>(value ? byte | bit : byte & ~bit);
  }
};

// Pixel (x, y) = OR (any) or AND of the pixels (x', y') with x + from <= x' <= x + to and
// y + top <= y' <= y + bottom, clipped. Counts over a summed-area table, so that windows
// larger than the image stay cheap.
inline Image RectangleWindow(const Image& in, const Image& before, int64_t from, int64_t to,
                             int64_t top, int64_t bottom, bool any) {
  const int64_t w = in.width, h = in.height;
  std::vector<int64_t> sums(static_cast<size_t>((w + 1) * (h + 1)), 0);
  auto at = [&](int64_t x, int64_t y) -> int64_t& { return sums[(y * (w + 1) + x)]; };
  for (int64_t y = 0; y < h; ++y) {
    for (int64_t x = 0; x < w; ++x) {
      at(x + 1, y + 1) = at(x, y + 1) + at(x + 1, y) - at(x, y) + (in.Pixel(x, y) ? 1 : 0);
    }
  }
  Image out = before;
  for (int64_t y = 0; y < h; ++y) {
    for (int64_t x = 0; x < w; ++x) {
      const int64_t x0 = std::max<int64_t>(0, x + from), x1 = std::min<int64_t>(w - 1, x + to);
      const int64_t y0 = std::max<int64_t>(0, y + top), y1 = std::min<int64_t>(h - 1, y + bottom);
      if (x0 > x1 || y0 > y1) {
        out.Set(x, y, !any);
        continue;
      }
      const int64_t set = at(x1 + 1, y1 + 1) - at(x0, y1 + 1) - at(x1 + 1, y0) + at(x0, y0);
      const int64_t area = (x1 - x0 + 1) * (y1 - y0 + 1);
      out.Set(x, y, any ? set > 0 : set == area);
    }
  }
  return out;
}

// Pixel (x, y) = OR or AND of in(x + j - ox, y + i - oy) over the set cells (i, j) of a mask
// of mw x mh cells (cells[i * mw + j] != 0), clipped.
inline Image MaskWindow(const Image& in, const Image& before, const std::vector<uint8_t>& cells,
                        int32_t mw, int32_t mh, int32_t ox, int32_t oy, bool any) {
  Image out = before;
  for (int64_t y = 0; y < in.height; ++y) {
    for (int64_t x = 0; x < in.width; ++x) {
      bool value = !any;
      for (int64_t i = 0; i < mh; ++i) {
        for (int64_t j = 0; j < mw; ++j) {
          if (cells[static_cast<size_t>(i * mw + j)] == 0) continue;
          const int64_t sx = x + j - ox, sy = y + i - oy;
          if (sx < 0 || sy < 0 || sx >= in.width || sy >= in.height) continue;
          value = any ? value || in.Pixel(sx, sy) : value && in.Pixel(sx, sy);
        }
      }
      out.Set(x, y, value);
    }
  }
  return out;
}

}  // namespace element_reference
