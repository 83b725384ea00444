// RunTeam: the engine's team runs every member at most once and member 0 always, on threads
// with the engine's small stack and every signal blocked, also for a call while it is busy.
#include "modules/core/engine/team.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>

#include "modules/core/threads/parked_team.h"

namespace {

using FilterSpace::RunTeam;

struct Tally {
  std::atomic<int32_t> runs[16] = {};
  std::atomic<int32_t> unblocked{0};
  std::atomic<int32_t> large_stacks{0};
  Tally* nested = nullptr;  // member 0 runs a team of its own while the engine's is busy
  int32_t nested_ran = 0;
};

void Count(void* context, int32_t member) {
  auto* tally = static_cast<Tally*>(context);
  tally->runs[member].fetch_add(1);
  if (member == 0 && tally->nested != nullptr) {
    tally->nested_ran = RunTeam(5, Count, tally->nested);
  }
  if (member == 0) return;
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  if (sigismember(&mask, SIGINT) == 0 || sigismember(&mask, SIGTERM) == 0) {
    tally->unblocked.fetch_add(1);
  }
  pthread_attr_t attributes;
  size_t bytes = 0;
  if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
    pthread_attr_getstacksize(&attributes, &bytes);
    pthread_attr_destroy(&attributes);
  }
  if (bytes > 2 * FilterSpace::kSmallStack) tally->large_stacks.fetch_add(1);
}

bool Sanitized() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

TEST(Team, MembersRunOnceOnSmallStacksWithSignalsBlocked) {
  Tally nested;
  Tally outer;
  outer.nested = &nested;
  const int32_t ran = RunTeam(7, Count, &outer);
  for (const Tally* tally : {&outer, &nested}) {
    const int32_t members = tally == &outer ? 7 : 5;
    const int32_t team_ran = tally == &outer ? ran : outer.nested_ran;
    EXPECT_GE(team_ran, 1);
    int32_t counted = 0;
    for (int32_t m = 0; m < 16; ++m) {
      EXPECT_LE(tally->runs[m].load(), m < members ? 1 : 0) << "member " << m;
      counted += tally->runs[m].load();
    }
    EXPECT_EQ(tally->runs[0].load(), 1);
    EXPECT_EQ(counted, team_ran);
    EXPECT_EQ(tally->unblocked.load(), 0);
    // Sanitizer builds keep the platform's stack: their instrumentation needs the room.
    if (!Sanitized()) {
      EXPECT_EQ(tally->large_stacks.load(), 0);
    }
  }
}

}  // namespace
