// Waiting for another thread: a pause for the core, and a wait on a 32-bit word that spins, then
// yields, then sleeps on the word's futex.
//
//   CpuRelax     one pause instruction (a yield where there is none)
//   AwaitReady   wait until ready() holds, sleeping on `word` once the awake time has passed
//
// Notes
//  1. The threads of a run hand over work within microseconds, far less than a futex wake-up
//     takes on a virtual machine (tens of microseconds), so a waiter looks again for a while,
//     yielding its core to anything else that wants it, before it sleeps.
//  2. ready() is looked at again after every change of `word`: whoever changes a state that
//     ready() reads must change `word` too (and notify it) if anyone may sleep on it.
//  3. 32-bit words only: libstdc++ waits for wider atomics on a proxy shared by unrelated
//     addresses.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace FilterSpace {

inline constexpr auto kAwakeTime = std::chrono::microseconds(1000);

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

// `awake` is how long the waiter yields between looks before it sleeps (0: sleep after the
// pauses).
template <typename Ready>
void AwaitReady(const std::atomic<int32_t>& word, Ready ready,
                std::chrono::microseconds awake = kAwakeTime) {
  for (int spin = 0; spin < 64; ++spin) {
    if (ready()) return;
    CpuRelax();
  }
  if (awake.count() > 0) {
    const auto sleep_after = std::chrono::steady_clock::now() + awake;
    while (std::chrono::steady_clock::now() < sleep_after) {
      if (ready()) return;
      std::this_thread::yield();
    }
  }
  for (;;) {
    const int32_t seen = word.load(std::memory_order_acquire);
    if (ready()) return;
    word.wait(seen, std::memory_order_acquire);
  }
}

}  // namespace FilterSpace
