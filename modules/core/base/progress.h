// Progress reporting: the rows a kernel finishes, gathered into the host's progress counter.
//
// Functions
//   FilterSpace::UpdateFilterStatus
//
// Notes
//  1. Reports collect in the caller's own record (`pending_pixels`); every task of a threaded
//     pass has its own record copy, so that field is never shared.
//  2. The host's counter is shared by every task of a pass. With an updater it is written only
//     while the updater is held; without one the call is the only writer. Either way the host
//     may read it at any time from its own threads, so it is accessed through
//     std::atomic_ref (relaxed): a plain 32-bit load and store, but not a data race.
//  3. Without an updater every report is published at once. With one, reports gather until
//     more than BatchPixels() are pending; such a batch waits at most kBatchWait for the
//     updater and otherwise stays pending for a later report, so the updater never stalls a
//     kernel and is taken once per batch, not once per row. Pixels still pending when a task
//     ends are never published; the driver sets the total at the end of the run.
#pragma once

#include <chrono>
#include <cstdint>

#include "modules/core/base/filtersettings.h"
#include "modules/core/base/kernel.h"

namespace FilterSpace {

inline constexpr int32_t kBatchPixels = 10000;
inline constexpr int32_t kBatchesPerPass = 256;
inline constexpr std::chrono::milliseconds kBatchWait{5};

// The batch size with an updater: kBatchPixels, or 1/kBatchesPerPass of the image's pixels
// when that is more.
int32_t BatchPixels(const filtersettings& f);

// Adds `processed_pixels` to f->pending_pixels and publishes what is pending into the counter
// at f->processing_ptr (none when that is null). `updater` is the pass's lock, or null for a
// single call that runs alone. `f` must not be null.
void UpdateFilterStatus(filtersettings* f, int32_t processed_pixels, Updater* updater);

}  // namespace FilterSpace
