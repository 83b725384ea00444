// The row filter type: one row of one pass over whole image rows, the unit of work of a sweep
// that computes several passes while their rows stay in cache; and the plane filter, the same
// over many rows of one pass.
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

// Rows [first, end) of one pass over a plane of `height` rows: row y of `out` from rows y - 1, y
// and y + 1 of `source` (a row outside the plane repeats the nearest one), told against row y of
// `reference` (null: the source's row y). As for a row, `out` may be the reference plane, never
// the source.
struct PlanePass {
  const uint8_t* source = nullptr;
  int64_t source_stride = 0;
  uint8_t* out = nullptr;
  int64_t out_stride = 0;
  const uint8_t* reference = nullptr;
  int64_t reference_stride = 0;
  int64_t height = 0;
  int64_t first = 0;
  int64_t end = 0;
};

// The rows of a plane pass one by one: a row filter on many rows at once, without a call and
// its setup per row. Returns whether any pixel of those rows differs from its reference row.
using PlaneFilter = bool (*)(const PlanePass& plane, int32_t width);

// Row y of a plane pass, as a row filter takes it.
inline RowPass RowOf(const PlanePass& plane, int64_t y) {
  RowPass row;
  row.above = plane.source + (y > 0 ? y - 1 : 0) * plane.source_stride;
  row.centre = plane.source + y * plane.source_stride;
  row.below =
      plane.source + (y + 1 < plane.height ? y + 1 : plane.height - 1) * plane.source_stride;
  row.out = plane.out + y * plane.out_stride;
  if (plane.reference != nullptr) row.reference = plane.reference + y * plane.reference_stride;
  return row;
}

}  // namespace FilterSpace
