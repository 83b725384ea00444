// The kernel type that the engine runs. Kernels get the pass's Updater
// (modules/core/base/updater.h).
//
// A kernel gets a record (the run's record or a task's copy of it), a rectangle in pixels
// (a width or height of 0 means the whole image) and the pass's updater, or null when it runs
// as a single call. The engine knows nothing else about it.
#pragma once

#include <cstdint>

#include "modules/core/base/filtersettings.h"
#include "modules/core/base/updater.h"

namespace FilterSpace {

using Kernel = bool (*)(filtersettings* f, int32_t sx, int32_t sy, int32_t sw, int32_t sh,
                        Updater* updater);

}  // namespace FilterSpace
