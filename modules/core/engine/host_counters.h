// The host's counters and flag as a run's threads use them: plain 32-bit words the host reads
// and writes from its own threads at any time, so every access is atomic (relaxed).
//
//   LoadHost      the word's value
//   StoreHost     stores a value where the counter is given (not null)
//   StorePasses   stores a pass count, held to the int32 range
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>

namespace FilterSpace {

inline int32_t LoadHost(const int32_t* address) {
  return std::atomic_ref<int32_t>(*const_cast<int32_t*>(address)).load(std::memory_order_relaxed);
}

inline void StoreHost(int32_t* address, int32_t value) {
  if (address != nullptr) {
    std::atomic_ref<int32_t>(*address).store(value, std::memory_order_relaxed);
  }
}

// Counts past 2^31 - 1 (alternating runs of more than 2^30 iterations) show as 2^31 - 1.
inline void StorePasses(int32_t* address, int64_t passes) {
  StoreHost(address,
            static_cast<int32_t>(std::min<int64_t>(passes, std::numeric_limits<int32_t>::max())));
}

}  // namespace FilterSpace
