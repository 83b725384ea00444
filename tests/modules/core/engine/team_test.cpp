// RunTeam: every member runs once per call, from the parked workers or, while they are busy,
// from threads of the call's own; workers block signals; a forked child gets a team of its own.
#include "modules/core/engine/team.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/support/thread_sanitizer.h"

namespace {

using FilterSpace::RunTeam;

struct Tally {
  std::atomic<int32_t> runs[64] = {};
  std::atomic<int32_t> unblocked_workers{0};
};

void Count(void* context, int32_t member) {
  auto* tally = static_cast<Tally*>(context);
  tally->runs[member].fetch_add(1);
  if (member != 0) {
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    if (sigismember(&mask, SIGINT) == 0) tally->unblocked_workers.fetch_add(1);
  }
}

void ExpectEachMemberOnce(int32_t members) {
  Tally tally;
  const int32_t ran = RunTeam(members, Count, &tally);
  EXPECT_GE(ran, 1);
  EXPECT_LE(ran, std::max(members, 1));
  int32_t counted = 0;
  for (int32_t m = 0; m < 64; ++m) {
    const int32_t runs = tally.runs[m].load();
    EXPECT_LE(runs, 1) << "member " << m;
    if (m >= std::max(members, 1)) {
      EXPECT_EQ(runs, 0) << "member " << m;
    }
    counted += runs;
  }
  EXPECT_EQ(tally.runs[0].load(), 1);  // the calling thread always runs
  EXPECT_EQ(counted, ran);
  EXPECT_EQ(tally.unblocked_workers.load(), 0);
}

TEST(Team, EveryMemberRunsOnce) {
  for (int32_t members : {0, 1, 2, 3, 8, 15, 33, 2, 1, 40}) ExpectEachMemberOnce(members);
}

// Host threads calling at once: one has the parked workers, the others start their own.
TEST(Team, ConcurrentCallersEachGetAWholeTeam) {
  std::vector<std::thread> hosts;
  for (int h = 0; h < 6; ++h) {
    hosts.emplace_back([h] {
      for (int k = 0; k < 50; ++k) ExpectEachMemberOnce(2 + (h + k) % 9);
    });
  }
  for (std::thread& host : hosts) host.join();
}

// The child of a fork has none of the parent's threads, yet its calls run their teams.
TEST(Team, ForkedChildRunsTeams) {
  if (kThreadSanitizer) GTEST_SKIP() << "ThreadSanitizer starts no threads after a fork";
  ExpectEachMemberOnce(6);  // the parent has parked workers now
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Tally tally;
    const int32_t ran = RunTeam(6, Count, &tally);
    int32_t counted = 0;
    for (int32_t m = 0; m < 6; ++m) counted += tally.runs[m].load();
    _exit(ran >= 1 && counted == ran && tally.runs[0].load() == 1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Team, UsableProcessorsIsPositive) {
  EXPECT_GE(FilterSpace::UsableProcessors(), 1);
}

}  // namespace
