// The row filter type: one row of one pass over whole image rows, the unit of work of a sweep
// that computes several passes while their rows stay in cache.
//
// Notes
//  1. Rows are packed one-bit rows of `width` pixels: ceil(width / 8) bytes, pixel x in bit
//     7 - (x mod 8) of byte x / 8. A filter reads exactly those bytes of each row it is given and
//     writes exactly those of `out`, keeping the bits after pixel width - 1 of the last byte.
//  2. The caller resolves the rows above and below the image (a row outside repeats the nearest
//     image row), so a filter only sees three rows.
//  3. `out` may be the same row as `reference` (the filter reads each part of the reference
//     before it writes the same part of out), never the same as an input row.
#pragma once

#include <cstdint>

namespace FilterSpace {

struct RowPass {
  const uint8_t* above = nullptr;
  const uint8_t* centre = nullptr;
  const uint8_t* below = nullptr;
  const uint8_t* reference = nullptr;  // the row that changes are told against; null: centre
  uint8_t* out = nullptr;
};

// Filters one row of width > 0 pixels into row.out. Returns whether any of its pixels differs
// from the reference row.
using RowFilter = bool (*)(const RowPass& row, int32_t width);

}  // namespace FilterSpace
