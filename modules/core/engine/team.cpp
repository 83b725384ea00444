// RunTeam and UsableProcessors (team.h).
//
// Notes
//  1. Threads are POSIX threads because std::thread cannot choose a stack size or a signal mask;
//     with the default stack of 8 MiB the C library's cache of freed stacks holds only a few.
//     Sanitizer builds keep the default size: their instrumentation needs the room.
//  2. The parked workers' protocol: the caller writes the job's body and context, then publishes
//     `job_` (release): a new generation number together with the member count, in one word, so
//     that a worker that is not a member of the job reads nothing else of it. Worker i runs the
//     body if i is below the member count and then counts `remaining_` down; the caller waits
//     for 0 before it returns, so body and context are never rewritten while a member reads them.
//  3. The module is linked with -z now, so that a worker that exits while the module unloads
//     (the loader's lock held by the unloading thread) never needs the loader to bind a symbol.
#include "modules/core/engine/team.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <new>
#include <thread>

#include "modules/core/engine/waiting.h"

namespace FilterSpace {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kStackBytes = 0;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr size_t kStackBytes = 0;
#else
constexpr size_t kStackBytes = size_t{1} << 20;
#endif
#else
constexpr size_t kStackBytes = size_t{1} << 20;
#endif

// Waits until `word` no longer holds `value`.
void AwaitChangeFrom(const std::atomic<int32_t>& word, int32_t value) {
  AwaitReady(word, [&] { return word.load(std::memory_order_acquire) != value; });
}

// Starts entry(argument) on a new thread with a small stack and every signal blocked; false when
// the platform refuses.
bool StartThread(void* (*entry)(void*), void* argument, pthread_t* thread) {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  if (kStackBytes != 0) pthread_attr_setstacksize(&attributes, kStackBytes);
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  const bool started = pthread_create(thread, &attributes, entry, argument) == 0;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  pthread_attr_destroy(&attributes);
  return started;
}

// --- threads of one call (team.h, note 2) -------------------------------------------------------

struct CallTeam {
  int32_t members;
  void (*body)(void*, int32_t);
  void* context;
  std::atomic<int32_t> ran{0};
};

struct CallStart {
  CallTeam* team;
  int32_t member;
};

void RunCallMember(CallTeam* team, int32_t member);

void* CallThreadEntry(void* start_arg) {
  const std::unique_ptr<CallStart> start(static_cast<CallStart*>(start_arg));
  RunCallMember(start->team, start->member);
  return nullptr;
}

void RunCallMember(CallTeam* team, int32_t member) {
  pthread_t children[2];
  bool started[2] = {false, false};
  for (int i = 0; i < 2; ++i) {
    const int64_t child = 2 * int64_t{member} + 1 + i;
    if (child >= team->members) continue;
    auto* start = new (std::nothrow) CallStart{team, static_cast<int32_t>(child)};
    if (start == nullptr) continue;
    started[i] = StartThread(CallThreadEntry, start, &children[i]);
    if (!started[i]) delete start;
  }
  team->body(team->context, member);
  team->ran.fetch_add(1, std::memory_order_relaxed);
  for (int i = 0; i < 2; ++i) {
    if (started[i]) pthread_join(children[i], nullptr);
  }
}

int32_t RunCallTeam(int32_t members, void (*body)(void*, int32_t), void* context) {
  CallTeam team{members, body, context};
  RunCallMember(&team, 0);
  return team.ran.load(std::memory_order_relaxed);
}

// --- parked workers (team.h, note 1) -------------------------------------------------------------

std::atomic<bool> parked_team_gone{false};

class ParkedTeam {
  // job_: the generation number above the low kMemberBits bits, the member count in them.
  static constexpr int kMemberBits = 10;
  static constexpr int32_t kMaxMembers = (1 << kMemberBits) - 1;

 public:
  ParkedTeam() { pthread_atfork(nullptr, nullptr, &ParkedTeam::AfterForkInChild); }
  ~ParkedTeam() {
    parked_team_gone.store(true, std::memory_order_release);
    // A run still in progress on another thread ends first; its workers then see the stop.
    while (busy_.exchange(true, std::memory_order_acquire)) std::this_thread::yield();
    stopping_.store(true, std::memory_order_relaxed);
    Publish(0);
    for (int32_t i = 0; i < started_; ++i) pthread_join(threads_[i], nullptr);
  }
  ParkedTeam(const ParkedTeam&) = delete;
  ParkedTeam& operator=(const ParkedTeam&) = delete;

