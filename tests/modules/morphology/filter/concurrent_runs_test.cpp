// ExecuteFilter from several host threads at once, on images large enough that every run asks
// for the module's threads: the runs share its parked workers, each getting what is idle, and
// every result is exactly that of the same run made alone on one thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "tests/support/plugin_host.h"

namespace {

using plugin_host::HostCounters;
using plugin_host::HostImage;
using plugin_host::Module;
using plugin_host::RunRequest;

struct RunCase {
  HostImage in;
  int32_t limit;
  int32_t alternating;
  std::vector<uint8_t> alone;  // the output of the run made alone with threads off
  int32_t passes_alone = -1;
};

// A random threaded run: at least 2 x 256 bytes x 600 rows of pass work (two of the engine's
// members of 128 KiB each), a random share of object pixels, a random signed count,
// alternating or not, and sometimes a stride wider than the rows.
RunCase RandomRun(std::mt19937& rng) {
  std::uniform_int_distribution<int32_t> width(2048, 3300);
  std::uniform_int_distribution<int32_t> height(600, 1100);
  std::uniform_int_distribution<int32_t> count(2, 7);
  std::uniform_real_distribution<double> white(0.6, 0.98);
  std::bernoulli_distribution coin;
  const int32_t w = width(rng);
  const int32_t h = height(rng);
  const int32_t stride = (w + 7) / 8 + (coin(rng) ? 3 : 0);
  RunCase run{HostImage(w, h, stride),
              count(rng) * (coin(rng) ? 1 : -1),
              std::uniform_int_distribution<int32_t>(0, 2)(rng),
              {}};
  run.in.Fill(rng, white(rng));
  return run;
}

TEST(ConcurrentRuns, EqualRunsMadeAlone) {
  constexpr int kHosts = 8;
  constexpr int kRunsEach = 3;
  constexpr int kRounds = 4;
  std::mt19937 rng(20240611);
  std::vector<std::vector<RunCase>> runs(kHosts);
  for (auto& own : runs) {
    for (int r = 0; r < kRunsEach; ++r) {
      RunCase run = RandomRun(rng);
      HostImage out(run.in.width, run.in.height, run.in.stride);
      HostCounters host;
      const auto request =
          RunRequest(run.in, out, host, run.limit, run.alternating, 0, &run.passes_alone);
      ASSERT_TRUE(Module().ExecuteFilter(request.get()));
      run.alone = out.bytes;
      own.push_back(std::move(run));
    }
  }

  std::atomic<int> finished{0};
  std::atomic<int> mismatches{0};
  std::vector<std::thread> hosts;
  for (int k = 0; k < kHosts; ++k) {
    hosts.emplace_back([&, k] {
      for (int round = 0; round < kRounds; ++round) {
        for (RunCase& run : runs[k]) {
          HostImage out(run.in.width, run.in.height, run.in.stride);
          HostCounters host;
          int32_t passes = -1;
          const auto request =
              RunRequest(run.in, out, host, run.limit, run.alternating, 1, &passes);
          const bool accepted = Module().ExecuteFilter(request.get());
          if (!accepted || out.bytes != run.alone || passes != run.passes_alone ||
              host.processing_ptr != run.in.width * run.in.height || host.kill_signal != 0) {
            mismatches.fetch_add(1);
            ADD_FAILURE() << "host " << k << ", round " << round << ": " << run.in.width << " x "
                          << run.in.height << ", count " << run.limit << ", alternating "
                          << run.alternating;
          }
        }
      }
      finished.fetch_add(1);
    });
  }
  // A run that never returns is a deadlock: report it instead of hanging the suite.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (finished.load() < kHosts && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (finished.load() < kHosts) {
    ADD_FAILURE() << kHosts - finished.load()
                  << " host threads still inside ExecuteFilter after 120 s";
    std::fflush(stdout);
    std::_Exit(1);  // the stuck threads cannot be joined
  }
  for (std::thread& host : hosts) host.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
