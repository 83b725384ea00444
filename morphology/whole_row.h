// Whole-row kernels: one pass over one complete image row (columns 0 .. width - 1), the fast
// path of the sweeps and of FilterCore's whole-width rows.
//
// Functions
//   WholeRowPortable, WholeRowAvx2 (one per instruction set, each a template instance per
//   operation, write form and change measure)
//
// Notes
//  1. Rows are ceil(width / 8) bytes (base/row_filter.h, note 1). Nothing outside them is read or
//     written; the last, partial block of a row goes through a small buffer on the stack.
//  2. The horizontal step works on MSB-first words: bytes are swapped into big-endian lanes,
//     the three rows are combined vertically first (OR for erosion, AND for dilation), and each
//     word's neighbour bits come from the words on either side held in registers. Left of
//     column 0 and right of column width - 1 the combination is neutral (0 for OR, 1 for AND),
//     which is the same as repeating the edge column.
//  3. Write forms: replace writes every pixel of the row; apply sets (erosion) or clears
//     (dilation) only the pixels that change against the centre row, leaving the rest of `out`
//     as it was. Both keep the bits after pixel width - 1.
//  4. Change measures: `any` tells whether a pixel differs from the reference row (the centre
//     row when there is none); `count` gives the exact number of pixels that differ from the
//     centre row.
#pragma once

#include <cstdint>

#include "base/row_filter.h"

namespace bitmorph::whole_rows {

enum class Write { replace, apply };
enum class Measure { any, count };

// The result is the change count (Measure::count) or 0/1 (Measure::any).
template <bool kErosion, Write kWrite, Measure kMeasure>
int64_t WholeRowPortable(const FilterSpace::RowPass& row, int64_t width);

template <bool kErosion, Write kWrite, Measure kMeasure>
int64_t WholeRowAvx2(const FilterSpace::RowPass& row, int64_t width);

}  // namespace bitmorph::whole_rows
