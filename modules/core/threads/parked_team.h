// Worker threads parked between calls: for the length of one call, a team of the calling
// thread and those of the threads that are idle.
//
//   TeamOptions   what differs between the users' teams: parked threads kept, stack, awake time
//   ParkedTeam    one set of parked threads, shared by the calls that run at once
//     Run         body(context, m) on every member m that gets a thread
//     RunEach     item(context, i) for every i, on members that take items from a counter
//     RunBeside   work(context) on another thread while the caller runs watch(context)
//     Stop        join the parked threads; later calls run on the calling thread alone
//
// Notes
//  1. Member 0 is the calling thread; the others are parked threads of the team, members 1, 2,
//     ... in the order the call took them (some may be missing, note 3). Starting a thread costs
//     tens of microseconds on a virtual machine (and stalls every core the process runs on while
//     its stack is mapped), waking a parked one a few. A parked thread sleeps on a doorbell of its
//     own (doorbell.h); after a job it looks for the next one for the awake time before it sleeps,
//     so that a caller in a loop finds it awake.
//  2. Calls at once share the parked threads, and the team keeps to the usable processors
//     (counted when it is first used): a call takes idle threads, as many as it asks for and
//     the cores allow, and gives them back when its members have ended. Where other host
//     threads call too, the busy members of all calls and the callers stay within the cores
//     (or the members a call asks for, where that is more). A host thread counts as a caller
//     while it is in a call and for kBusyCallerWindow after it: between its calls it is busy
//     with the rest of its work (a batch's job reads and writes files), so with a job per core
//     every call runs alone, as without the team. A call that finds no thread idle or no core
//     left runs on the calling thread alone; a call alone gets every member it asks for, as far
//     as the team can park threads. Idle threads that look for a job yield their cores to
//     everyone else, but they are runnable: they go to sleep early where they would make the
//     team's callers in a call, busy members and lookers more than the cores. No thread is
//     ever started for one call, except by RunBeside (note 3).
//  3. A member whose thread the platform cannot start, or that has not entered the job when the
//     caller's own body returns (asleep, or waiting for a core: it is left out, and the call
//     never waits for it), is simply missing: Run's bodies must not count on any member but 0
//     running (RunEach leaves nothing undone for that). RunBeside takes a
//     parked thread, or, when all are busy, starts one for the call (its caller only watches);
//     it tells up front: it returns false, having run neither function, when no thread can be
//     had.
//  4. Every thread a team starts blocks every signal, so the process's handlers run on its own
//     threads. Its stack is TeamOptions::stack_bytes, or the platform's default (sanitizer
//     builds always: their instrumentation needs the room).
//  5. A team lives in static storage (constinit), one per user: the module's engine, the
//     package's conversions, its watched runs. It is never destroyed: its parked threads are
//     joined when the program exits or the shared object that holds it is unloaded (a hook the
//     layer installs as it is loaded), and calls after that still work, on the calling thread
//     alone (RunBeside on a thread of its own). A child made by fork() starts with no parked
//     threads in any team, and parks its own.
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
#include <mutex>

#include "modules/core/threads/doorbell.h"
#include "modules/core/threads/waiting.h"

namespace FilterSpace {

// The most parked threads a team keeps.
inline constexpr int32_t kMaxParkedWorkers = 1022;
// How long after its last call a host thread still counts as busy (note 2), and how many such
// threads a team tells apart (more than the cores anyway).
inline constexpr std::chrono::milliseconds kBusyCallerWindow{50};
inline constexpr int32_t kRecentCallers = 64;
// A stack big enough for the engine's sweeps: a team of many threads maps less.
inline constexpr size_t kSmallStack = size_t{1} << 20;

struct TeamOptions {
  // Parked threads kept at most (0 to kMaxParkedWorkers); a call for more members gets no more.
  int32_t max_workers = kMaxParkedWorkers;
  // The stack of every thread the team starts, parked or for a RunBeside; 0 is the platform's.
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

  // Runs body(context, m) on member 0, the calling thread, and on members among 1 .. members - 1
  // as far as idle parked threads and cores can be had (note 2) and they come in time (note 3).
  // Returns the number of members that ran (at least 1) once all have returned. body must not
  // throw.
  int32_t Run(int32_t members, Body body, void* context) noexcept;

  // The members a Run(members, ...) from this thread would get now (at least 1): the calling
  // thread and the idle or startable threads the cores leave it (note 2). Counts the thread as
  // a caller, as Run does. Only a guess: calls from other threads may take them first, so a
  // caller sizes its work by it and still lets Run tell who came.
  int32_t Available(int32_t members) noexcept;

  // Runs item(context, i) once for every i in [0, items), on up to `members` members, each
  // taking the next item until none is left: items that a missing member would have taken are
  // done by the others (by the calling thread at least). Returns the members that ran, 0 when
  // there are no items. item must not throw.
  int32_t RunEach(int32_t members, int64_t items, Item item, void* context) noexcept;

  // Runs work(context) on a thread of the team (a parked one, or one started for the call when
  // all are busy) while the calling thread runs watch(context), and returns true once both
  // have returned.
  // Returns false at once, having run neither, when no thread can be had: the caller then does
  // the work itself. Neither may throw; watch typically waits for a sign of work's end.
  [[nodiscard]] bool RunBeside(Task work, Task watch, void* context) noexcept;

