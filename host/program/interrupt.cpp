// interrupt: the SIGINT handler that cancels a run (see interrupt.h).
#include "host/program/interrupt.h"

#include <array>
#include <atomic>
#include <stdexcept>

namespace {

// A null slot is free; any other value points to the flag of a live binding.
std::array<std::atomic<int32_t*>, kMaxKillFlags> g_kill_flags{};
std::atomic<bool> g_interrupted{false};
static_assert(std::atomic<int32_t*>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

void raise_flag(int32_t* flag) {
  std::atomic_ref<int32_t>(*flag).store(1, std::memory_order_relaxed);
}

void raise_flags() {
  for (std::atomic<int32_t*>& slot : g_kill_flags) {
    if (int32_t* flag = slot.load(); flag != nullptr) raise_flag(flag);
  }
}

extern "C" void on_interrupt(int signal_number) {
  // exchange() returns the earlier value, so the first signal goes on to raise the flags and a
  // later one takes this branch.
  if (g_interrupted.exchange(true)) {
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
    return;
  }
  raise_flags();
}

}  // namespace

InterruptHandler::InterruptHandler() {
  // Cleared before the handler is installed; clearing afterwards could erase a new Ctrl-C.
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
  for (int i = 0; i < kMaxKillFlags && slot_ < 0; ++i) {
    int32_t* expected = nullptr;
    // Claiming by compare-exchange keeps two threads from taking the same slot.
    if (g_kill_flags[static_cast<size_t>(i)].compare_exchange_strong(expected, kill_flag))
      slot_ = i;
  }
  if (slot_ < 0) throw std::length_error("too many runs at once for the interrupt handler");
  // Checked after the slot is filled: a signal before this load is seen here, a later one finds
  // the slot. The reverse order would leave a gap.
  if (g_interrupted.load()) raise_flag(kill_flag);
}

KillFlagBinding::~KillFlagBinding() {
  g_kill_flags[static_cast<size_t>(slot_)].store(nullptr);
}

bool interrupted() {
  return g_interrupted.load();
}
