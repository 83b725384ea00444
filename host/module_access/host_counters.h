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

inline constexpr int32_t kPassesUnknown = -1;

struct HostCounters {
  alignas(64) int32_t processing_size = 0;  // pixels in one pass
  alignas(64) int32_t processing_ptr = 0;   // pixels done in the current pass
  // Passes done ("Processing_Passes"). A module that does not know the key leaves it at
  // kPassesUnknown; passes_done() then says nothing before the run ends and all after it.
  alignas(64) int32_t processing_passes = kPassesUnknown;
  alignas(64) int32_t kill_signal = 0;  // non-zero asks the run to stop
};

static_assert(std::atomic_ref<int32_t>::is_always_lock_free);

inline int32_t load_counter(int32_t& counter) {
  return std::atomic_ref<int32_t>(counter).load(std::memory_order_relaxed);
}
// The passes of `passes` a run has done by the counter: 0 to `passes`. `ended`: the run has
// returned true (a module that does not count them has then done them all).
inline int64_t passes_done(int32_t& counter, int64_t passes, bool ended) {
  const int32_t value = std::atomic_ref<int32_t>(counter).load(std::memory_order_relaxed);
  if (value == kPassesUnknown) return ended ? passes : 0;
  return value < 0 ? 0 : (value > passes ? passes : value);
}

inline void store_counter(int32_t& counter, int32_t value) {
  std::atomic_ref<int32_t>(counter).store(value, std::memory_order_relaxed);
}