  // Waits for the calls that hold parked threads, then joins them all. Calls from then on run
  // alone (note 5). Runs by itself at exit and unload.
  void Stop() noexcept;

  // Threads parked now.
  int32_t parked() const noexcept { return started_.load(std::memory_order_relaxed); }
  const TeamOptions& options() const noexcept { return options_; }

 private:
  static constexpr int32_t kNone = -1;

  // What the members of one call run; on the caller's stack, read by a member before it
  // counts itself done.
  struct Job {
    Body body;
    void* context;
    std::atomic<int32_t>* remaining;  // in the slot of the call's first parked thread
  };

  // Where a parked thread is with the job of its slot (parked_team.cpp, notes 3 and 4).
  static constexpr int32_t kWithdrawn = 0;
  static constexpr int32_t kPosted = 1;
  static constexpr int32_t kEntered = 2;

  // A parked thread's slot.
  struct alignas(64) Worker {
    Doorbell bell;  // rung by the call that holds the thread, and by Stop
    std::atomic<int32_t> entry{kWithdrawn};
    int32_t member = 0;  // in the job; written before it is posted
    const Job* job = nullptr;
    int32_t next = kNone;  // guarded by pool_lock_: the idle stack, or the holding call's list
    ParkedTeam* team = nullptr;
    pthread_t thread = {};
    // The members still running of a call whose first parked thread this is.
    std::atomic<int32_t> remaining{0};
  };

  // A host thread that has called Run, and when it last did (steady_clock, nanoseconds).
  struct RecentCaller {
    pthread_t thread = {};
    int64_t last = 0;
  };

  // The parked threads a call holds: `workers` of them, a list from `first`.
  struct Claim {
    int32_t first = kNone;
    int32_t workers = 0;
    bool caller_counted = false;
    uint32_t epoch = 0;  // fork_epoch_ when taken
  };

  // Registers the team (parked_team.cpp, note 5); false when it cannot be.
  bool Registered() noexcept;
  // Takes up to `wanted` idle threads, starting threads to park as far as allowed; a caller
  // counts itself and is held to the cores (note 2).
  Claim Take(int32_t wanted, bool caller) noexcept;
  void Give(const Claim& claim) noexcept;
  // The caller holds pool_lock_.
  bool Grow() noexcept;
  // Notes the calling thread's call and returns the host threads that have called within
  // kBusyCallerWindow, this one included. The caller holds pool_lock_.
  int32_t NoteCaller() noexcept;
  // Of `wanted` threads, those the cores leave to a call of this thread when `callers` calls
  // are under way (this one among them); guarded by pool_lock_.
  int32_t Room(int32_t wanted, int32_t callers) noexcept;
  // Runs the job on the caller and the claimed threads; those that have not entered it when
  // the caller's body returns are withdrawn where `withdraw_late`. Returns the members that ran.
  int32_t RunClaimed(const Claim& claim, Body body, void* context, bool withdraw_late) noexcept;
  static void* WorkerEntry(void* worker) noexcept;
  void Work(Worker& self) noexcept;
  // The next ring of the thread's bell after `seen`, its count (note 1 of parked_team.cpp).
  uint32_t AwaitJob(Worker& self, uint32_t seen) noexcept;
  // Takes a looking thread out of `awake_` if there are more than the cores.
  bool LeaveCrowd() noexcept;

  // The teams of this shared object that have been used, for fork and exit.
  static const bool hooked_;
  static bool Register(ParkedTeam* team) noexcept;
  static void Unregister(ParkedTeam* team) noexcept;
  static void StopAll() noexcept;
  static void BeforeFork() noexcept;
  static void AfterForkInParent() noexcept;
  static void AfterForkInChild() noexcept;

  const TeamOptions options_;
  // Fixed arrays, so that keeping threads takes no memory that a host's allocator could refuse
  // (a thread's stack is the platform's).
  Worker workers_[kMaxParkedWorkers] = {};
  std::atomic<bool> registered_{false};    // with the registry, for good
  int32_t cores_ = 1;                      // usable processors; written before registered_
  ParkedTeam* next_registered_ = nullptr;  // guarded by the registry's lock
  std::atomic<bool> stopping_{false};      // read by the parked threads
  std::atomic<bool> stopped_{false};       // written under pool_lock_
  std::atomic<int32_t> started_{0};        // written under pool_lock_
  // Guarded by pool_lock_: the idle threads, the threads that calls hold, the calls under way
  // that count as callers, the host threads that have called lately, and the forks survived (a
  // call of the parent's is none of the child's).
  std::mutex pool_lock_;
  int32_t idle_head_ = kNone;
  int32_t idle_ = 0;
  int32_t held_ = 0;
  int32_t callers_ = 0;
  RecentCaller recent_[kRecentCallers] = {};
  uint32_t fork_epoch_ = 0;
  // The team's runnable threads: the callers of Run from Take to Give, and the parked threads
  // that run a body or look for a job (note 2).
  alignas(64) std::atomic<int32_t> awake_{0};
};

}  // namespace FilterSpace
