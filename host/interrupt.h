// interrupt: Ctrl-C during a run raises the module's cancel flag.
//
//   InterruptGuard   installs the SIGINT handler for its lifetime
//   interrupted()    whether SIGINT arrived since the last guard was made
//
// Notes
//  1. The handler only makes lock-free atomic stores (async-signal-safe): it records the
//     interrupt and stores 1 into the kill flag through std::atomic_ref. The module clears the
//     flag itself before ExecuteFilter returns, so the host asks interrupted(), not the flag.
//  2. The handler is installed with SA_RESETHAND: a second Ctrl-C gets the default action and
//     ends the program at once, for a module that does not stop.
//  3. One guard at a time; the destructor puts back the previous handler.
#pragma once

#include <signal.h>

#include <cstdint>

class InterruptGuard {
 public:
  explicit InterruptGuard(int32_t* kill_flag);
  ~InterruptGuard();
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;

 private:
  struct sigaction previous_ {};
};

bool interrupted();
