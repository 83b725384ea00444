// The row filters of the sweeps (modules/core/base/row_filter.h): one erosion or dilation pass over
// one whole image row, on the fastest kernel this CPU runs.
//
// Functions
//   ErosionRowFilter, DilationRowFilter, ErosionPlaneFilter, DilationPlaneFilter
//
// Notes
//  1. The pixel rule is FilterCore's for the columns of the image
//  (modules/morphology/kernels/filter_core.h,
//     note 2); the row padding is never filtered and keeps what the output row held.
//  2. The result only tells whether a pixel changed (no count), the cheapest test a sweep's early
//     stop needs.
#pragma once

#include "modules/core/base/row_filter.h"

namespace bitmorph {

FilterSpace::RowFilter ErosionRowFilter();
FilterSpace::RowFilter DilationRowFilter();
// The same over many rows of a plane (modules/core/base/row_filter.h).
FilterSpace::PlaneFilter ErosionPlaneFilter();
FilterSpace::PlaneFilter DilationPlaneFilter();

}  // namespace bitmorph
