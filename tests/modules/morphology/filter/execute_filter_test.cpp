// ExecuteFilter through the module, as a host runs it: results against n passes of the
// per-pixel rule, the host's counters and flag, refusals that write nothing, outputs with a
// stride of their own, several host threads running threaded filters at once, and small runs
// that stay on the calling thread.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "modules/core/settings_tree/xml_node.h"
#include "tests/modules/morphology/kernels/filter_core_reference.h"
#include "tests/support/plugin_host.h"
#include "tests/support/thread_sanitizer.h"

namespace {

using plugin_host::AddChild;
using plugin_host::AddPin;
using plugin_host::HostCounters;
using plugin_host::HostImage;
using plugin_host::Marshal;
using plugin_host::Module;
using plugin_host::RunRequest;

class ExecuteFilter : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { plugin_host::ForgetDisplay(); }
};

// The image after the run's passes by the plain rule (equal strides). Early stop needs no
// modelling: a pass that changes nothing leaves an image that the same operation keeps.
std::vector<uint8_t> Expected(const HostImage& in, int32_t limit, int32_t alternating) {
  const int32_t positive_step = alternating != 0 && limit >= 0 ? 0 : -1;
  const int32_t negative_step = alternating != 0 && limit < 0 ? 0 : 1;
  std::vector<uint8_t> image = in.bytes;
  while (limit != 0) {
    image =
        reference::reference_image_pass(image.data(), in.width, in.height, in.stride, limit < 0);
    limit += limit > 0 ? positive_step : negative_step;
    if (alternating != 0) limit = -limit;
  }
  return image;
}

HostImage Picture(std::mt19937& rng, int32_t width, int32_t height, int32_t stride) {
  HostImage im(width, height, stride);
  im.Fill(rng, 0.93);
  return im;
}

TEST_F(ExecuteFilter, RunsEqualThePlainRule) {
  struct Case {
    int32_t width, height, extra, limit, alternating, ncore;
  };
  const Case cases[] = {
      {1, 1, 0, -1, 0, 0},    {13, 7, 1, -3, 0, 1},    {333, 200, 0, -4, 0, 1},
      {333, 200, 3, 3, 0, 1}, {333, 200, 0, 2, 1, 1},  {257, 257, 2, -2, 1, 0},
      {1001, 64, 1, 5, 0, 1}, {64, 1001, 0, -5, 1, 1},
  };
  std::mt19937 rng(11);
  for (const Case& c : cases) {
    const int32_t stride = (c.width + 7) / 8 + c.extra;
    HostImage in = Picture(rng, c.width, c.height, stride);
    const std::vector<uint8_t> original = in.bytes;
    HostImage out(c.width, c.height, stride);
    HostCounters host;
    host.kill_signal = 0;
    const auto request = RunRequest(in, out, host, c.limit, c.alternating, c.ncore);
    EXPECT_TRUE(Module().ExecuteFilter(request.get()));
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " limit " << c.limit
                                      << " alternating " << c.alternating);
    EXPECT_EQ(out.bytes, Expected(in, c.limit, c.alternating));
    EXPECT_EQ(in.bytes, original);
    EXPECT_EQ(host.processing_size, c.width * c.height);
    EXPECT_EQ(host.processing_ptr, c.width * c.height);
    EXPECT_EQ(host.kill_signal, 0);
  }
}

TEST_F(ExecuteFilter, NoPassCopiesAndReportsFalse) {
  std::mt19937 rng(5);
  HostImage in = Picture(rng, 50, 9, 8);
  HostImage out(50, 9, 8);
  HostCounters host;
  host.kill_signal = 3;
  EXPECT_FALSE(Module().ExecuteFilter(RunRequest(in, out, host, 0, 1, 1).get()));
  EXPECT_EQ(out.bytes, in.bytes);
  EXPECT_EQ(host.processing_size, 450);
  EXPECT_EQ(host.processing_ptr, 450);
  EXPECT_EQ(host.kill_signal, 0);
}

// A raised flag cuts the passes short; the run still reports its last pass and clears it.
// A flag raised before the call: the run ends at once and reports as always. What the output's
// pixels hold after a cancel is not part of the contract.
TEST_F(ExecuteFilter, RaisedFlagIsCleared) {
  std::mt19937 rng(6);
  HostImage in = Picture(rng, 200, 300, 25);
  const std::vector<uint8_t> input = in.bytes;
  HostImage out(200, 300, 25);
  for (const int32_t threads : {0, 1}) {
    HostCounters host;
    host.kill_signal = 1;
    EXPECT_TRUE(Module().ExecuteFilter(RunRequest(in, out, host, -3, 0, threads).get()));
    EXPECT_EQ(host.kill_signal, 0);
    EXPECT_EQ(host.processing_size, 60000);
    EXPECT_EQ(host.processing_ptr, 60000);
    EXPECT_EQ(in.bytes, input);
  }
}

