// Pixel helpers for filters: single pixels of packed images, and copying a rectangle of the input
// image into the top-left corner of the output image.
//
// Functions (namespace FilterSpace)
//   GetPixelValue        reads pixel (x, y) of a 1, 4, 8 or 24-bit image
//   SetPixelValue        writes pixel (x, y), converting the value between those depths
//   ClipImage            copies a clamped rectangle from data_in to data_out of a record
//   ClampClipRectangle   the clamping rule shared by both ClipImage forms
//   CopyPixelRectangle   the row copy shared by both ClipImage forms
//
// Notes
//  1. Layouts, for the row at img + stride * y: 1 bit: bit 7 - (x mod 8) of byte x / 8;
//     4 bits: byte x / 2, even x in the high nibble; 8 bits: byte x; 24 bits: bytes 3x, 3x + 1,
//     3x + 2, the byte at 3x least significant. Other depths read 0 and write nothing.
//  2. Depth conversion keeps the top bits when narrowing (8 -> 4 shifts right by 4, 24 bits
//     average their three bytes first) and scales by 17 when widening 4 bits, so that widening
//     and narrowing again gives back the value. 1 bit widens to all ones.
//  3. The pixel helpers do not check coordinates: the caller passes a pixel inside the image.
//     A write changes only the pixel's own bits, whatever the value.
//  4. ClipImage clamps the rectangle to the image, so a caller's rectangle never makes it read
//     outside the input. The output must hold width x height pixels at stride_out, as the
//     record says. Pixels of fewer than 8 bits (and any size that is not whole bytes) are
//     copied bit-exactly; bits after the rectangle in a destination row's last byte keep
//     their values.
//  5. Copying in place (data_in == data_out, equal strides) works: every byte is read before
//     the row copy can overwrite it.
#pragma once

#include <cstdint>

#include "modules/core/base/filtersettings.h"

namespace FilterSpace {

// Pixel (x, y) of the image at `img` with `s` bytes per row and `bits` per pixel (1, 4, 8, 24).
// Returns 0 for any other depth.
int32_t GetPixelValue(const uint8_t* img, int32_t s, int32_t x, int32_t y, int32_t bits);

// Stores `v`, a value of `bits_src` bits (only its low bits_src bits count), as pixel (x, y) of
// an image of `bits_dst` bits per pixel, converted by note 2. Other depths of the image store
// nothing; a value of another depth is stored unconverted.
void SetPixelValue(uint8_t* img, int32_t s, int32_t x, int32_t y, int32_t bits_src,
                   int32_t bits_dst, int32_t v);

// Copies the rectangle at (sx, sy) of size sw x sh (0 = up to the edge) from f->data_in into
// the top-left corner of f->data_out, clamped by ClampClipRectangle. Does nothing for a null
// record or buffer, differing pixel sizes, a pixel size of 0 or less, or an empty image.
void ClipImage(filtersettings* f, int32_t sx, int32_t sy, int32_t sw, int32_t sh);

// A rectangle in pixels; w or h of 0 means there is nothing to copy.
struct ClipRectangle {
  int32_t x = 0;
  int32_t y = 0;
  int32_t w = 0;
  int32_t h = 0;
};

// The corner clamped into a width x height image (below 0 -> 0, at or past the edge -> the last
// column or row), and the size: 0, or reaching past the edge, runs to the edge. A negative size,
// or an empty image, gives an empty rectangle.
ClipRectangle ClampClipRectangle(int32_t sx, int32_t sy, int32_t sw, int32_t sh, int32_t width,
                                 int32_t height);

// Copies r.h rows of r.w pixels of `bits` bits (bits > 0) from (r.x, r.y) of `src` to (0, 0) of
// `dst`, each with its own stride. Reads and writes only the bytes that hold those pixels.
void CopyPixelRectangle(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                        const ClipRectangle& r, int32_t bits);

}  // namespace FilterSpace
