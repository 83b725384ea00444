// The processors a process may run on, the count that threaded work is planned for.
//
//   UsableProcessors   the logical processors of this process's affinity mask
#pragma once

#include <cstdint>

namespace FilterSpace {

// The processors of this process's affinity mask where the platform tells it (so that a run
// under `taskset -c 0,1` plans for two), otherwise the machine's logical processors; at least 1.
int32_t UsableProcessors();

}  // namespace FilterSpace