// Without counter and flag addresses, missing or given as 0, the run goes on and writes
// nothing through them (memcheck runs this: no decision may rest on bytes nobody wrote).
TEST_F(ExecuteFilter, MissingCountersAndFlag) {
  std::mt19937 rng(7);
  for (const bool as_zero : {false, true}) {
    for (const int32_t threads : {0, 1}) {
      for (const int32_t alternating : {0, 1, 2}) {
        HostImage in = Picture(rng, 301, 97, 40);
        HostImage out(301, 97, 40);
        xml_node root(nullptr, u"", u"", u"");
        AddPin(root, u"InputImage0", 301, 97, 40, in.data());
        AddPin(root, u"OutputImage0", 301, 97, 40, out.data());
        if (as_zero) {
          for (const char16_t* key :
               {u"Processing_Size", u"Processing_Ptr", u"Processing_Passes", u"nCore!KillSignal"}) {
            AddChild(root, key, u"0");
          }
        }
        AddChild(root, u"FilteringIterationsLimit", u"-2");
        AddChild(root, u"nCore!Enabled", threads != 0 ? u"1" : u"0");
        root.XmlSetChildValueByName(u"Alternating", alternating);
        EXPECT_TRUE(Module().ExecuteFilter(Marshal(root).get()));
        EXPECT_EQ(out.bytes, Expected(in, -2, alternating))
            << (as_zero ? "zero" : "missing") << " threads " << threads << " alternating "
            << alternating;
      }
    }
  }
}

// An output with its own stride gets each row with that stride: the first
// min(stride_in, stride_out) bytes of a row from the run, the rest left as the host had them.
TEST_F(ExecuteFilter, OutputWithItsOwnStride) {
  std::mt19937 rng(8);
  for (const int32_t stride_out : {13, 21}) {
    HostImage in = Picture(rng, 101, 150, 16);
    HostImage out(101, 150, stride_out);
    std::fill(out.bytes.begin(), out.bytes.end(), 0x5A);
    HostCounters host;
    EXPECT_TRUE(Module().ExecuteFilter(RunRequest(in, out, host, 2, 1, 1).get()));
    const std::vector<uint8_t> expected = Expected(in, 2, 1);
    const int32_t shared = std::min(16, stride_out);
    for (int32_t y = 0; y < 150; ++y) {
      const uint8_t* row = &out.bytes[static_cast<size_t>(y) * stride_out];
      ASSERT_TRUE(std::equal(row, row + shared, &expected[static_cast<size_t>(y) * 16])) << y;
      ASSERT_TRUE(std::all_of(row + shared, row + stride_out, [](uint8_t b) { return b == 0x5A; }));
    }
  }
}

// Refused requests: false, and no byte of the output, the counters or the flag written.
TEST_F(ExecuteFilter, RefusedRequestsWriteNothing) {
  struct Case {
    const char* what;
    int32_t width, height, stride_in, stride_out;
    int in_data;             // 0: null, 1: the input buffer
    int out_data;            // 0: null, 1: the output buffer, 2: the input buffer, 3: input + 1
    int32_t out_height = 0;  // 0: the input's
  };
  const Case cases[] = {
      {"input Data 0", 16, 8, 2, 2, 0, 1},
      {"output Data 0", 16, 8, 2, 2, 1, 0},
      {"same buffer", 16, 8, 2, 2, 1, 2},
      {"overlapping buffers", 16, 8, 2, 2, 1, 3},
      {"negative width", -16, 8, 2, 2, 1, 1},
      {"negative height", 16, -8, 2, 2, 1, 1},
      {"negative stride", 16, 8, -2, 2, 1, 1},
      {"input stride shorter than a row", 17, 8, 2, 3, 1, 1},
      {"output stride shorter than a row", 17, 8, 3, 2, 1, 1},
      {"pixels past 32 bits", 70000, 70000, 8750, 8750, 1, 1},
      {"bytes past 32 bits", 16, 1 << 20, 4096, 2, 1, 1},
      // The run writes stride_out x the input's height bytes: a shorter output pin is refused.
      {"output pin with fewer rows", 16, 8, 2, 2, 1, 1, 7},
  };
  std::vector<uint8_t> in(64, 0x0F), out(64, 0xEE);
  for (const Case& c : cases) {
    int32_t size = -7, done = -7, flag = 9, passes = -7;
    xml_node root(nullptr, u"", u"", u"");
    uint8_t* out_data[] = {nullptr, out.data(), in.data(), in.data() + 1};
    AddPin(root, u"InputImage0", c.width, c.height, c.stride_in, c.in_data ? in.data() : nullptr);
    AddPin(root, u"OutputImage0", c.width, c.out_height != 0 ? c.out_height : c.height,
           c.stride_out, out_data[c.out_data]);
    root.XmlSetChildAddressByName(u"Processing_Size", &size, false);
    root.XmlSetChildAddressByName(u"Processing_Ptr", &done, false);
    root.XmlSetChildAddressByName(u"nCore!KillSignal", &flag, false);
    root.XmlSetChildAddressByName(u"Processing_Passes", &passes, false);
    AddChild(root, u"FilteringIterationsLimit", u"-1");
    EXPECT_FALSE(Module().ExecuteFilter(Marshal(root).get())) << c.what;
    EXPECT_EQ(in, std::vector<uint8_t>(64, 0x0F)) << c.what;
    EXPECT_EQ(out, std::vector<uint8_t>(64, 0xEE)) << c.what;
    EXPECT_EQ(size, -7) << c.what;
    EXPECT_EQ(done, -7) << c.what;
    EXPECT_EQ(flag, 9) << c.what;
    EXPECT_EQ(passes, -7) << c.what;
  }
  EXPECT_FALSE(Module().ExecuteFilter(nullptr));
}

