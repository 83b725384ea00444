// ParkedTeam (parked_team.h).
//
// Notes
//  1. Threads are POSIX threads because std::thread cannot choose a stack size or a signal mask.
//  2. The parked threads' protocol: the holder writes the job's body and context, then publishes
//     `job_` (release): a new generation number together with the member count, in one word, so
//     that a thread that is not a member of the job reads nothing else of it. Thread m runs the
//     body if m is below the member count and then counts `remaining_` down; the holder waits
//     for 0 before it returns, so body and context are never rewritten while a member reads them.
//  3. The registry: the teams of this copy of the layer (each shared object that links it has
//     its own) that have been used. The fork handlers hold its lock across fork(), so that the
//     child finds the list whole and clears every team's threads; the exit hook stops them all.
//     Both are installed when the copy is loaded; a team that finds them missing (the platform
//     refused) parks no thread.
#include "modules/core/threads/parked_team.h"

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <type_traits>

namespace FilterSpace {
namespace {

static_assert(std::is_trivially_destructible_v<ParkedTeam>,
              "a team is never destroyed (parked_team.h, note 5)");

constexpr int kMemberBits = 10;
constexpr int32_t kMemberMask = (1 << kMemberBits) - 1;
static_assert(kMaxParkedWorkers + 1 <= kMemberMask);

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitizer = true;
#else
constexpr bool kSanitizer = false;
#endif
#else
constexpr bool kSanitizer = false;
#endif

// Starts entry(argument) on a new thread with every signal blocked and a stack of stack_bytes
// (0: the platform's); false when the platform refuses.
bool StartThread(void* (*entry)(void*), void* argument, size_t stack_bytes, pthread_t* thread) {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  if (stack_bytes != 0 && !kSanitizer) pthread_attr_setstacksize(&attributes, stack_bytes);
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  const bool started = pthread_create(thread, &attributes, entry, argument) == 0;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  pthread_attr_destroy(&attributes);
  return started;
}

// --- threads of one call (parked_team.h, note 2) -------------------------------------------------

struct CallTeam {
  int32_t members;
  ParkedTeam::Body body;
  void* context;
  size_t stack_bytes;
  std::atomic<int32_t> ran{0};
};

struct CallSeat {
  CallTeam* team;
  int32_t member;
};

void RunCallMember(CallTeam* team, int32_t member);

void* CallThreadEntry(void* seat_arg) {
  const auto* seat = static_cast<const CallSeat*>(seat_arg);
  RunCallMember(seat->team, seat->member);
  return nullptr;
}

// The seats live on this frame: the member joins its children before it returns.
void RunCallMember(CallTeam* team, int32_t member) {
  pthread_t children[2];
  CallSeat seats[2];
  bool started[2] = {false, false};
  for (int i = 0; i < 2; ++i) {
    const int64_t child = 2 * int64_t{member} + 1 + i;
    if (child >= team->members) continue;
    seats[i] = CallSeat{team, static_cast<int32_t>(child)};
    started[i] = StartThread(CallThreadEntry, &seats[i], team->stack_bytes, &children[i]);
  }
  team->body(team->context, member);
  team->ran.fetch_add(1, std::memory_order_relaxed);
  for (int i = 0; i < 2; ++i) {
    if (started[i]) pthread_join(children[i], nullptr);
  }
}

int32_t RunCallTeam(int32_t members, ParkedTeam::Body body, void* context, size_t stack_bytes) {
  CallTeam team{members, body, context, stack_bytes};
  RunCallMember(&team, 0);
  return team.ran.load(std::memory_order_relaxed);
}

// --- RunEach and RunBeside as team bodies --------------------------------------------------------

struct EachJob {
  int64_t items;
  ParkedTeam::Item item;
  void* context;
  std::atomic<int64_t> next{0};
};

void EachMember(void* job_arg, int32_t /*member*/) {
  auto* job = static_cast<EachJob*>(job_arg);
  for (int64_t i = job->next.fetch_add(1, std::memory_order_relaxed); i < job->items;
       i = job->next.fetch_add(1, std::memory_order_relaxed)) {
    job->item(job->context, i);
  }
}

struct BesideJob {
  ParkedTeam::Task work;
  ParkedTeam::Task watch;
  void* context;
};

void BesideMember(void* job_arg, int32_t member) {
  const auto* job = static_cast<const BesideJob*>(job_arg);
  (member == 0 ? job->watch : job->work)(job->context);
}

// --- the registry (note 3) -----------------------------------------------------------------------

constinit std::mutex registry_lock;
ParkedTeam* registry = nullptr;  // guarded by registry_lock

}  // namespace

// --- parked threads ------------------------------------------------------------------------------

int32_t ParkedTeam::Run(int32_t members, Body body, void* context) noexcept {
  if (members <= 1) {
    body(context, 0);
    return 1;
  }
  if (Acquire()) {
    const int32_t started = Grow(std::min(members - 1, options_.max_workers));
    const int32_t ran = RunParked(std::min(members, started + 1), body, context);
    Release();
    return ran;
  }
  return RunCallTeam(members, body, context, options_.stack_bytes);
}

int32_t ParkedTeam::RunEach(int32_t members, int64_t items, Item item, void* context) noexcept {
  if (items <= 0) return 0;
  EachJob job{items, item, context};
  return Run(static_cast<int32_t>(std::min<int64_t>(members, items)), EachMember, &job);
}

bool ParkedTeam::RunBeside(Task work, Task watch, void* context) noexcept {
  BesideJob job{work, watch, context};
  if (Acquire()) {
    if (Grow(std::min(1, options_.max_workers)) >= 1) {
      RunParked(2, BesideMember, &job);
      Release();
      return true;
    }
    Release();
  }
  // One thread for the call: member 1 of a call team of two has no children of its own.
  CallTeam team{2, BesideMember, &job, options_.stack_bytes};
  CallSeat seat{&team, 1};
  pthread_t thread;
  if (!StartThread(CallThreadEntry, &seat, options_.stack_bytes, &thread)) return false;
  BesideMember(&job, 0);
  pthread_join(thread, nullptr);
  return true;
}

void ParkedTeam::Stop() noexcept {
  if (stopped_.exchange(true, std::memory_order_acq_rel)) return;
  // A call in progress on another thread ends first; the threads then see the stop. The team
  // stays held: no call uses its parked threads again.
  while (busy_.exchange(true, std::memory_order_acquire)) std::this_thread::yield();
  Unregister(this);
  stopping_.store(true, std::memory_order_relaxed);
  Publish(0);
  const int32_t started = started_.load(std::memory_order_relaxed);
  for (int32_t i = 0; i < started; ++i) pthread_join(threads_[i], nullptr);
  started_.store(0, std::memory_order_relaxed);
}

// A team that cannot be registered could not be joined at exit: it parks no thread, and its
// calls start threads of their own.
bool ParkedTeam::Acquire() noexcept {
  if (stopped_.load(std::memory_order_acquire) || busy_.exchange(true, std::memory_order_acquire)) {
    return false;
  }
  if (!registered_) registered_ = Register(this);
  if (!registered_) Release();
  return registered_;
}

// Starts threads until `workers` are parked, as far as the platform allows. Thread m reads the
// job word it must wait past from its seat, written before it starts, so that a job published
// right after it starts is not taken for an old one.
int32_t ParkedTeam::Grow(int32_t workers) noexcept {
  int32_t started = started_.load(std::memory_order_relaxed);
  while (started < workers) {
    const int32_t member = started + 1;
    seats_[member] = Seat{this, member, job_.load(std::memory_order_relaxed)};
    if (!StartThread(&ParkedTeam::WorkerEntry, &seats_[member], options_.stack_bytes,
                     &threads_[started])) {
      break;
    }
    started_.store(++started, std::memory_order_relaxed);
  }
  return started;
}

int32_t ParkedTeam::RunParked(int32_t members, Body body, void* context) noexcept {
  body_ = body;
  context_ = context;
  remaining_.store(members - 1, std::memory_order_relaxed);
  Publish(members);
  body(context, 0);
  AwaitReady(
      remaining_, [&] { return remaining_.load(std::memory_order_acquire) == 0; }, options_.awake);
  return members;
}

void ParkedTeam::Publish(int32_t members) noexcept {
  const auto previous = static_cast<uint32_t>(job_.load(std::memory_order_relaxed));
  const uint32_t next = ((previous >> kMemberBits) + 1) << kMemberBits;
  job_.store(static_cast<int32_t>(next | static_cast<uint32_t>(members)),
             std::memory_order_release);
  job_.notify_all();
}

void* ParkedTeam::WorkerEntry(void* seat_arg) noexcept {
  const auto* seat = static_cast<const Seat*>(seat_arg);
  seat->team->Work(seat->member, seat->first_job);
  return nullptr;
}

void ParkedTeam::Work(int32_t member, int32_t seen) noexcept {
  for (;;) {
    AwaitReady(
        job_, [&] { return job_.load(std::memory_order_acquire) != seen; }, options_.awake);
    seen = job_.load(std::memory_order_acquire);
    if (stopping_.load(std::memory_order_relaxed)) return;
    if (member >= (seen & kMemberMask)) continue;
    body_(context_, member);
    if (remaining_.fetch_sub(1, std::memory_order_acq_rel) == 1) remaining_.notify_all();
  }
}

// --- the registry (note 3) -----------------------------------------------------------------------

// Installed as this copy of the layer is loaded, before any thread of its teams can run: atexit
// from a shared object runs when the object is unloaded.
const bool ParkedTeam::hooked_ =
    pthread_atfork(&ParkedTeam::BeforeFork, &ParkedTeam::AfterForkInParent,
                   &ParkedTeam::AfterForkInChild) == 0 &&
    std::atexit(&ParkedTeam::StopAll) == 0;

bool ParkedTeam::Register(ParkedTeam* team) noexcept {
  if (!hooked_) return false;
  const std::lock_guard lock(registry_lock);
  team->next_registered_ = registry;
  registry = team;
  return true;
}

void ParkedTeam::Unregister(ParkedTeam* team) noexcept {
  const std::lock_guard lock(registry_lock);
  for (ParkedTeam** link = &registry; *link != nullptr; link = &(*link)->next_registered_) {
    if (*link == team) {
      *link = team->next_registered_;
      return;
    }
  }
}

void ParkedTeam::StopAll() noexcept {
  for (;;) {
    ParkedTeam* team = nullptr;
    {
      const std::lock_guard lock(registry_lock);
      team = registry;
      if (team == nullptr) return;
      registry = team->next_registered_;
    }
    team->Stop();
  }
}

void ParkedTeam::BeforeFork() noexcept {
  registry_lock.lock();
}

void ParkedTeam::AfterForkInParent() noexcept {
  registry_lock.unlock();
}

// The child has none of the parent's threads, and no call in progress but the forking
// thread's.
void ParkedTeam::AfterForkInChild() noexcept {
  for (ParkedTeam* team = registry; team != nullptr; team = team->next_registered_) {
    team->started_.store(0, std::memory_order_relaxed);
    team->busy_.store(false, std::memory_order_relaxed);
    team->remaining_.store(0, std::memory_order_relaxed);
  }
  registry_lock.unlock();
}

}  // namespace FilterSpace
