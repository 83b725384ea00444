// One pass of a kernel over the image: a single call, or tasks on the run's worker pool.
//
//   ExecuteFilterBlock - the block scheme: abutting tiles, all at once
//   ExecuteFilterBox   - the box scheme: row seams, column seams, tiles, then finalization;
//                        hands small images, one-worker grids and execution_size < 1 on
//
// Notes
//  1. A record whose pixel count or byte sizes do not fit in 32 bits (PartitionGeometryFits)
//     is refused before anything runs: the result is false and nothing is written.
//  2. An image of fewer than kSingleCallPixels pixels, a record with ncore_enabled below 1, or
//     one that no grid fits (PartitionUsable: sizes or pixel sizes below 1) gets one kernel call
//     (record, 0, 0, width, height, no updater) on the calling thread, and its result is the
//     pass's result.
//  3. A threaded pass returns true whatever its kernel calls returned; it returns false only
//     when a kernel call left by an exception (the other tasks still run and are waited for).
//  4. pool: the run's workers (workers.h); null gives a pool just for this pass. Its
//     processors() is the processor count the partition is built for. Every task of a pass
//     has ended before the function returns, also when it throws.
//  5. Before the seam phases the side buffers are loaded from the destination, so a box pass
//     leaves every destination byte that no kernel call wrote exactly as it was: row padding,
//     the unchanged bits of a seam's partly covered byte, rows a cancelled call never reached.
//  6. Failures of the platform (allocation, thread start) travel out as exceptions, after the
//     partition is destroyed and every started task has ended.
#pragma once

#include <cstdint>

#include "modules/core/base/filtersettings.h"
#include "modules/core/base/kernel.h"
#include "modules/core/engine/workers.h"

namespace FilterSpace {

// Below this many pixels a pass is one kernel call on the calling thread.
inline constexpr int32_t kSingleCallPixels = 10000;

// fsets: the run's record (execution_size >= 1 for a threaded block pass; the pass fails
// otherwise). kernel: any function of the kernel type.
bool ExecuteFilterBlock(filtersettings* fsets, Kernel kernel, WorkerPool* pool = nullptr);

// fsets: the run's record; an execution_size below 1 runs a block pass with 1 and puts the
// value back afterwards.
bool ExecuteFilterBox(filtersettings* fsets, Kernel kernel, WorkerPool* pool = nullptr);

}  // namespace FilterSpace