// The pass counter when the run returns: the passes the result holds (all those asked for, or
// the pass at which the run saw the image stop changing), 0 after a flag raised before the call
// or for an iteration count of 0. It lives in a heap word of its own, so that ASan sees any byte
// written next to it; absent or named as 0, nothing is written through it.
TEST_F(ExecuteFilter, PassCounterHoldsThePassesReached) {
  enum class Named { address, zero, absent };
  struct Case {
    const char* what;
    int32_t limit, alternating;
    bool raised;
    int32_t passes;  // the counter's value at the end
    Named named = Named::address;
  };
  const Case cases[] = {
      {"every pass changes the square", -3, 0, false, 3},
      {"the square is gone after pass 5", -20, 0, false, 6},
      {"dilations never stop", 7, 0, false, 7},
      {"the second opening gives back the first", -5, 1, false, 4},
      {"alternating 2 counts every pass", 3, 2, false, 6},
      {"flag raised before the call", -20, 0, true, 0},
      {"no iteration", 0, 1, false, 0},
      {"named as 0", -20, 0, false, -7, Named::zero},
      {"absent", -20, 0, false, -7, Named::absent},
  };
  // White, a black 9 x 9 square and one black pixel apart from it.
  HostImage in(60, 40, 9);
  std::fill(in.bytes.begin(), in.bytes.end(), 0xFF);
  const auto put_black = [&](int32_t x, int32_t y) {
    in.bytes[static_cast<size_t>(y) * 9 + x / 8] &= static_cast<uint8_t>(~(0x80u >> (x % 8)));
  };
  for (int32_t y = 10; y < 19; ++y) {
    for (int32_t x = 20; x < 29; ++x) put_black(x, y);
  }
  put_black(50, 30);
  for (const Case& c : cases) {
    for (const int32_t threads : {0, 1}) {
      SCOPED_TRACE(::testing::Message() << c.what << ", threads " << threads);
      HostImage out(60, 40, 9);
      HostCounters host;
      host.kill_signal = c.raised ? 1 : 0;
      const auto passes = std::make_unique<int32_t>(-7);
      std::unique_ptr<uint8_t[]> request;
      if (c.named == Named::address) {
        request = RunRequest(in, out, host, c.limit, c.alternating, threads, passes.get());
      } else {
        xml_node root(nullptr, u"", u"", u"");
        AddPin(root, u"InputImage0", in.width, in.height, in.stride, in.data());
        AddPin(root, u"OutputImage0", out.width, out.height, out.stride, out.data());
        host.AddTo(root);
        if (c.named == Named::zero) AddChild(root, u"Processing_Passes", u"0");
        root.XmlSetChildValueByName(u"nCore!Enabled", threads);
        root.XmlSetChildValueByName(u"FilteringIterationsLimit", c.limit);
        request = Marshal(root);
      }
      EXPECT_EQ(Module().ExecuteFilter(request.get()), c.limit != 0);
      EXPECT_EQ(*passes, c.passes);
      if (!c.raised) {
        EXPECT_EQ(out.bytes, Expected(in, c.limit, c.alternating));
      }
      EXPECT_EQ(host.processing_ptr, 60 * 40);
      EXPECT_EQ(host.kill_signal, 0);
    }
  }
}

