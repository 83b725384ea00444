// interrupt: the SIGINT handler that cancels a run (see interrupt.h).
#include "host/interrupt.h"

#include <atomic>

namespace {

std::atomic<int32_t*> g_kill_flag{nullptr};
std::atomic<bool> g_interrupted{false};
static_assert(std::atomic<int32_t*>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void on_interrupt(int) {
  g_interrupted.store(true, std::memory_order_relaxed);
  if (int32_t* flag = g_kill_flag.load(std::memory_order_relaxed); flag != nullptr) {
    std::atomic_ref<int32_t>(*flag).store(1, std::memory_order_relaxed);
  }
}

}  // namespace

InterruptGuard::InterruptGuard(int32_t* kill_flag) {
  g_interrupted.store(false);
  g_kill_flag.store(kill_flag);
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND;
  sigaction(SIGINT, &action, &previous_);
}

InterruptGuard::~InterruptGuard() {
  sigaction(SIGINT, &previous_, nullptr);
  g_kill_flag.store(nullptr);
}

bool interrupted() {
  return g_interrupted.load();
}
