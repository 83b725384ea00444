// The band filter type: output rows [first, end) of one pass of a structuring element over a
// whole image, the unit of work of the element sweep (modules/core/engine/element_sweep.h).
//
//   BandPass         what one call computes: the pass's source, the band's output and reference
//   BandFilter       computes a band, tells whether it changed
//   BandRowsDiffer   the comparison a band filter makes, for filters that write first and compare
//                    after
//
// Notes
//  1. Rows are packed one-bit rows of `width` pixels: ceil(width / 8) bytes, pixel x in bit
//     7 - (x mod 8) of byte x / 8. A filter writes exactly those bytes of each output row,
//     keeping the bits after pixel width - 1 of the last byte, and reads only those of the
//     source and reference rows.
//  2. Every row of the source may be read (a filter reads the rows its element reaches,
//     clipped to the image). The output rows are never source or reference rows, so a kernel
//     may use them as its own scratch while it works down the band.
//  3. The scratch is the calling member's alone for the length of the call: no other band
//     touches it meanwhile, and it holds whatever the member's previous band left there.
#pragma once

#include <cstdint>

namespace FilterSpace {

struct BandPass {
  int32_t width = 0;   // pixels of a row, above 0
  int32_t height = 0;  // rows of the image, above 0
  // Image row y of the pass's source at source + y * source_stride, 0 <= y < height.
  const uint8_t* source = nullptr;
  int64_t source_stride = 0;
  int64_t first = 0;  // 0 <= first < end <= height
  int64_t end = 0;
  // Image row y (first <= y < end) at out + (y - first) * out_stride.
  uint8_t* out = nullptr;
  int64_t out_stride = 0;
  // The rows changes are told against, row y at reference + (y - first) * reference_stride;
  // null: the source's rows first .. end - 1.
  const uint8_t* reference = nullptr;
  int64_t reference_stride = 0;
  // Whether the caller looks at the result: when false the filter may skip the comparison and
  // return anything.
  bool compare = true;
  void* scratch = nullptr;        // the member's scratch bytes (note 3), aligned to 64
  const void* element = nullptr;  // the caller's own: the element and its combine
};

// Computes the band's output rows. Returns whether any of their pixels differs from the
// reference rows (when band.compare). Must not throw.
using BandFilter = bool (*)(const BandPass& band);

// Whether any pixel of the output rows differs from the reference rows (the source's where
// band.reference is null); the bits after pixel width - 1 are not looked at.
bool BandRowsDiffer(const BandPass& band);

}  // namespace FilterSpace
