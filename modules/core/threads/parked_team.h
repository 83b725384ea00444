// Worker threads parked between calls: a team of the calling thread and those threads, for the
// length of one call.
//
//   TeamOptions   what differs between the users' teams: parked threads kept, stack, awake time
//   ParkedTeam    one set of parked threads and the calls that use it
//     Run         body(context, m) on every member m that starts
//     RunEach     item(context, i) for every i, on members that take items from a counter
//     RunBeside   work(context) on another thread while the caller runs watch(context)
//     Stop        join the parked threads; later calls start threads of their own
//
// Notes
//  1. Member 0 is the calling thread; the others come from the team's parked threads. Starting
//     a thread costs tens of microseconds on a virtual machine (and stalls every core the
//     process runs on while its stack is mapped), waking a parked one a few. Parked threads
//     sleep on a futex; a call wakes them with one system call, and they look for the next call
//     for the awake time before they sleep again, so that a caller in a loop finds them awake.
//  2. One call at a time uses a team's parked threads. A call that finds them busy (another
//     thread's call), or one after Stop, starts threads of its own for the call, in a tree
//     (member m starts 2m + 1 and 2m + 2), and joins them before it returns.
//  3. A thread that the platform cannot start is simply missing: Run's bodies must not count on
//     any member but 0 running (RunEach leaves nothing undone for that). RunBeside tells up
//     front: it returns false, having run neither function, when no thread can be had.
//  4. Every thread a team starts blocks every signal, so the process's handlers run on its own
//     threads. Its stack is TeamOptions::stack_bytes, or the platform's default (sanitizer
//     builds always: their instrumentation needs the room).
//  5. A team lives in static storage (constinit), one per user: the module's engine, the
//     package's conversions, its watched runs. It is never destroyed: its parked threads are
//     joined when the program exits or the shared object that holds it is unloaded (a hook the
//     layer installs as it is loaded), and calls after that still work, with threads of their
//     own. A child made by fork() starts with no parked threads in any team.
//  6. A shared object that keeps a team links with -z now, so that a thread that exits while
//     the object unloads (the loader's lock held by the unloading thread) never needs the
//     loader to bind a symbol.
//  7. Standard library and POSIX threads only, no state of the module: a host may link it.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "modules/core/threads/waiting.h"

namespace FilterSpace {

// The most parked threads a team keeps: member counts travel in 10 bits.
inline constexpr int32_t kMaxParkedWorkers = 1022;
// A stack big enough for the engine's sweeps; the C library keeps few freed stacks of the
// default 8 MiB, so a call that starts threads of its own maps fresh ones.
inline constexpr size_t kSmallStack = size_t{1} << 20;

struct TeamOptions {
  // Parked threads kept at most (0 to kMaxParkedWorkers); a call for more members gets no more.
  int32_t max_workers = kMaxParkedWorkers;
  // The stack of every thread the team starts, parked or for one call; 0 is the platform's.
  size_t stack_bytes = 0;
  // How long a parked thread looks for the next call, and a caller for its members' end,
  // before sleeping on a futex.
  std::chrono::microseconds awake = kAwakeTime;
};

class ParkedTeam {
 public:
  using Body = void (*)(void* context, int32_t member);
  using Item = void (*)(void* context, int64_t item);
  using Task = void (*)(void* context);

  constexpr explicit ParkedTeam(TeamOptions options = {}) noexcept : options_(options) {}
  ParkedTeam(const ParkedTeam&) = delete;
  ParkedTeam& operator=(const ParkedTeam&) = delete;

  // Runs body(context, m) on members 0 .. members - 1 as far as their threads start; member 0
  // runs on the calling thread. Returns the number of members that ran (at least 1) once all
  // have returned. body must not throw.
  int32_t Run(int32_t members, Body body, void* context) noexcept;

  // Runs item(context, i) once for every i in [0, items), on up to `members` members, each
  // taking the next item until none is left: items that a missing member would have taken are
  // done by the others (by the calling thread at least). Returns the members that ran, 0 when
  // there are no items. item must not throw.
  int32_t RunEach(int32_t members, int64_t items, Item item, void* context) noexcept;

  // Runs work(context) on a thread of the team (a parked one, or one started for the call)
  // while the calling thread runs watch(context), and returns true once both have returned.
  // Returns false at once, having run neither, when no thread can be had: the caller then does
  // the work itself. Neither may throw; watch typically waits for a sign of work's end.
  [[nodiscard]] bool RunBeside(Task work, Task watch, void* context) noexcept;

  // Waits for a call in progress on another thread, then joins the parked threads. Calls from
  // then on start threads of their own. Runs by itself at exit and unload (note 5).
  void Stop() noexcept;

  // Threads parked now.
  int32_t parked() const noexcept { return started_.load(std::memory_order_relaxed); }
  const TeamOptions& options() const noexcept { return options_; }

 private:
  struct Seat {
    ParkedTeam* team = nullptr;
    int32_t member = 0;
    int32_t first_job = 0;  // the job word the thread waits past, read before it started
  };

  // Holds the team, registered (parked_team.cpp, note 3); false when busy, stopped or not
  // registrable.
  bool Acquire() noexcept;
  void Release() noexcept { busy_.store(false, std::memory_order_release); }
  // The caller holds the team.
  int32_t Grow(int32_t workers) noexcept;
  int32_t RunParked(int32_t members, Body body, void* context) noexcept;
  void Publish(int32_t members) noexcept;
  static void* WorkerEntry(void* seat) noexcept;
  void Work(int32_t member, int32_t seen) noexcept;

  // The teams of this shared object that have been used, for fork and exit.
  static const bool hooked_;
  static bool Register(ParkedTeam* team) noexcept;
  static void Unregister(ParkedTeam* team) noexcept;
  static void StopAll() noexcept;
  static void BeforeFork() noexcept;
  static void AfterForkInParent() noexcept;
  static void AfterForkInChild() noexcept;

  const TeamOptions options_;
  // Written by the holder of the team only; fixed arrays, so that keeping threads takes no
  // memory that a host's allocator could refuse (a thread's stack is the platform's).
  pthread_t threads_[kMaxParkedWorkers] = {};
  Seat seats_[kMaxParkedWorkers + 1] = {};
  bool registered_ = false;  // with the registry, for good
  Body body_ = nullptr;      // the job's; read only by its members
  void* context_ = nullptr;
  ParkedTeam* next_registered_ = nullptr;  // guarded by the registry's lock
  std::atomic<int32_t> started_{0};
  std::atomic<bool> stopping_{false};  // read by the parked threads
  std::atomic<bool> stopped_{false};
  alignas(64) std::atomic<bool> busy_{false};
  // The generation number above the low 10 bits, the member count in them.
  alignas(64) std::atomic<int32_t> job_{0};
  alignas(64) std::atomic<int32_t> remaining_{0};
};

}  // namespace FilterSpace
