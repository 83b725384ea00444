// What the structuring-element kernels share: the combine, a run of offsets, and the rows of an
// image that a band of output reads and writes.
//
// Types
//   Combine, RowRun, SourceRows, BandRows
//
// Notes
//  1. Rows are packed one-bit rows of `width` pixels, MSB first: pixel x is bit 7 - x % 8 of
//     byte x / 8. Every element kernel reads exactly the first ceil(width / 8) bytes of each
//     input row it uses (so `readable` = ceil(width / 8) is enough) and writes exactly the first
//     ceil(width / 8) bytes of each output row; the bits after pixel width - 1 in an output
//     row's last byte keep what that byte held.
//  2. Windows are clipped to the image: a pixel outside it takes no part. A window that holds
//     no image pixel at all gives the combine's neutral value (0 for any, 1 for all); a window
//     that holds the pixel itself never does.
//  3. The module's set bit is white background: an erosion of black objects is Combine::any of
//     the set bits (a white pixel anywhere in the window makes the pixel white), a dilation is
//     Combine::all.
#pragma once

#include <cstdint>

namespace bitmorph::elements {

enum class Combine {
  any,  // OR of the window's pixels
  all,  // AND of the window's pixels
};

// Pixel offsets [from, to] (from <= to) relative to a pixel: its window in one row.
struct RowRun {
  int32_t from = 0;
  int32_t to = 0;
};

// The input image, `height` rows of `width` pixels: image row y at data + (y - first) * stride.
// Only the rows a band needs have to exist (see each kernel).
struct SourceRows {
  const uint8_t* data = nullptr;
  int64_t stride = 0;
  int64_t first = 0;
  const uint8_t* Row(int64_t y) const { return data + (y - first) * stride; }
};

// The output rows [first, end) of a band, image row `first` at data; never the input's bytes.
struct BandRows {
  uint8_t* data = nullptr;
  int64_t stride = 0;
  int64_t first = 0;
  int64_t end = 0;
  uint8_t* Row(int64_t y) const { return data + (y - first) * stride; }
};

}  // namespace bitmorph::elements