// Several host threads run threaded filters on their own images at the same time and get
// what sequential runs give.
TEST_F(ExecuteFilter, HostThreadsAtOnce) {
  constexpr int kHosts = 6;
  const auto Limit = [](int k) { return k < 3 ? k - 3 : k - 2; };
  std::mt19937 rng(9);
  std::vector<HostImage> inputs;
  std::vector<std::vector<uint8_t>> sequential;
  for (int k = 0; k < kHosts; ++k) {
    inputs.push_back(Picture(rng, 300 + 37 * k, 160 + 11 * k, (300 + 37 * k + 7) / 8 + k % 2));
    HostImage out(inputs[k].width, inputs[k].height, inputs[k].stride);
    HostCounters host;
    EXPECT_TRUE(Module().ExecuteFilter(RunRequest(inputs[k], out, host, Limit(k), k % 2, 1).get()));
    sequential.push_back(out.bytes);
  }
  std::vector<HostImage> outputs;
  for (int k = 0; k < kHosts; ++k)
    outputs.emplace_back(inputs[k].width, inputs[k].height, inputs[k].stride);
  std::vector<HostCounters> hosts(kHosts);
  std::vector<int> results(kHosts, -1);
  std::vector<std::thread> threads;
  std::atomic<int> finished{0};
  for (int k = 0; k < kHosts; ++k) {
    threads.emplace_back([&, k] {
      for (int round = 0; round < 3; ++round) {
        const auto request = RunRequest(inputs[k], outputs[k], hosts[k], Limit(k), k % 2, 1);
        results[k] = Module().ExecuteFilter(request.get()) ? 1 : 0;
      }
      finished.fetch_add(1);
    });
  }
  // A run that never returns is a deadlock: report it instead of hanging the suite.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (finished.load() < kHosts && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (finished.load() < kHosts) {
    ADD_FAILURE() << kHosts - finished.load()
                  << " host threads still inside ExecuteFilter after 60 s";
    std::fflush(stdout);
    std::_Exit(1);  // the stuck threads cannot be joined
  }
  for (std::thread& t : threads) t.join();
  for (int k = 0; k < kHosts; ++k) {
    EXPECT_EQ(results[k], 1) << k;
    EXPECT_EQ(outputs[k].bytes, sequential[k]) << k;
    EXPECT_EQ(hosts[k].processing_ptr, inputs[k].width * inputs[k].height) << k;
  }
}

// The processors this process may run on.
int Processors() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  return sched_getaffinity(0, sizeof mask, &mask) == 0 ? CPU_COUNT(&mask) : 1;
}

// The threads of this process, from /proc.
int ThreadCount() {
  int count = 0;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.' ? 1 : 0;
    closedir(tasks);
  }
  return count;
}

// A run of a small image, threads on, stays on the calling thread: in a forked child, which has
// no parked workers, it starts none; a large one does (which shows the count would tell). Small
// calls again and again, each with the same image, give the same result (nothing a later call
// depends on is kept between them).
TEST_F(ExecuteFilter, SmallRunsStayOnTheCallingThread) {
  if (kThreadSanitizer) GTEST_SKIP() << "ThreadSanitizer starts no threads after a fork";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::mt19937 rng(4);
    int failures = 0;
    const int before = ThreadCount();
    for (const auto& [width, height, limit] :
         {std::array<int32_t, 3>{8, 8, -1}, std::array<int32_t, 3>{768, 64, -10},
          std::array<int32_t, 3>{31, 5, 3}}) {
      const HostImage in = Picture(rng, width, height, (width + 7) / 8);
      HostImage copy = in;
      const std::vector<uint8_t> expected = Expected(in, limit, 0);
      for (int round = 0; round < 20; ++round) {
        HostImage out(width, height, in.stride);
        HostCounters host;
        if (!Module().ExecuteFilter(RunRequest(copy, out, host, limit, 0, 1).get())) ++failures;
        if (out.bytes != expected) ++failures;
      }
    }
    if (ThreadCount() != before) _exit(2);
    HostImage large = Picture(rng, 4096, 1024, 512);
    HostImage out(4096, 1024, 512);
    HostCounters host;
    Module().ExecuteFilter(RunRequest(large, out, host, -10, 0, 1).get());
    const bool workers = ThreadCount() > before || Processors() < 2;
    _exit(failures != 0 ? 1 : workers ? 0 : 3);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 1) << "a small run gave a wrong image";
  EXPECT_NE(WEXITSTATUS(status), 2) << "a small run started a thread";
  EXPECT_NE(WEXITSTATUS(status), 3) << "a large run started no thread: the count tells nothing";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
