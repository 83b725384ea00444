// The horizontal step of the structuring elements: every pixel of one packed row combined over a
// run of its row, in log2(run length) doubling passes.
//
// Functions
//   CombineLine, LineScratchWords
//
// Notes
//  1. out(x) = the combine of in(x') over x + run.from <= x' <= x + run.to, clipped to the row
//     (modules/morphology/kernels/element_rows.h, note 2). A brick's left and right reaches are
//     the run {-left, right}; from and to may be any int32_t values with from <= to, and a run
//     longer than the row costs what the row's own length does (it is clipped first).
//  2. The row is loaded once into the scratch words at the run's offset, then doubled in place
//     (element_words.h, note 2) and stored: log2(n) + 2 passes over about (width + n) / 64 words
//     for a run of n <= 2 width - 1 pixels.
//  3. `out` may be `in`: the row is read whole before any byte of out is written. Reads and
//     writes are those of element_rows.h, note 1; the scratch is only the caller's.
#pragma once

#include <cstdint>

#include "modules/morphology/kernels/element_rows.h"
#include "modules/morphology/kernels/filter_core_paths.h"

namespace bitmorph::elements {

// Scratch words CombineLine needs for rows of `width` (>= 1) pixels, whatever the run.
int64_t LineScratchWords(int64_t width);

// One row of `width` (>= 1) pixels; `scratch` holds LineScratchWords(width) words.
void CombineLine(const uint8_t* in, uint8_t* out, int64_t width, RowRun run, Combine op,
                 uint64_t* scratch, RowPath path = BestRowPath());

}  // namespace bitmorph::elements
