// The progress line's text: the bar, the percentage, the clock and the estimate of time left.
#include "host/module_access/host_counters.h"
#include "host/program/progress.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace {

using std::chrono::seconds;

TEST(HostProgress, LineShowsBarShareAndTimes) {
  struct Case {
    std::optional<double> fraction;
    int64_t elapsed;
    std::optional<int64_t> remaining;
    const char* line;
  };
  const Case cases[] = {
      {0.3, 4, 9, "pass 3 of 10 [###       ]  30%  0:04 elapsed, 0:09 left"},
      {0.0, 0, std::nullopt, "pass 3 of 10 [          ]   0%  0:00 elapsed"},
      {1.0, 75, 0, "pass 3 of 10 [##########] 100%  1:15 elapsed, 0:00 left"},
      {1.7, 1, std::nullopt, "pass 3 of 10 [##########] 100%  0:01 elapsed"},  // clamped
      {-0.2, 1, std::nullopt, "pass 3 of 10 [          ]   0%  0:01 elapsed"},
      {0.999, 3600, 4, "pass 3 of 10 [######### ]  99%  1:00:00 elapsed, 0:04 left"},
      {std::nullopt, 12, std::nullopt, "pass 3 of 10  0:12 elapsed"},  // no share known
  };
  for (const Case& c : cases) {
    const auto remaining =
        c.remaining ? std::optional<seconds>(seconds(*c.remaining)) : std::nullopt;
    EXPECT_EQ(render_progress("pass 3 of 10", c.fraction, seconds(c.elapsed), remaining, 10),
              c.line);
  }
}

TEST(HostProgress, ClockShowsHoursOnlyWhenThereAreAny) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0:00"},       {59, "0:59"},        {61, "1:01"}, {3599, "59:59"},
      {3600, "1:00:00"}, {90061, "25:01:01"}, {-5, "0:00"}};
  for (const auto& [duration, text] : cases) EXPECT_EQ(clock_text(seconds(duration)), text);
}

TEST(HostProgress, TimeLeftOnlyOnceTheFiguresMeanSomething) {
  using std::chrono::milliseconds;
  EXPECT_EQ(remaining_time(0.5, seconds(10)), seconds(10));
  EXPECT_EQ(remaining_time(0.25, seconds(2)), seconds(6));
  EXPECT_EQ(remaining_time(1.0, seconds(2)), seconds(0));
  EXPECT_EQ(remaining_time(0.005, seconds(100)), std::nullopt) << "under 1 % done";
  EXPECT_EQ(remaining_time(0.5, milliseconds(900)), std::nullopt) << "under a second taken";
  EXPECT_EQ(remaining_time(0.01, seconds(1'000'000'000)), seconds(1'000'000'000)) << "capped";
}

}  // namespace

// The passes a run has done, from its counter: a module that does not know the counter leaves
// it as the host set it, and its runs then count as done only once they have returned.
TEST(HostProgress, PassesDoneTrustTheCounterOnlyWhereTheModuleWroteIt) {
  struct Case {
    int32_t counter;
    bool ended;
    int64_t done;  // of 10 passes
  };
  const Case cases[] = {
      {kPassesUnknown, false, 0},
      {kPassesUnknown, true, 10},
      {0, false, 0},
      {0, true, 0},
      {7, false, 7},
      {7, true, 7},
      {12, true, 10},
      {-5, false, 0},
  };
  for (const Case& c : cases) {
    int32_t counter = c.counter;
    EXPECT_EQ(passes_done(counter, 10, c.ended), c.done) << c.counter << ", " << c.ended;
  }
}
