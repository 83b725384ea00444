// The iteration driver: the passes of one ExecuteFilter run over the host's image.
//
//   RunIterations   the run's passes as band sweeps (modules/core/engine/band_sweep.h)
//
// Notes
//  1. The host sees what the plain driver gives (copy the input into the output, then for every
//     pass copy the output into a working copy and run FilterCore from it into the output),
//     bit for bit, without those copies: the first group of passes reads the host's input and
//     writes the output, later groups rewrite the output in place. Only runs of single-pass
//     groups alternate between the output and a working copy, planned so that a run that is not
//     stopped early ends in the output; otherwise one copy moves the last image there.
//  2. Pass sequences: n = |iterations_limit| passes of one operation (< 0 erosion, > 0
//     dilation), or with alternating set 2n passes that alternate, starting with that one.
//  3. Early stop: a run that does not alternate ends after a pass that changed nothing, as does
//     one whose `alternating` is neither 0 nor 1 (it alternates and counts, one pass per group).
//     An alternating run (`alternating` 1) ends once a pair of passes gives back the image it
//     started from; the result is the same as running every pair.
//  4. Bytes that hold no pixel: the last byte's padding bits and row bytes past ceil(width / 8)
//     come from the input (as far as both strides reach); output bytes past the input's stride
//     keep the host's values. Both buffers are given these bytes before the first pass and the
//     passes never change them.
//  5. The counters and the flag are written through std::atomic_ref (relaxed) and never through
//     a null address. A missing "Processing_Size" makes the final progress width x height.
//  6. A raised kill flag ends the run within a row of every thread; the output's pixels are
//     then unspecified, and the call still returns true with the counters at width x height and
//     the flag cleared.
//  7. The pass counter ("Processing_Passes", where given) is 0 when the run starts and counts
//     the passes done as "Processing_Ptr" shows them (modules/core/engine/band_sweep.h, note 5).
//     When the run returns it holds the passes the result holds: all those asked for (an empty
//     image included), or at an early stop the pass after which nothing changed; after a cancel,
//     the passes done when the run stopped. An iteration count of 0 sets it to 0. Counts past 2^31
//     - 1 show as 2^31 - 1.
#pragma once

#include <cstdint>
#include <functional>

#include "modules/core/base/filtersettings.h"
#include "modules/core/base/row_filter.h"
#include "modules/core/engine/band_plan.h"

namespace FilterSpace {

struct PassFilters {
  RowFilter erosion = nullptr;
  RowFilter dilation = nullptr;
  // The same over many rows, for small images (modules/core/engine/band_plan.h, note 6); null:
  // row by row.
  PlaneFilter erosion_plane = nullptr;
  PlaneFilter dilation_plane = nullptr;
};

// The threads that may run at once (at least 1); asked only for an image that threads could
// share.
using ProcessorCount = std::function<int32_t()>;

// Runs the passes of `f`, whose geometry passed MeasureRunGeometry and whose data_in and
// data_out name separate host buffers. `processors`: the threads that may run at once (a run
// with ncore_enabled 0 uses one). Returns true when a pass ran, false for an iteration count of
// 0. Throws std::bad_alloc when its memory cannot be had, before any host byte is written.
// `tuning`: the band plan's knobs (modules/core/engine/band_plan.h).
bool RunIterations(filtersettings& f, const ProcessorCount& processors, const PassFilters& filters,
                   const BandTuning& tuning = {});
bool RunIterations(filtersettings& f, int32_t processors, const PassFilters& filters,
                   const BandTuning& tuning = {});

// The module's row and plane filters (modules/morphology/kernels/row_filters.h).
PassFilters ModuleFilters();

// The same with the module's filters.
bool RunIterations(filtersettings& f, int32_t processors);

// The same on the processors this process may use (modules/core/threads/processors.h), as many
// of them as the module's team has room for now beside the runs of other host threads
// (modules/core/engine/team.h).
bool RunIterations(filtersettings& f);

}  // namespace FilterSpace
