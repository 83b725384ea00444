// Updater: the lock that guards the host's progress counter during a threaded pass.
//
// A semaphore with a maximum count of 1: acquire, a timed try_acquire_for, release.
//
// Notes
//  1. std::counting_semaphore<1> of libstdc++ 12 can leave a waiter asleep after a release
//     (seen here as a worker stuck in acquire() with the count at 1), and its release always
//     makes a wake-up system call. This one keeps the count in a 32-bit atomic, sleeps through
//     the futex behind std::atomic<int32_t>::wait, and wakes only when someone sleeps.
//  2. The count and the sleeper count form a Dekker pair (each side writes one, then reads the
//     other), so both are accessed sequentially consistent: a releaser either sees the sleeper
//     and wakes it, or the sleeper sees the released count before it sleeps.
//  3. The timed wait never sleeps in the kernel: it spins and yields until its deadline, which
//     is short (milliseconds) wherever it is used.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace FilterSpace {

class Updater {
 public:
  // `initial` is 1 (free) or 0 (taken).
  explicit Updater(int32_t initial) : count_(initial > 0 ? 1 : 0) {}
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  bool try_acquire() {
    int32_t expected = 1;
    return count_.compare_exchange_strong(expected, 0);
  }

  // Takes the unit, sleeping while another holder has it.
  void acquire() {
    for (int spin = 0; spin < 64; ++spin) {
      if (try_acquire()) return;
      Pause();
    }
    while (!try_acquire()) {
      sleepers_.fetch_add(1);
      count_.wait(0);
      sleepers_.fetch_sub(1);
    }
  }

  // Takes the unit if it comes free within `timeout`; false when the time ran out.
  template <class Rep, class Period>
  bool try_acquire_for(const std::chrono::duration<Rep, Period>& timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (int spin = 0;; ++spin) {
      if (try_acquire()) return true;
      if (spin < 64) {
        Pause();
        continue;
      }
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::yield();
    }
  }

  // Gives the unit back; the caller holds it.
  void release() {
    count_.store(1);
    if (sleepers_.load() > 0) count_.notify_one();
  }

 private:
  static void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }

  std::atomic<int32_t> count_;
  std::atomic<int32_t> sleepers_{0};
};

}  // namespace FilterSpace
