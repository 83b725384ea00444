// A word that one thread rings and one other thread sleeps on: a ring makes a system call only
// when the waiter has gone to sleep.
//
//   Doorbell   rings counted in a 32-bit word, with the waiter's "asleep" mark beside them
//     count    the rings so far
//     Rung     whether there has been a ring since `seen`
//     Ring     one more ring; wakes the waiter if it sleeps
//     Sleep    sleep until a ring after `seen`, return the new count
//     Clear    back to no ring, for a new waiter
//
// Notes
//  1. A team's caller rings each of its members' bells in turn. A futex wake-up costs a system
//     call even when no one sleeps on the word (libstdc++ tells only a shared table of sixteen
//     waiter counts), so the waiter marks itself asleep in the word and the ringer looks at the
//     mark that its own exchange returns.
//  2. One ringer at a time per bell (the holder of the waiting thread), one waiter. How long
//     the waiter looks at Rung before it sleeps is its own choice.
//  3. Bit 0 is the mark, the count is in the bits above it and wraps.
#pragma once

#include <atomic>
#include <cstdint>

namespace FilterSpace {

class Doorbell {
 public:
  constexpr Doorbell() noexcept = default;
  Doorbell(const Doorbell&) = delete;
  Doorbell& operator=(const Doorbell&) = delete;

  uint32_t count() const noexcept { return word_.load(std::memory_order_acquire) & ~kAsleep; }

  // Acquire: what the ringer wrote before its ring is seen once this holds.
  bool Rung(uint32_t seen) const noexcept { return word_.load(std::memory_order_acquire) != seen; }

  // Release: what the ringer wrote before is seen by the waiter that a ring wakes.
  void Ring() noexcept {
    const uint32_t next = (word_.load(std::memory_order_relaxed) | kAsleep) + 1;
    if ((word_.exchange(next, std::memory_order_release) & kAsleep) != 0) word_.notify_one();
  }

  uint32_t Sleep(uint32_t seen) noexcept {
    uint32_t expected = seen;
    if (word_.compare_exchange_strong(expected, seen | kAsleep, std::memory_order_acquire)) {
      word_.wait(seen | kAsleep, std::memory_order_acquire);  // until the ringer changes it
    }
    return count();
  }

  // While no thread waits or rings.
  void Clear() noexcept { word_.store(0, std::memory_order_relaxed); }

 private:
  static constexpr uint32_t kAsleep = 1;
  std::atomic<uint32_t> word_{0};
};

}  // namespace FilterSpace
