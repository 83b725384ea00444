// The iteration driver: the passes of one ExecuteFilter run over the host's image.
//
//   RunIterations   passes until the iterations are done or a counted pass changed nothing
//
// Notes
//  1. The host sees what the plain driver gives: copy the input into the output, then for
//     every pass copy the output into a working copy and run FilterCore from the working copy
//     into the output. This driver gets the same image without those copies: every pass runs
//     a kernel that writes every pixel of the image (FilterCoreReplace), reading one buffer and
//     writing the other. The first pass reads the host's input, later passes alternate between
//     the host's output and one working copy, and the first pass's target is chosen so that a
//     run that is not stopped early ends in the host's output; otherwise one copy moves the
//     last image there.
//  2. No per-worker skip: every pass filters every rectangle. (Freezing a worker's area once
//     it changed nothing is unsound, since a neighbouring area can still change it.) Early
//     stop stays: a counted pass that changed nothing ends the run, as a whole image that did
//     not change cannot change under the same operation.
//  3. Bytes that hold no pixel: the last byte's padding bits and row bytes past ceil(width / 8)
//     come from the input (as far as both strides reach); output bytes past the input's stride
//     keep the host's values. Both buffers are given these bytes before the first pass and the
//     kernel never changes them, so every buffer always agrees with the output on them.
//  4. The counters and the flag are written through std::atomic_ref (relaxed) and never through
//     a null address. A missing "Processing_Size" makes the final progress width x height.
//  5. A raised kill flag ends the run after the pass that saw it (that pass is cut short by the
//     kernel after each rectangle's current row); the flag is cleared on return as always.
//  6. changed_counts entries are summed and cleared after every pass (also when alternating,
//     which does not count), so they never accumulate over a long run.
#pragma once

#include <cstdint>

#include "base/filtersettings.h"
#include "base/kernel.h"

namespace FilterSpace {

// Whether a threaded run of `f` on `processors` workers pays: the image is large enough to be
// split and the engine's box grid for it is a column of full-width strips (more than one).
bool ThreadingPays(const filtersettings& f, int32_t processors);

// Runs the passes of `f`, whose geometry passed MeasureRunGeometry and whose data_in and
// data_out name separate host buffers. `processors`: the logical processors to plan for (a
// threaded run has more than one). `kernel` must write every pixel of its rectangle, as
// FilterCoreReplace does. Returns the last pass's result, false when no pass ran. Throws
// std::bad_alloc when the working copy cannot be allocated, before any host byte is written.
bool RunIterations(filtersettings& f, int32_t processors, Kernel kernel);

// The same with FilterCoreReplace.
bool RunIterations(filtersettings& f, int32_t processors);

}  // namespace FilterSpace
