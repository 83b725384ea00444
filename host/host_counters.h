// host_counters: the progress counters and the cancel flag that a run names by address.
//
// Notes
//  1. The module writes these with plain 32-bit stores while the host reads them from its
//     watcher thread and raises the flag from a signal handler; the host side always goes
//     through std::atomic_ref, which is lock-free for int32 and so safe in a signal handler.
//  2. Each sits on its own cache line, so that the watcher's reads do not slow the module's
//     stores to the flag's neighbours.
#pragma once

#include <atomic>
#include <cstdint>

struct HostCounters {
  alignas(64) int32_t processing_size = 0;    // pixels in one pass
  alignas(64) int32_t processing_ptr = 0;     // pixels done in the current pass
  alignas(64) int32_t processing_passes = 0;  // passes done ("Processing_Passes")
  alignas(64) int32_t kill_signal = 0;        // non-zero asks the run to stop
};

static_assert(std::atomic_ref<int32_t>::is_always_lock_free);

inline int32_t load_counter(int32_t& counter) {
  return std::atomic_ref<int32_t>(counter).load(std::memory_order_relaxed);
}
inline void store_counter(int32_t& counter, int32_t value) {
  std::atomic_ref<int32_t>(counter).store(value, std::memory_order_relaxed);
}
