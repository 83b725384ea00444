// interrupt: Ctrl-C stops the program before it writes anything, and cancels a running filter.
//
//   InterruptHandler  installs the SIGINT handler for the program's lifetime
//   KillFlagBinding   while it lives, SIGINT also raises the module's cancel flag
//   interrupted()     whether SIGINT has arrived
//
// Notes
//  1. The handler only makes lock-free atomic stores (async-signal-safe): it records the
//     interrupt and stores 1 into the bound kill flag through std::atomic_ref. The module
//     clears the flag itself before ExecuteFilter returns, so the host asks interrupted(), not
//     the flag.
//  2. A binding made after the interrupt raises the flag at once, so a Ctrl-C that comes just
//     before ExecuteFilter starts is not lost.
//  3. A second Ctrl-C gets the default action (the handler restores it and raises the signal
//     again), which ends the program at once, for a module that does not stop.
//  4. One handler at a time; its destructor puts back what was there before. Up to
//     kMaxKillFlags bindings live at once (one per run, runs of a batch go in parallel); each
//     takes a free slot of a fixed table, so the handler walks plain memory.
#pragma once

#include <signal.h>

#include <cstdint>

class InterruptHandler {
 public:
  InterruptHandler();
  ~InterruptHandler();
  InterruptHandler(const InterruptHandler&) = delete;
  InterruptHandler& operator=(const InterruptHandler&) = delete;

 private:
  struct sigaction previous_ {};
};

inline constexpr int kMaxKillFlags = 128;

class KillFlagBinding {
 public:
  // Throws std::length_error when every slot is taken (more runs at once than the table holds).
  explicit KillFlagBinding(int32_t* kill_flag);
  ~KillFlagBinding();
  KillFlagBinding(const KillFlagBinding&) = delete;
  KillFlagBinding& operator=(const KillFlagBinding&) = delete;

 private:
  int slot_ = -1;
};

bool interrupted();
