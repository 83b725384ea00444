// The 3 x 3 cross (the pixel and its four edge neighbours) as row filters of the sweeps
// (modules/core/base/row_filter.h): one fused pass over a row and the rows above and below it.
//
// Functions
//   CrossRowFilter, ErodeCrossRow, DilateCrossRow
//
// Notes
//  1. out(x) = the combine of centre(x - 1), centre(x), centre(x + 1), above(x) and below(x),
//     the window clipped to the image: columns outside the row take no part, and at the image's
//     top and bottom the caller gives the centre row as the missing neighbour row (the sweep's
//     rule, modules/core/base/row_filter.h, note 2), which is the same as leaving it out since
//     the window holds the pixel itself.
//  2. Rows are ceil(width / 8) bytes; nothing else is read or written, and the bits after pixel
//     width - 1 of out's last byte keep what they held. out may be row.reference, never an
//     input row.
//  3. The result tells whether any pixel differs from row.reference (the centre row when it
//     is null), as a sweep's early stop needs.
#pragma once

#include "modules/core/base/row_filter.h"
#include "modules/morphology/kernels/element_rows.h"
#include "modules/morphology/kernels/filter_core_paths.h"

namespace bitmorph::elements {

// The cross row filter of `op` on `path` (AVX-512 machines take the AVX2 kernel).
FilterSpace::RowFilter CrossRowFilter(Combine op, RowPath path = BestRowPath());

// The portable kernel's two forms: erosion of black objects is Combine::any.
bool ErodeCrossRow(const FilterSpace::RowPass& row, int32_t width);
bool DilateCrossRow(const FilterSpace::RowPass& row, int32_t width);

}  // namespace bitmorph::elements
