// An arbitrary structuring element: a mask of up to 255 x 255 cells with an origin cell,
// combined over a band of output rows from horizontal runs.
//
// Functions
//   FootprintOf, CombineFootprint, FootprintScratchWords
//
// Notes
//  1. out(x, y) = the combine of in(x + j - ox, y + i - oy) over the set cells (i, j) of the
//     mask (row i, column j), clipped to the image (modules/morphology/kernels/element_rows.h,
//     note 2): where no set cell falls inside the image, and for a mask without set cells, the
//     pixel is neutral.
//  2. FootprintOf cuts each mask row into its runs of set cells. A band then visits each input
//     row once: it loads the row, makes the run levels L_1, L_2, L_4 .. up to its longest run
//     (modules/morphology/kernels/element_words.h, note 2) and adds each run of each mask row i
//     to output row y = r - i + oy as two shifted reads of one level. The output rows gather
//     in a ring of mask-height rows of the scratch and are stored once complete.
//  3. Band: output rows [out.first, out.end) are written, and only input rows
//     out.first - oy .. out.end - 1 + (height - 1 - oy) that lie in the image are read.
#pragma once

#include <cstdint>
#include <vector>

#include "modules/morphology/kernels/element_rows.h"
#include "modules/morphology/kernels/filter_core_paths.h"

namespace bitmorph::elements {

inline constexpr int32_t kMaxFootprintSide = 255;

// A mask row's runs, as offsets from the origin's column.
struct FootprintRow {
  int32_t dy = 0;            // i - oy
  std::vector<RowRun> runs;  // {j0 - ox, j1 - ox} for each run j0 .. j1 of set cells
};

struct Footprint {
  int32_t up = 0;                  // oy: mask rows above the origin
  int32_t down = 0;                // mask rows below it
  std::vector<FootprintRow> rows;  // the rows with set cells, top to bottom
};

// The footprint of a mask of `width` x `height` cells (1 .. kMaxFootprintSide each), cell
// (i, j) set where cells[i * width + j] is not 0, origin (ox, oy) inside the mask.
Footprint FootprintOf(const uint8_t* cells, int32_t width, int32_t height, int32_t ox, int32_t oy);

// Scratch words CombineFootprint needs for rows of `width` (>= 1) pixels and `footprint`.
int64_t FootprintScratchWords(int64_t width, const Footprint& footprint);

void CombineFootprint(const SourceRows& in, const BandRows& out, int64_t width, int64_t height,
                      const Footprint& footprint, Combine op, uint64_t* scratch,
                      RowPath path = BestRowPath());

}  // namespace bitmorph::elements
