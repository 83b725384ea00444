// The vertical step of the structuring elements: every pixel combined over a column window of
// rows, for a band of output rows; and the brick, that step followed by the horizontal one.
//
// Functions
//   CombineColumns, CombineColumnsThen, ColumnScratchWords, CombineBrick, BrickScratchWords
//
// Notes
//  1. Row y of the output is the combine of input rows y - up .. y + down, clipped to the image
//     rows 0 .. height - 1 (modules/morphology/kernels/element_rows.h, note 2); up and down are
//     >= 0, and a reach past the image costs what the image's height does (it is clipped first).
//  2. Band: output rows [out.first, out.end) (0 <= first < end <= height) are written, and only
//     input rows max(0, first - up) .. min(height - 1, end - 1 + down) are read: a band needs
//     up rows of context above it and down rows below. Bands may run at the same time on
//     disjoint output rows.
//  3. A window of h = up + down + 1 rows of at most kDirectRows is combined directly (h - 1
//     combines a word). A taller one takes three combines a word whatever h (van Herk /
//     Gil-Werman): the window of a = y - up is a .. a + h - 1, which meets two blocks of h rows
//     counted from out.first - up; its part in the first block is that block's suffix from a,
//     combined upwards into the output rows themselves, and its part in the second the block's
//     prefix up to a + h - 1, a running row of the scratch.
//  4. Each output row is written in full before it is finished; the rows are finished in order
//     from out.first on.
#pragma once

#include <cstdint>

#include "modules/morphology/kernels/element_rows.h"
#include "modules/morphology/kernels/filter_core_paths.h"

namespace bitmorph::elements {

inline constexpr int64_t kDirectRows = 6;

// A brick's reaches: the window of pixel (x, y) is x - left .. x + right, y - up .. y + down,
// each >= 0 (a brick of w x h with origin (ox, oy) has left ox, right w - 1 - ox, up oy,
// down h - 1 - oy).
struct Reach {
  int32_t left = 0;
  int32_t right = 0;
  int32_t up = 0;
  int32_t down = 0;
};

// Scratch words CombineColumns needs for rows of `width` (>= 1) pixels.
int64_t ColumnScratchWords(int64_t width);

void CombineColumns(const SourceRows& in, const BandRows& out, int64_t width, int64_t height,
                    int32_t up, int32_t down, Combine op, uint64_t* scratch,
                    RowPath path = BestRowPath());

// The same, calling then(context, row, y) with each output row y once it is final (note 4).
using FinishedRow = void (*)(void* context, uint8_t* row, int64_t y);
void CombineColumnsThen(const SourceRows& in, const BandRows& out, int64_t width, int64_t height,
                        int32_t up, int32_t down, Combine op, uint64_t* scratch, RowPath path,
                        FinishedRow then, void* context);

// Scratch words CombineBrick needs for rows of `width` (>= 1) pixels.
int64_t BrickScratchWords(int64_t width);

// The brick's combine of a band (note 2, with up and down from `reach`): the vertical step into
// the output rows, then the horizontal one on each row in place while it is in cache.
void CombineBrick(const SourceRows& in, const BandRows& out, int64_t width, int64_t height,
                  Reach reach, Combine op, uint64_t* scratch, RowPath path = BestRowPath());

}  // namespace bitmorph::elements