  static ParkedTeam& Instance() {
    static ParkedTeam team;
    return team;
  }

  bool TryAcquire() { return !busy_.exchange(true, std::memory_order_acquire); }
  void Release() { busy_.store(false, std::memory_order_release); }

  // The caller holds the team.
  int32_t Run(int32_t members, void (*body)(void*, int32_t), void* context) {
    Grow(std::min(members, kMaxMembers) - 1);
    members = std::min<int32_t>(members, started_ + 1);
    body_ = body;
    context_ = context;
    remaining_.store(members - 1, std::memory_order_relaxed);
    Publish(members);
    body(context, 0);
    for (int32_t left = remaining_.load(std::memory_order_acquire); left != 0;
         left = remaining_.load(std::memory_order_acquire)) {
      AwaitChangeFrom(remaining_, left);
    }
    return members;
  }

 private:
  void Publish(int32_t members) {
    const auto previous = static_cast<uint32_t>(job_.load(std::memory_order_relaxed));
    const uint32_t next = ((previous >> kMemberBits) + 1) << kMemberBits;
    job_.store(static_cast<int32_t>(next | static_cast<uint32_t>(members)),
               std::memory_order_release);
    job_.notify_all();
  }

  // Starts workers until `workers` are parked, as far as the platform allows. Worker m reads
  // the job word it must wait past from first_job_[m], written before its thread starts, so
  // that a job published right after it starts is not taken for an old one.
  void Grow(int32_t workers) {
    while (started_ < workers) {
      const int32_t member = started_ + 1;
      first_job_[member] = job_.load(std::memory_order_relaxed);
      if (!StartThread(&ParkedTeam::WorkerEntry,
                       reinterpret_cast<void*>(static_cast<intptr_t>(member)),
                       &threads_[started_])) {
        return;
      }
      ++started_;
    }
  }

  static void* WorkerEntry(void* member_arg) {
    const auto member = static_cast<int32_t>(reinterpret_cast<intptr_t>(member_arg));
    ParkedTeam& team = Instance();
    team.Work(member, team.first_job_[member]);
    return nullptr;
  }

  void Work(int32_t member, int32_t seen) {
    for (;;) {
      AwaitChangeFrom(job_, seen);
      seen = job_.load(std::memory_order_acquire);
      if (stopping_.load(std::memory_order_relaxed)) return;
      if (member >= (seen & kMaxMembers)) continue;
      body_(context_, member);
      if (remaining_.fetch_sub(1, std::memory_order_acq_rel) == 1) remaining_.notify_all();
    }
  }

  // The child of a fork has none of the parent's threads.
  static void AfterForkInChild() {
    ParkedTeam& team = Instance();
    team.started_ = 0;
    team.busy_.store(false, std::memory_order_relaxed);
    team.remaining_.store(0, std::memory_order_relaxed);
  }

  // Written by the holder of the team only; fixed arrays, so that keeping workers takes no
  // memory that a host's allocator could refuse (a thread's stack is the platform's).
  pthread_t threads_[kMaxMembers] = {};
  int32_t first_job_[kMaxMembers + 1] = {};
  int32_t started_ = 0;
  void (*body_)(void*, int32_t) = nullptr;  // the job's; read only by its members
  void* context_ = nullptr;
  std::atomic<bool> stopping_{false};
  alignas(64) std::atomic<bool> busy_{false};
  alignas(64) std::atomic<int32_t> job_{0};
  alignas(64) std::atomic<int32_t> remaining_{0};
};

}  // namespace

int32_t RunTeam(int32_t members, void (*body)(void* context, int32_t member), void* context) {
  if (members <= 1) {
    body(context, 0);
    return 1;
  }
  if (!parked_team_gone.load(std::memory_order_acquire)) {
    ParkedTeam& parked = ParkedTeam::Instance();
    if (parked.TryAcquire()) {
      const int32_t ran = parked.Run(members, body, context);
      parked.Release();
      return ran;
    }
  }
  return RunCallTeam(members, body, context);
}

int32_t UsableProcessors() {
#ifdef __linux__
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (sched_getaffinity(0, sizeof(mask), &mask) == 0) {
    const int count = CPU_COUNT(&mask);
    if (count > 0) return count;
  }
#endif
  const auto machine = static_cast<int32_t>(std::thread::hardware_concurrency());
  return machine > 0 ? machine : 1;
}

}  // namespace FilterSpace
