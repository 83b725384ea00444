// UsableProcessors (processors.h).
#include "modules/core/threads/processors.h"

#include <sched.h>

#include <thread>

namespace FilterSpace {

// Counts the calling thread's affinity mask on Linux, and falls back to hardware_concurrency where
// that call fails, then to 1 where that gives 0 for unknown.
int32_t UsableProcessors() {
#ifdef __linux__
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (sched_getaffinity(0, sizeof(mask), &mask) == 0) {
    const int count = CPU_COUNT(&mask);
    if (count > 0) return count;
  }
#endif
  const auto machine = static_cast<int32_t>(std::thread::hardware_concurrency());
  return machine > 0 ? machine : 1;
}

}  // namespace FilterSpace
