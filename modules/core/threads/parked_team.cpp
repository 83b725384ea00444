// ParkedTeam (parked_team.h).
//
// Notes
//  1. A parked thread waiting for a job: a few pauses, then yields of its core until the awake
//     time has passed or the team's awake threads outnumber the cores, then sleep on its bell.
//     `awake_` counts it from its start and from each wake-up, until it goes to sleep.
//  2. Threads are POSIX threads because std::thread cannot choose a stack size or a signal mask.
//  3. The parked threads' protocol: a call takes idle threads from the team's idle stack under
//     `pool_lock_`, writes each one's job and member number into its slot, marks it posted
//     (release) and rings its doorbell. A thread enters the job by turning posted into entered
//     (acquire), runs the body, then counts down `remaining` in the slot of the call's first
//     thread; the caller waits for 0 before it gives the threads back, so a job is never
//     rewritten while a member reads it, and the count that a member touches after its last
//     look at the job lives in the team, not on the caller's stack.
//  4. When the caller's own body returns, the work is done or handed out: a thread that has not
//     entered yet (asleep, or waiting for a core on a loaded machine) would find nothing left,
//     so the caller withdraws it, posted into withdrawn, instead of waiting for it to be
//     scheduled. It stays given back; its ring finds nothing to enter. RunBeside never
//     withdraws: its work must run.
//  5. The registry: the teams of this copy of the layer (each shared object that links it has
//     its own) that have been used. The fork handlers hold its lock and every registered team's
//     pool lock across fork(), so that the child finds them whole and clears every team's
//     threads; the exit hook stops them all. Both are installed when the copy is loaded; a team
//     that finds them missing (the platform refused) parks no thread.
#include "modules/core/threads/parked_team.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <thread>
#include <type_traits>

#include "modules/core/threads/processors.h"

