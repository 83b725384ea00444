// interrupt: the SIGINT handler that cancels a run (see interrupt.h).
#include "host/interrupt.h"

#include <atomic>

namespace {

std::atomic<int32_t*> g_kill_flag{nullptr};
std::atomic<bool> g_interrupted{false};
static_assert(std::atomic<int32_t*>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

void raise_flag() {
  if (int32_t* flag = g_kill_flag.load(); flag != nullptr) {
    std::atomic_ref<int32_t>(*flag).store(1, std::memory_order_relaxed);
  }
}

extern "C" void on_interrupt(int signal_number) {
  // exchange returns the earlier value, so a second SIGINT restores the default action and raises
  // again. The signal is blocked inside its own handler and takes effect on return.
  if (g_interrupted.exchange(true)) {
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
    return;
  }
  raise_flag();
}

}  // namespace

InterruptHandler::InterruptHandler() {
  g_interrupted.store(false);
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, &previous_);
}

InterruptHandler::~InterruptHandler() {
  sigaction(SIGINT, &previous_, nullptr);
}

KillFlagBinding::KillFlagBinding(int32_t* kill_flag) {
  g_kill_flag.store(kill_flag);
  // The pointer is stored before this test, and the handler records the signal before loading the
  // pointer, so an interrupt before or during binding still sets the flag.
  if (g_interrupted.load()) raise_flag();
}

KillFlagBinding::~KillFlagBinding() {
  g_kill_flag.store(nullptr);
}

bool interrupted() {
  return g_interrupted.load();
}
