// ParkedTeam: every member runs once per call, on the parked threads; calls at once share them
// within the cores, host threads that called lately counting as busy, and a call that finds
// them all busy runs alone (Available tells each caller so beforehand); idle threads that look for
// a job stay within the cores; threads block signals and get their team's stack; RunEach leaves no
// item undone and RunBeside runs its two sides at once, also when threads are missing; a forked
// child gets threads of its own; Stop joins the parked threads.
#include "modules/core/threads/parked_team.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "modules/core/threads/processors.h"
#include "tests/support/thread_sanitizer.h"

namespace {

using FilterSpace::kSmallStack;
using FilterSpace::ParkedTeam;
using FilterSpace::TeamOptions;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// Each test's teams are its own: a team lives in static storage.
constinit ParkedTeam default_team;
constinit ParkedTeam small_stack_team(TeamOptions{.stack_bytes = kSmallStack});
constinit ParkedTeam two_worker_team(TeamOptions{.max_workers = 2});
constinit ParkedTeam no_worker_team(TeamOptions{.max_workers = 0});
constinit ParkedTeam beside_team(TeamOptions{.max_workers = 1});
constinit ParkedTeam stopped_team;
constinit ParkedTeam shared_team;
constinit ParkedTeam lending_team(TeamOptions{.max_workers = 4});
constinit ParkedTeam busy_callers_team;
// Threads that look for a job for a long time: only the cores can send them to sleep early.
constinit ParkedTeam wakeful_team(TeamOptions{.awake = std::chrono::seconds(30)});
// Its stacks cannot be mapped under the address space limit of NoThreadToBeHad.
constinit ParkedTeam huge_stack_team(TeamOptions{.stack_bytes = size_t{1} << 30});

struct Tally {
  std::atomic<int32_t> runs[64] = {};
  std::atomic<int32_t> unblocked_workers{0};
  std::atomic<size_t> least_stack{~size_t{0}};
  std::atomic<size_t> most_stack{0};
  // Member 0 waits (await_limit at most) until so many members have come: a caller whose body
  // returns at once withdraws the threads that have not entered yet.
  int32_t await_members = 0;
  std::chrono::milliseconds await_limit{10000};
  std::atomic<int32_t> arrived{0};
};

// Waits up to `limit` for `ready`.
template <typename Ready>
bool AwaitFor(Ready ready, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

size_t OwnStackBytes() {
  pthread_attr_t attributes;
  size_t bytes = 0;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) return 0;
  pthread_attr_getstacksize(&attributes, &bytes);
  pthread_attr_destroy(&attributes);
  return bytes;
}

void Count(void* context, int32_t member) {
  auto* tally = static_cast<Tally*>(context);
  tally->runs[member].fetch_add(1);
  tally->arrived.fetch_add(1);
  if (member == 0 && tally->await_members > 0) {
    AwaitFor([&] { return tally->arrived.load() >= tally->await_members; }, tally->await_limit);
  }
  if (member != 0) {
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    if (sigismember(&mask, SIGINT) == 0) tally->unblocked_workers.fetch_add(1);
    const size_t stack = OwnStackBytes();
    size_t least = tally->least_stack.load();
    while (stack < least && !tally->least_stack.compare_exchange_weak(least, stack)) {
    }
    size_t most = tally->most_stack.load();
    while (stack > most && !tally->most_stack.compare_exchange_weak(most, stack)) {
    }
  }
}

struct Marks {
  std::atomic<int32_t> done[1000] = {};
};

void Mark(void* context, int64_t item) {
  static_cast<Marks*>(context)->done[item].fetch_add(1);
}

bool EachItemOnce(const Marks& marks, int64_t items) {
  for (int64_t i = 0; i < 1000; ++i) {
    if (marks.done[i].load() != (i < items ? 1 : 0)) return false;
  }
  return true;
}

int32_t Counted(const Tally& tally) {
  int32_t counted = 0;
  for (const auto& runs : tally.runs) counted += runs.load();
  return counted;
}

void ExpectEachMemberOnce(ParkedTeam& team, int32_t members) {
  Tally tally;
  const int32_t ran = team.Run(members, Count, &tally);
  EXPECT_GE(ran, 1);
  EXPECT_LE(ran, std::max(members, 1));
  for (int32_t m = 0; m < 64; ++m) {
    const int32_t runs = tally.runs[m].load();
    EXPECT_LE(runs, 1) << "member " << m;
    if (m >= std::max(members, 1)) {
      EXPECT_EQ(runs, 0) << "member " << m;
    }
  }
  EXPECT_EQ(tally.runs[0].load(), 1);  // the calling thread always runs
  EXPECT_EQ(Counted(tally), ran);
  EXPECT_EQ(tally.unblocked_workers.load(), 0);
}

int ThreadsOfProcess() {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(tasks);
  return count;
}

// Threads of this process in state R (running or waiting for a core).
int RunnableThreadsOfProcess() {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  int runnable = 0;
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream stat(std::string("/proc/self/task/") + entry->d_name + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t name_end = line.rfind(')');
    if (name_end != std::string::npos && name_end + 2 < line.size() && line[name_end + 2] == 'R') {
      ++runnable;
    }
  }
  closedir(tasks);
  return runnable;
}

// Waits for the child and gives its exit status, -1 when it did not exit.
int ChildStatus(pid_t child) {
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(ParkedTeam, EveryMemberRunsOnce) {
  for (int32_t members : {0, 1, 2, 3, 8, 15, 33, 2, 1, 40})
    ExpectEachMemberOnce(default_team, members);
}

// Host threads calling at once share the parked threads: no call starts threads of its own, so
// the members in bodies at once never exceed the parked threads and the callers, and the team
// parks no more threads than the cores take beside a caller.
TEST(ParkedTeam, ConcurrentCallersShareTheParkedThreads) {
  constexpr int kHosts = 6;
  const int32_t cores = FilterSpace::UsableProcessors();
  const int32_t most_members = std::max(2, std::min(10, cores));
  struct Gauge {
    std::atomic<int32_t> in_bodies{0};
    std::atomic<int32_t> peak{0};
  } gauge;
  struct Call {
    Gauge* gauge;
    Tally tally;
  };
  std::vector<std::thread> hosts;
  for (int h = 0; h < kHosts; ++h) {
    hosts.emplace_back([&, h] {
      for (int k = 0; k < 50; ++k) {
        const int32_t members = 2 + (h + k) % (most_members - 1);
        Call call{&gauge, {}};
        const int32_t ran = shared_team.Run(
            members,
            [](void* context, int32_t member) {
              auto* c = static_cast<Call*>(context);
              const int32_t now = c->gauge->in_bodies.fetch_add(1) + 1;
              int32_t peak = c->gauge->peak.load();
              while (now > peak && !c->gauge->peak.compare_exchange_weak(peak, now)) {
              }
              std::this_thread::sleep_for(std::chrono::microseconds(50));
              Count(&c->tally, member);
              c->gauge->in_bodies.fetch_sub(1);
            },
            &call);
        EXPECT_GE(ran, 1);
        EXPECT_LE(ran, members);
        EXPECT_EQ(call.tally.runs[0].load(), 1);
        EXPECT_EQ(Counted(call.tally), ran);
        for (int32_t m = 0; m < 64; ++m) EXPECT_LE(call.tally.runs[m].load(), m < members ? 1 : 0);
      }
    });
  }
  for (std::thread& host : hosts) host.join();
  EXPECT_GE(shared_team.parked(), 1);
  EXPECT_LE(shared_team.parked(), std::max(cores, most_members) - 1);
  EXPECT_LE(gauge.peak.load(), shared_team.parked() + kHosts);
}

// A second caller gets the threads that the first leaves idle, as far as the cores allow: the
// two callers and the first one's busy member count against them.
TEST(ParkedTeam, BusyTeamLendsItsIdleThreads) {
  const int32_t cores = FilterSpace::UsableProcessors();
  {
    Tally warm;
    warm.await_members = 5;
    ASSERT_EQ(lending_team.Run(5, Count, &warm), 5);
  }
  ASSERT_EQ(lending_team.parked(), 4);
  struct Holder {
    std::atomic<bool> member_in{false};
    std::atomic<bool> release{false};
  } holder;
  std::thread first([&] {
    const int32_t ran = lending_team.Run(
        2,
        [](void* context, int32_t member) {
          auto* h = static_cast<Holder*>(context);
          if (member == 1) h->member_in = true;
          AwaitFor([&] { return h->member_in.load(); });
          AwaitFor([&] { return h->release.load(); });
        },
        &holder);
    EXPECT_EQ(ran, 2);
  });
  ASSERT_TRUE(AwaitFor([&] { return holder.member_in.load(); }));
  Tally second;
  const int32_t lent = std::min(2, std::max(0, std::max(cores, 3) - 3));
  second.await_members = 1 + lent;
  EXPECT_EQ(lending_team.Available(3), 1 + lent);
  EXPECT_EQ(lending_team.Run(3, Count, &second), 1 + lent);
  EXPECT_EQ(Counted(second), 1 + lent);
  holder.release = true;
  first.join();
  EXPECT_EQ(lending_team.parked(), 4);
}

// A call that finds every parked thread busy runs on its own thread and returns while the
// other call's members still run.
TEST(ParkedTeam, CallFindingEveryThreadBusyRunsAlone) {
  {
    Tally warm;
    warm.await_members = 3;
    ASSERT_EQ(two_worker_team.Run(3, Count, &warm), 3);
  }
  struct Holder {
    std::atomic<int32_t> members_in{0};
    std::atomic<bool> release{false};
  } holder;
  std::thread first([&] {
    const int32_t ran = two_worker_team.Run(
        3,
        [](void* context, int32_t member) {
          auto* h = static_cast<Holder*>(context);
          if (member != 0) h->members_in.fetch_add(1);
          AwaitFor([&] { return h->members_in.load() == 2; });
          AwaitFor([&] { return h->release.load(); });
        },
        &holder);
    EXPECT_EQ(ran, 3);
  });
  ASSERT_TRUE(AwaitFor([&] { return holder.members_in.load() == 2; }));
  Tally alone;
  EXPECT_EQ(two_worker_team.Available(8), 1);
  EXPECT_EQ(two_worker_team.Run(8, Count, &alone), 1);
  EXPECT_EQ(alone.runs[0].load(), 1);
  EXPECT_EQ(Counted(alone), 1);
  Marks marks;
  EXPECT_EQ(two_worker_team.RunEach(8, 100, Mark, &marks), 1);
  EXPECT_TRUE(EachItemOnce(marks, 100));
  EXPECT_FALSE(holder.release.load());  // the first call's members were busy all along
  holder.release = true;
  first.join();
  EXPECT_EQ(two_worker_team.parked(), 2);
}

// Host threads that called lately count as busy between their calls: after one call from each
// of cores - 1 other threads, a call finds no core left and runs alone; once the window has
// passed, a call alone gets every member again.
TEST(ParkedTeam, HostThreadsThatCalledLatelyCountAsBusy) {
  const int32_t cores = FilterSpace::UsableProcessors();
  if (cores >= FilterSpace::kRecentCallers) GTEST_SKIP() << "more cores than callers told apart";
  const int32_t members = std::min(cores, 16);
  bool checked = false;
  for (int attempt = 0; attempt < 5 && !checked; ++attempt) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> others;
    for (int32_t i = 0; i < std::max(cores - 1, 1); ++i) {
      others.emplace_back([] {
        Tally tally;
        busy_callers_team.Run(2, Count, &tally);
      });
    }
    for (std::thread& other : others) other.join();
    // Members that could come are given time to (a call alone would get them).
    Tally tally;
    tally.await_members = members;
    tally.await_limit = std::chrono::milliseconds(300);
    const auto called = std::chrono::steady_clock::now();
    const int32_t available = busy_callers_team.Available(members);
    const int32_t ran = busy_callers_team.Run(members, Count, &tally);
    // A machine that stalled the test past the window proves nothing: try again.
    if (called - start > FilterSpace::kBusyCallerWindow * 4 / 5) continue;
    EXPECT_EQ(available, 1);
    EXPECT_EQ(ran, 1);
    checked = true;
  }
  EXPECT_TRUE(checked) << "every attempt took longer than the window";
  std::this_thread::sleep_for(FilterSpace::kBusyCallerWindow + std::chrono::milliseconds(20));
  Tally later;
  later.await_members = members;
  EXPECT_EQ(busy_callers_team.Available(members), members);
  EXPECT_EQ(busy_callers_team.Run(members, Count, &later), members);
}

// Idle threads look for the next job for the awake time (here longer than the test), but no
// more of them than the cores: after a call with three times as many members as cores, the
// process has no more runnable threads than the cores and this one.
TEST(ParkedTeam, IdleThreadsLookingForAJobStayWithinTheCores) {
  const int32_t cores = FilterSpace::UsableProcessors();
  const int32_t members = std::min(3 * cores, 60);
  Tally tally;
  tally.await_members = members;
  ASSERT_EQ(wakeful_team.Run(members, Count, &tally), members);
  EXPECT_TRUE(AwaitFor([&] { return RunnableThreadsOfProcess() <= cores + 1; }))
      << RunnableThreadsOfProcess() << " runnable threads on " << cores << " cores";
}

// What each team was made with holds for its parked threads, also for a call that finds some
// of them busy (a call from inside one of its own runs).
TEST(ParkedTeam, EachTeamKeepsItsOptions) {
  struct Case {
    const char* name;
    ParkedTeam* team;
    int32_t parked_at_most;
    bool small_stack;
  };
  const Case cases[] = {
      {"platform's stack", &default_team, FilterSpace::kMaxParkedWorkers, false},
      {"small stack", &small_stack_team, FilterSpace::kMaxParkedWorkers, true},
      {"two parked threads", &two_worker_team, 2, false},
      {"no parked thread", &no_worker_team, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tally parked;
    parked.await_members = std::min(8, c.parked_at_most + 1);
    EXPECT_EQ(c.team->Run(8, Count, &parked), std::min(8, c.parked_at_most + 1));
    EXPECT_GE(c.team->parked(), std::min(7, c.parked_at_most));
    EXPECT_LE(c.team->parked(), c.parked_at_most);
    EXPECT_EQ(parked.unblocked_workers.load(), 0);

    struct Nested {
      ParkedTeam* team;
      Tally tally;
      int32_t ran = 0;
    } nested{c.team, {}, 0};
    c.team->Run(
        2,
        [](void* context, int32_t member) {
          auto* n = static_cast<Nested*>(context);
          if (member == 0) n->ran = n->team->Run(5, Count, &n->tally);
        },
        &nested);
    // The team was busy: the idle threads, if any.
    EXPECT_GE(nested.ran, 1);
    EXPECT_LE(nested.ran, std::min(5, c.parked_at_most + 1));
    EXPECT_EQ(Counted(nested.tally), nested.ran);
    EXPECT_EQ(nested.tally.unblocked_workers.load(), 0);

    if (!kThreadSanitizer && !kAddressSanitizer) {
      for (const Tally* tally : {&parked, &nested.tally}) {
        if (Counted(*tally) < 2) continue;
        if (c.small_stack) {
          EXPECT_LE(tally->most_stack.load(), 2 * kSmallStack);
        } else {
          EXPECT_GT(tally->least_stack.load(), 2 * kSmallStack);
        }
      }
    }
  }
}

// Members take items from a counter: however many members run (those that have not come when
// the caller is done are withdrawn), every item is done once.
TEST(ParkedTeam, RunEachDoesEveryItemOnce) {
  struct Case {
    ParkedTeam* team;
    int32_t members;
    int64_t items;
    int32_t ran;
  };
  const Case cases[] = {
      {&default_team, 4, 0, 0},  {&default_team, 1, 37, 1},      {&default_team, 4, 1000, 4},
      {&default_team, 40, 3, 3}, {&two_worker_team, 8, 1000, 3}, {&no_worker_team, 8, 1000, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.members) + " members, " + std::to_string(c.items) + " items");
    Marks marks;
    const int32_t ran = c.team->RunEach(c.members, c.items, Mark, &marks);
    EXPECT_LE(ran, c.ran);
    EXPECT_GE(ran, std::min<int32_t>(c.ran, 1));
    EXPECT_TRUE(EachItemOnce(marks, c.items));
  }
}

struct BesideRun {
  std::atomic<int32_t> worked{0};
  std::atomic<int32_t> watched{0};
  std::atomic<int32_t> finished{0};  // set by work, awaited by watch
  std::thread::id caller;
  std::atomic<bool> work_on_caller{false};
  std::atomic<bool> watch_elsewhere{false};
};

void Work(void* context) {
  auto* run = static_cast<BesideRun*>(context);
  if (std::this_thread::get_id() == run->caller) run->work_on_caller.store(true);
  run->worked.fetch_add(1);
  run->finished.store(1);
  run->finished.notify_all();
}

void Watch(void* context) {
  auto* run = static_cast<BesideRun*>(context);
  if (std::this_thread::get_id() != run->caller) run->watch_elsewhere.store(true);
  run->watched.fetch_add(1);
  run->finished.wait(0);  // would never return if work did not run
}

void ExpectBesideRun(ParkedTeam& team) {
  BesideRun run;
  run.caller = std::this_thread::get_id();
  ASSERT_TRUE(team.RunBeside(Work, Watch, &run));
  EXPECT_EQ(run.worked.load(), 1);
  EXPECT_EQ(run.watched.load(), 1);
  EXPECT_FALSE(run.work_on_caller.load());
  EXPECT_FALSE(run.watch_elsewhere.load());
}

// The work runs on another thread while the caller watches: on the parked thread, on a thread
// of the call's own while it is busy (several callers), and without parked threads at all.
TEST(ParkedTeam, RunBesideRunsWorkOnAnotherThread) {
  ExpectBesideRun(beside_team);
  EXPECT_EQ(beside_team.parked(), 1);
  ExpectBesideRun(no_worker_team);
  std::vector<std::thread> callers;
  for (int c = 0; c < 4; ++c) {
    callers.emplace_back([] {
      for (int k = 0; k < 50; ++k) ExpectBesideRun(beside_team);
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(beside_team.parked(), 1);
}

// With no thread to be had (a child whose address space cannot take another stack): Run and
// RunEach go on with the calling thread alone, also on the busy path, and RunBeside says so
// before it runs anything.
TEST(ParkedTeam, NoThreadToBeHad) {
  if (kThreadSanitizer) GTEST_SKIP() << "ThreadSanitizer starts no threads after a fork";
  if (kAddressSanitizer) GTEST_SKIP() << "sanitizer builds keep the platform's stack size";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    long pages = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
      std::fclose(statm);
    }
    if (pages <= 0) _exit(10);
    const rlim_t limit = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (rlim_t{256} << 20);
    const rlimit address_space{limit, limit};
    if (setrlimit(RLIMIT_AS, &address_space) != 0) _exit(11);
    static Tally tally;
    if (huge_stack_team.Run(6, Count, &tally) != 1 || Counted(tally) != 1) _exit(1);
    if (huge_stack_team.parked() != 0) _exit(2);
    static Marks marks;
    if (huge_stack_team.RunEach(6, 100, Mark, &marks) != 1 || !EachItemOnce(marks, 100)) _exit(3);
    // A run inside a run finds the team busy: the call's own threads cannot start either.
    static Marks nested;
    huge_stack_team.Run(
        2, [](void*, int32_t) { huge_stack_team.RunEach(6, 300, Mark, &nested); }, nullptr);
    if (!EachItemOnce(nested, 300)) _exit(4);
    static BesideRun beside;
    if (huge_stack_team.RunBeside(Work, Watch, &beside)) _exit(5);
    if (beside.worked.load() != 0 || beside.watched.load() != 0) _exit(6);
    _exit(0);
  }
  EXPECT_EQ(ChildStatus(child), 0);
}

// The child of a fork has none of the parent's threads, yet its calls run their teams.
TEST(ParkedTeam, ForkedChildRunsTeams) {
  if (kThreadSanitizer) GTEST_SKIP() << "ThreadSanitizer starts no threads after a fork";
  ExpectEachMemberOnce(default_team, 6);  // the parent has parked threads now
  ExpectBesideRun(beside_team);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (default_team.parked() != 0 || beside_team.parked() != 0) _exit(1);
    Tally tally;
    tally.await_members = 6;
    const int32_t ran = default_team.Run(6, Count, &tally);
    if (ran != 6 || Counted(tally) != ran || tally.runs[0].load() != 1) _exit(2);
    BesideRun beside;
    if (!beside_team.RunBeside(Work, Watch, &beside) || beside.worked.load() != 1) _exit(3);
    _exit(0);
  }
  EXPECT_EQ(ChildStatus(child), 0);
  ExpectEachMemberOnce(default_team, 6);
}

// Stop joins the parked threads; calls after it run on the calling thread alone (RunBeside on a
// thread of its own).
TEST(ParkedTeam, StopJoinsTheParkedThreads) {
  Tally first;
  first.await_members = 4;
  ASSERT_EQ(stopped_team.Run(4, Count, &first), 4);
  ASSERT_EQ(stopped_team.parked(), 3);
  const int before = ThreadsOfProcess();
  stopped_team.Stop();
  EXPECT_EQ(stopped_team.parked(), 0);
  // A joined thread may stay listed for a moment.
  int after = ThreadsOfProcess();
  for (int look = 0; look < 100 && after > before - 3; ++look) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    after = ThreadsOfProcess();
  }
  EXPECT_LE(after, before - 3);
  Tally tally;
  EXPECT_EQ(stopped_team.Run(4, Count, &tally), 1);
  EXPECT_EQ(Counted(tally), 1);
  EXPECT_EQ(stopped_team.parked(), 0);
  ExpectBesideRun(stopped_team);
  stopped_team.Stop();  // once is enough; again changes nothing
}

TEST(ParkedTeam, UsableProcessorsIsPositive) {
  EXPECT_GE(FilterSpace::UsableProcessors(), 1);
}

}  // namespace