namespace FilterSpace {
namespace {

static_assert(std::is_trivially_destructible_v<ParkedTeam>,
              "a team is never destroyed (parked_team.h, note 5)");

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

// The work of a RunBeside on a thread started for the call.
void* BesideThreadEntry(void* job_arg) {
  BesideMember(job_arg, 1);
  return nullptr;
}

// --- the registry (note 5) -----------------------------------------------------------------------

constinit std::mutex registry_lock;
ParkedTeam* registry = nullptr;  // guarded by registry_lock

}  // namespace

// --- parked threads ------------------------------------------------------------------------------

int32_t ParkedTeam::Run(int32_t members, Body body, void* context) noexcept {
  if (members <= 1) {
    body(context, 0);
    return 1;
  }
  const Claim claim = Take(members - 1, true);
  int32_t ran = 1;
  if (claim.workers > 0) {
    ran = RunClaimed(claim, body, context, true);
  } else {
    body(context, 0);
  }
  Give(claim);
  return ran;
}

int32_t ParkedTeam::RunEach(int32_t members, int64_t items, Item item, void* context) noexcept {
  if (items <= 0) return 0;
  EachJob job{items, item, context};
  return Run(static_cast<int32_t>(std::min<int64_t>(members, items)), EachMember, &job);
}

bool ParkedTeam::RunBeside(Task work, Task watch, void* context) noexcept {
  BesideJob job{work, watch, context};
  const Claim claim = Take(1, false);
  if (claim.workers == 1) {
    RunClaimed(claim, BesideMember, &job, false);
    Give(claim);
    return true;
  }
  pthread_t thread;
  if (!StartThread(BesideThreadEntry, &job, options_.stack_bytes, &thread)) return false;
  watch(context);
  pthread_join(thread, nullptr);
  return true;
}

void ParkedTeam::Stop() noexcept {
  {
    const std::lock_guard lock(pool_lock_);
    if (stopped_.exchange(true, std::memory_order_acq_rel)) return;
  }
  // Calls that hold threads end first; no call takes one from now on.
  for (;;) {
    {
      const std::lock_guard lock(pool_lock_);
      if (held_ == 0) break;
    }
    std::this_thread::yield();
  }
  Unregister(this);
  stopping_.store(true, std::memory_order_relaxed);
  const int32_t started = started_.load(std::memory_order_relaxed);
  for (int32_t i = 0; i < started; ++i) workers_[i].bell.Ring();
  for (int32_t i = 0; i < started; ++i) pthread_join(workers_[i].thread, nullptr);
  const std::lock_guard lock(pool_lock_);
  started_.store(0, std::memory_order_relaxed);
  idle_head_ = kNone;
  idle_ = 0;
}

// A team that cannot be registered could not be joined at exit: it parks no thread.
bool ParkedTeam::Registered() noexcept {
  return registered_.load(std::memory_order_acquire) || Register(this);
}

ParkedTeam::Claim ParkedTeam::Take(int32_t wanted, bool caller) noexcept {
  // A stopped team is no longer in the registry, whose fork handlers keep its lock whole.
  if (stopped_.load(std::memory_order_acquire) || !Registered()) return {};
  const std::lock_guard lock(pool_lock_);
  if (stopped_.load(std::memory_order_relaxed)) return {};
  Claim claim;
  claim.epoch = fork_epoch_;
  wanted = std::min(wanted, options_.max_workers);
  if (caller) {
    claim.caller_counted = true;
    ++callers_;
    awake_.fetch_add(1, std::memory_order_relaxed);
    wanted = Room(wanted, callers_);
  }
  while (idle_ < wanted && Grow()) {
  }
  claim.workers = std::min(wanted, idle_);
  if (claim.workers == 0) return claim;
  claim.first = idle_head_;
  int32_t last = idle_head_;
  for (int32_t i = 1; i < claim.workers; ++i) last = workers_[last].next;
  idle_head_ = workers_[last].next;
  workers_[last].next = kNone;
  idle_ -= claim.workers;
  held_ += claim.workers;
  return claim;
}

int32_t ParkedTeam::Room(int32_t wanted, int32_t callers) noexcept {
  const int32_t cores = std::max(cores_, wanted + 1);
  const int32_t busy = std::max(callers, NoteCaller());
  if (busy > 1 || held_ > 0) wanted = std::min(wanted, std::max(0, cores - busy - held_));
  return wanted;
}

int32_t ParkedTeam::Available(int32_t members) noexcept {
  if (members <= 1 || stopped_.load(std::memory_order_acquire) || !Registered()) return 1;
  const std::lock_guard lock(pool_lock_);
  if (stopped_.load(std::memory_order_relaxed)) return 1;
  const int32_t wanted = std::min(members - 1, options_.max_workers);
  const int32_t room = Room(wanted, callers_ + 1);
  const int32_t startable = options_.max_workers - started_.load(std::memory_order_relaxed);
  return 1 + std::min(room, idle_ + startable);
}

void ParkedTeam::Give(const Claim& claim) noexcept {
  if (claim.workers == 0 && !claim.caller_counted) return;
  const std::lock_guard lock(pool_lock_);
  if (claim.epoch != fork_epoch_) return;  // a call of the parent's: the child has none
  if (claim.caller_counted) {
    --callers_;
    awake_.fetch_sub(1, std::memory_order_relaxed);
  }
  if (claim.workers == 0) return;
  int32_t last = claim.first;
  while (workers_[last].next != kNone) last = workers_[last].next;
  workers_[last].next = idle_head_;
  idle_head_ = claim.first;
  idle_ += claim.workers;
  held_ -= claim.workers;
}

// Starts one more thread and parks it on the idle stack, as far as the team and the platform
// allow. Its bell starts from 0 (a fork child's slots keep what the parent's threads left), so
// that a ring right after the start is not taken for an old one.
bool ParkedTeam::Grow() noexcept {
  const int32_t started = started_.load(std::memory_order_relaxed);
  if (started >= options_.max_workers) return false;
  Worker& worker = workers_[started];
  worker.team = this;
  worker.bell.Clear();
  awake_.fetch_add(1, std::memory_order_relaxed);
  if (!StartThread(&ParkedTeam::WorkerEntry, &worker, options_.stack_bytes, &worker.thread)) {
    awake_.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  started_.store(started + 1, std::memory_order_relaxed);
  worker.next = idle_head_;
  idle_head_ = started;
  ++idle_;
  return true;
}

int32_t ParkedTeam::NoteCaller() noexcept {
  const int64_t now =
      std::chrono::steady_clock::now().time_since_epoch() / std::chrono::nanoseconds(1);
  const int64_t since = now - kBusyCallerWindow / std::chrono::nanoseconds(1);
  const pthread_t self = pthread_self();
  RecentCaller* own = nullptr;
  RecentCaller* oldest = &recent_[0];
  int32_t busy = 1;
  for (RecentCaller& recent : recent_) {
    if (recent.last != 0 && pthread_equal(recent.thread, self) != 0) {
      own = &recent;
    } else if (recent.last > since) {
      ++busy;
    }
    if (recent.last < oldest->last) oldest = &recent;
  }
  if (own == nullptr) own = oldest;
  *own = RecentCaller{self, now};
  return busy;
}

int32_t ParkedTeam::RunClaimed(const Claim& claim, Body body, void* context,
                               bool withdraw_late) noexcept {
  std::atomic<int32_t>& remaining = workers_[claim.first].remaining;
  const Job job{body, context, &remaining};
  remaining.store(claim.workers, std::memory_order_relaxed);
  int32_t member = 1;
  for (int32_t w = claim.first; w != kNone; w = workers_[w].next) {
    Worker& worker = workers_[w];
    worker.job = &job;
    worker.member = member++;
    worker.entry.store(kPosted, std::memory_order_release);
    worker.bell.Ring();
  }
  body(context, 0);
  int32_t ran = claim.workers + 1;
  if (withdraw_late && remaining.load(std::memory_order_acquire) != 0) {
    for (int32_t w = claim.first; w != kNone; w = workers_[w].next) {
      int32_t posted = kPosted;
      if (workers_[w].entry.compare_exchange_strong(posted, kWithdrawn,
                                                    std::memory_order_relaxed)) {
        remaining.fetch_sub(1, std::memory_order_relaxed);
        --ran;
      }
    }
  }
  AwaitReady(
      remaining, [&] { return remaining.load(std::memory_order_acquire) == 0; }, options_.awake);
  return ran;
}

void* ParkedTeam::WorkerEntry(void* worker_arg) noexcept {
  auto* worker = static_cast<Worker*>(worker_arg);
  worker->team->Work(*worker);
  return nullptr;
}

void ParkedTeam::Work(Worker& self) noexcept {
  uint32_t seen = 0;
  for (;;) {
    seen = AwaitJob(self, seen);
    if (stopping_.load(std::memory_order_relaxed)) return;
    // A ring whose job was withdrawn, or was given to this thread again since.
    int32_t posted = kPosted;
    if (!self.entry.compare_exchange_strong(posted, kEntered, std::memory_order_acquire)) continue;
    const Job& job = *self.job;
    std::atomic<int32_t>& remaining = *job.remaining;
    job.body(job.context, self.member);
    if (remaining.fetch_sub(1, std::memory_order_acq_rel) == 1) remaining.notify_all();
  }
}

uint32_t ParkedTeam::AwaitJob(Worker& self, uint32_t seen) noexcept {
  for (int spin = 0; spin < 64; ++spin) {
    if (self.bell.Rung(seen)) return self.bell.count();
    CpuRelax();
  }
  const auto sleep_after = std::chrono::steady_clock::now() + options_.awake;
  for (;;) {
    if (self.bell.Rung(seen)) return self.bell.count();
    if (LeaveCrowd()) break;
    if (std::chrono::steady_clock::now() >= sleep_after) {
      awake_.fetch_sub(1, std::memory_order_relaxed);
      break;
    }
    std::this_thread::yield();
  }
  seen = self.bell.Sleep(seen);
  awake_.fetch_add(1, std::memory_order_relaxed);
  return seen;
}

bool ParkedTeam::LeaveCrowd() noexcept {
  int32_t awake = awake_.load(std::memory_order_relaxed);
  while (awake > cores_) {
    if (awake_.compare_exchange_weak(awake, awake - 1, std::memory_order_relaxed)) return true;
  }
  return false;
}

// --- the registry (note 5) -----------------------------------------------------------------------

// Installed as this copy of the layer is loaded, before any thread of its teams can run: atexit
// from a shared object runs when the object is unloaded.
const bool ParkedTeam::hooked_ =
    pthread_atfork(&ParkedTeam::BeforeFork, &ParkedTeam::AfterForkInParent,
                   &ParkedTeam::AfterForkInChild) == 0 &&
    std::atexit(&ParkedTeam::StopAll) == 0;

bool ParkedTeam::Register(ParkedTeam* team) noexcept {
  if (!hooked_) return false;
  const std::lock_guard lock(registry_lock);
  if (!team->registered_.load(std::memory_order_relaxed)) {
    team->cores_ = UsableProcessors();
    team->next_registered_ = registry;
    registry = team;
    team->registered_.store(true, std::memory_order_release);
  }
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
  for (ParkedTeam* team = registry; team != nullptr; team = team->next_registered_) {
    team->pool_lock_.lock();
  }
}

void ParkedTeam::AfterForkInParent() noexcept {
  for (ParkedTeam* team = registry; team != nullptr; team = team->next_registered_) {
    team->pool_lock_.unlock();
  }
  registry_lock.unlock();
}

// The child has none of the parent's threads, and none of its calls but the forking thread's,
// which gives nothing back (its epoch is gone).
void ParkedTeam::AfterForkInChild() noexcept {
  for (ParkedTeam* team = registry; team != nullptr; team = team->next_registered_) {
    team->started_.store(0, std::memory_order_relaxed);
    team->idle_head_ = kNone;
    team->idle_ = 0;
    team->held_ = 0;
    team->callers_ = 0;
    std::fill(std::begin(team->recent_), std::end(team->recent_), RecentCaller{});
    team->awake_.store(0, std::memory_order_relaxed);
    ++team->fork_epoch_;
    team->pool_lock_.unlock();
  }
  registry_lock.unlock();
}

}  // namespace FilterSpace
