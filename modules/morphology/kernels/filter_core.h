// The erosion/dilation pass over a rectangle of a packed one-bit image: the filter's kernel.
//
// Functions
//   FilterCore, FilterCoreReplace
//
// Notes
//  1. Both have the engine's kernel type (FilterSpace::Kernel). They read f->data_in (the image
//     as it was before the pass; never written), write the rectangle's pixels through
//     f->data_out (rectangle-relative: its first pixel is bit 7 of data_out[0], rows
//     f->stride_out bytes apart), add their change count to f->changed_counts[f->worker_index],
//     report every finished row with its w pixels to FilterSpace::UpdateFilterStatus and stop
//     after the row in which they find *f->kill_signal non-zero.
//  2. iterations_limit < 0 selects an erosion pass (clear pixels with a set neighbour become
//     set), anything else a dilation pass (set pixels with a clear neighbour become clear).
//     Rows above and below the image repeat the nearest row; columns left of 0 and right of
//     width - 1 repeat the nearest column. In the row padding, column width sees only column
//     width - 1 of its three rows, and columns further right see clear neighbours. An image of
//     width 0 or less has nothing to filter.
//  3. sw = 0 stands for width, sh = 0 for height. The caller keeps 0 <= sy, sy + h <= height,
//     0 <= sx, sx + w <= 8 * stride_in, and gives data_out room for ceil(w / 8) bytes in each
//     of h rows. A slot holding -1 on entry means "filter nothing" (it stays -1).
//  4. Only the ceil(w / 8) bytes of each output row belong to the call; it never stores into
//     another byte, so calls on neighbouring rectangles may run at the same time.
//  5. The result is false only for a null f or a null f->data_in (then nothing happens); a pass
//     cut short by the cancel flag is still true.
#pragma once

#include <cstdint>

#include "modules/core/base/filtersettings.h"
#include "modules/core/base/kernel.h"

// The pass over an output that already holds the rectangle's pixels: only changed pixels are
// written. When sw > 0 each row first receives a copy of sw / 8 whole bytes from input byte
// y * stride_in + sx / 8 (the whole-image call, sw = 0, copies nothing); bits of a trailing
// partial byte that do not change keep what the output held.
bool FilterCore(filtersettings* f, int32_t sx, int32_t sy, int32_t sw, int32_t sh,
                FilterSpace::Updater* updater);

// The same pass for an output that holds anything: every pixel of the rectangle is written
// with its new value, so no copy of the image is needed beforehand (the iteration driver can
// alternate two buffers). Same reads, progress reports, cancel test, slot rule and change count
// as FilterCore, but no row copy; rows under a -1 slot and the rows a cancelled call did not
// reach receive the input's pixels unchanged (the unreached rows without progress reports).
// Output bits outside the rectangle are never changed.
bool FilterCoreReplace(filtersettings* f, int32_t sx, int32_t sy, int32_t sw, int32_t sh,
                       FilterSpace::Updater* updater);
