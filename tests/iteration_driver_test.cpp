// Tests of the iteration driver: the pass sequence and early stop with a recording kernel, and
// the copy-free driver against the plain one (copy, then per pass: copy into a working copy and
// apply the per-pixel rule) on random images, threaded with several processor counts and
// single.
#include "plugin/iteration_driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "tests/filter_core_reference.h"

namespace {

using FilterSpace::RunIterations;

// --- pass sequences ---------------------------------------------------------------------------

struct Recording {
  std::vector<int32_t> limits;   // iterations_limit as each call saw it
  std::vector<int32_t> changes;  // what the k-th call reports as changed (missing: 1)
};
Recording* recording = nullptr;

bool RecordingKernel(filtersettings* f, int32_t, int32_t, int32_t, int32_t, FilterSpace::Updater*) {
  const size_t k = recording->limits.size();
  recording->limits.push_back(f->iterations_limit);
  f->changed_counts[f->worker_index] += k < recording->changes.size() ? recording->changes[k] : 1;
  return true;
}

struct SequenceCase {
  int32_t limit;
  int32_t alternating;
  std::vector<int32_t> changes;
  std::vector<int32_t> passes;
};

TEST(IterationDriver, PassSequencesAndEarlyStop) {
  const std::vector<SequenceCase> cases = {
      {-3, 0, {5, 0, 9}, {-3, -2}},  // the second pass changed nothing: no third
      {3, 0, {}, {3, 2, 1}},
      {2, 1, {0, 0, 0, 0}, {2, -2, 1, -1}},  // alternating 1 never stops early
      {-2, 1, {}, {-2, 2, -1, 1}},
      {3, 2, {4, 0, 7}, {3, -3}},  // other alternating values alternate and count
      {-2, -1, {}, {-2, 2, -1, 1}},
      {-1, 5, {0}, {-1}},
      {1, 0, {0}, {1}},
      {0, 0, {}, {}},
      {0, 1, {}, {}},
      // -2^31 cannot be negated when alternating: the run starts one iteration short of it.
      {std::numeric_limits<int32_t>::min(), 2, {0}, {-std::numeric_limits<int32_t>::max()}},
  };
  for (const SequenceCase& c : cases) {
    Recording r{{}, c.changes};
    recording = &r;
    std::vector<uint8_t> in(4, 0x0F), out(4, 0);
    filtersettings f;
    f.width = 8;
    f.height = 4;
    f.stride_in = f.stride_out = 1;
    f.data_in = in.data();
    f.data_out = out.data();
    f.iterations_limit = c.limit;
    f.alternating = c.alternating;
    const bool result = RunIterations(f, 1, &RecordingKernel);
    EXPECT_EQ(r.limits, c.passes) << "limit " << c.limit << " alternating " << c.alternating;
    EXPECT_EQ(result, !c.passes.empty());
    if (c.passes.empty()) {
      EXPECT_EQ(out, in);  // no pass: the output is a copy of the input
    }
  }
  recording = nullptr;
}

// --- against the plain driver -----------------------------------------------------------------

struct Image {
  int32_t width, height, stride;
  std::vector<uint8_t> bytes;
};

// White background, black rectangles of assorted sizes, and some noise.
Image RandomImage(std::mt19937& rng, int32_t width, int32_t height, int32_t stride) {
  Image im{width, height, stride, std::vector<uint8_t>(static_cast<size_t>(stride) * height)};
  std::uniform_int_distribution<int> byte(0, 255);
  for (uint8_t& b : im.bytes) b = static_cast<uint8_t>(byte(rng) | byte(rng) | byte(rng));
  std::uniform_int_distribution<int32_t> px(0, width - 1), py(0, height - 1), size(1, 24);
  const int blobs = 1 + width * height / 600;
  for (int k = 0; k < blobs; ++k) {
    const int32_t x0 = px(rng), y0 = py(rng), bw = size(rng), bh = size(rng);
    const bool black = k % 3 != 0;
    for (int32_t y = y0; y < std::min(height, y0 + bh); ++y) {
      for (int32_t x = x0; x < std::min(width, x0 + bw); ++x) {
        uint8_t& b = im.bytes[static_cast<size_t>(y) * stride + x / 8];
        const auto bit = static_cast<uint8_t>(0x80u >> (x % 8));
        b = static_cast<uint8_t>(black ? b & ~bit : b | bit);
      }
    }
  }
  return im;
}

struct Outcome {
  std::vector<uint8_t> output;
  bool result;
  int32_t processing_size, processing_ptr, kill_signal;
};

// The plain driver with a single worker: rows are copied with each side's stride, then every
// pass copies the output into a working copy and applies the per-pixel rule from it. With the
// cancel flag raised, the first pass handles its first row only and the run ends there.
Outcome PlainDriver(const Image& in, std::vector<uint8_t> output, int32_t stride_out, int32_t limit,
                    int32_t alternating, bool cancelled) {
  const int32_t shared = std::min(in.stride, stride_out);
  for (int32_t y = 0; y < in.height; ++y) {
    std::memcpy(&output[static_cast<size_t>(y) * stride_out],
                &in.bytes[static_cast<size_t>(y) * in.stride], static_cast<size_t>(shared));
  }
  const int32_t positive_step = alternating != 0 && limit >= 0 ? 0 : -1;
  const int32_t negative_step = alternating != 0 && limit < 0 ? 0 : 1;
  bool result = false;
  while (limit != 0) {
    const std::vector<uint8_t> working = output;
    const int64_t changed = reference::reference_pass(
        working.data(), in.width, in.height, stride_out, output.data(), stride_out, limit < 0, 0, 0,
        in.width, cancelled ? std::min(in.height, 1) : in.height);
    result = true;
    const int64_t total = alternating == 1 ? 1 : changed;
    limit += limit > 0 ? positive_step : negative_step;
    if (alternating != 0) limit = -limit;
    if (total <= 0 || cancelled) break;
  }
  return {output, result, in.width * in.height, in.width * in.height, 0};
}

Outcome CopyFreeDriver(const Image& in, std::vector<uint8_t> output, int32_t stride_out,
                       int32_t limit, int32_t alternating, bool cancelled, int32_t processors,
                       int32_t ncore_enabled) {
  std::vector<uint8_t> input = in.bytes;  // exact size, and checked unchanged below
  Outcome o{{}, false, -5, -5, cancelled ? 1 : 0};
  filtersettings f;
  f.width = in.width;
  f.height = in.height;
  f.stride_in = in.stride;
  f.stride_out = stride_out;
  f.pixelsize_in = f.pixelsize_out = 1;
  f.data_in = input.data();
  f.data_out = output.data();
  f.processing_size = &o.processing_size;
  f.processing_ptr = &o.processing_ptr;
  f.kill_signal = &o.kill_signal;
  f.ncore_enabled = ncore_enabled;
  f.execution_size = 0;  // a run ignores what the request held
  f.iterations_limit = limit;
  f.alternating = alternating;
  o.result = RunIterations(f, processors);
  EXPECT_EQ(input, in.bytes) << "the input was written";
  o.output = std::move(output);
  return o;
}

struct Shape {
  int32_t width, height;
};

TEST(IterationDriver, CopyFreeRunsEqualPlainRuns) {
  const std::vector<Shape> shapes = {{1, 1},    {1, 7},     {7, 1},     {9, 5},     {63, 17},
                                     {65, 40},  {130, 90},  {333, 200}, {1001, 31}, {77, 400},
                                     {2049, 9}, {257, 257}, {4001, 64}};  // wide: threaded runs
  const std::vector<int32_t> processors = {1, 2, 3, 4, 7, 15};
  std::mt19937 rng(20261222);
  std::uniform_int_distribution<int32_t> limit(-5, 5), alternating(0, 2), extra(0, 3), pick(0, 99);
  for (int trial = 0; trial < 120; ++trial) {
    const Shape s = shapes[static_cast<size_t>(trial) % shapes.size()];
    const int32_t row_bytes = (s.width + 7) / 8;
    const int32_t stride_in = row_bytes + extra(rng);
    const int32_t stride_out = pick(rng) < 60 ? stride_in : row_bytes + extra(rng);
    const Image in = RandomImage(rng, s.width, s.height, stride_in);
    std::vector<uint8_t> garbage(static_cast<size_t>(stride_out) * s.height);
    for (uint8_t& b : garbage) b = static_cast<uint8_t>(pick(rng));
    const int32_t l = limit(rng), a = alternating(rng);
    const Outcome plain = PlainDriver(in, garbage, stride_out, l, a, false);
    for (int32_t p : {int32_t{1}, processors[static_cast<size_t>(trial) % processors.size()]}) {
      const Outcome fast = CopyFreeDriver(in, garbage, stride_out, l, a, false, p, 1);
      SCOPED_TRACE(::testing::Message()
                   << s.width << "x" << s.height << " strides " << stride_in << "/" << stride_out
                   << " limit " << l << " alternating " << a << " processors " << p);
      EXPECT_EQ(fast.output, plain.output);
      EXPECT_EQ(fast.result, plain.result);
      EXPECT_EQ(fast.processing_size, plain.processing_size);
      EXPECT_EQ(fast.processing_ptr, plain.processing_ptr);
      EXPECT_EQ(fast.kill_signal, 0);
    }
  }
}

// A raised cancel flag cuts the pass after its first row, ends the run and is cleared.
TEST(IterationDriver, CancelledRunsEqualPlainRuns) {
  std::mt19937 rng(7);
  for (const Shape s : std::vector<Shape>{{9, 5}, {130, 90}, {333, 200}}) {
    for (int32_t l : {-4, -1, 2, 5}) {
      for (int32_t a : {0, 1}) {
        const int32_t stride = (s.width + 7) / 8 + 1;
        const Image in = RandomImage(rng, s.width, s.height, stride);
        const std::vector<uint8_t> garbage(static_cast<size_t>(stride) * s.height, 0xA5);
        const Outcome plain = PlainDriver(in, garbage, stride, l, a, true);
        const Outcome fast = CopyFreeDriver(in, garbage, stride, l, a, true, 4, 0);
        EXPECT_EQ(fast.output, plain.output) << s.width << "x" << s.height << " " << l << " " << a;
        EXPECT_EQ(fast.kill_signal, 0);
        EXPECT_EQ(fast.processing_ptr, s.width * s.height);
      }
    }
  }
}

// A flag raised during a pass ends the run after that pass, also when alternating.
int32_t* kill_flag_to_raise = nullptr;
int32_t calls_before_raise = 0;

bool RaisingKernel(filtersettings* f, int32_t sx, int32_t sy, int32_t sw, int32_t sh,
                   FilterSpace::Updater* updater) {
  if (--calls_before_raise == 0) *kill_flag_to_raise = 1;
  return RecordingKernel(f, sx, sy, sw, sh, updater);
}

TEST(IterationDriver, KillFlagRaisedDuringAPassEndsTheRun) {
  for (int32_t alternating : {0, 1}) {
    Recording r{{}, {}};
    recording = &r;
    std::vector<uint8_t> in(4, 0xFF), out(4, 0);
    int32_t kill = 0;
    kill_flag_to_raise = &kill;
    calls_before_raise = 2;
    filtersettings f;
    f.width = 8;
    f.height = 4;
    f.stride_in = f.stride_out = 1;
    f.data_in = in.data();
    f.data_out = out.data();
    f.kill_signal = &kill;
    f.iterations_limit = -10;
    f.alternating = alternating;
    EXPECT_TRUE(RunIterations(f, 1, &RaisingKernel));
    EXPECT_EQ(r.limits.size(), 2u) << "alternating " << alternating;
    EXPECT_EQ(kill, 0);
    recording = nullptr;
  }
}

// Counters and flag that the host did not name are never written through.
TEST(IterationDriver, MissingCountersAreNotWritten) {
  std::mt19937 rng(3);
  const Image in = RandomImage(rng, 333, 200, 42);
  std::vector<uint8_t> input = in.bytes, output(in.bytes.size());
  for (int32_t processors : {1, 4}) {
    filtersettings f;
    f.width = in.width;
    f.height = in.height;
    f.stride_in = f.stride_out = in.stride;
    f.pixelsize_in = f.pixelsize_out = 1;
    f.data_in = input.data();
    f.data_out = output.data();
    f.ncore_enabled = 1;
    f.iterations_limit = -3;
    EXPECT_TRUE(RunIterations(f, processors));
    const Outcome plain = PlainDriver(in, output, in.stride, -3, 0, false);
    EXPECT_EQ(output, plain.output);
  }
}

// Pixel sizes the engine cannot plan with: the threaded run goes on on the calling thread.
TEST(IterationDriver, RecordsTheEngineCannotPartitionRunOnOneThread) {
  std::mt19937 rng(4);
  const Image in = RandomImage(rng, 333, 200, 42);
  std::vector<uint8_t> input = in.bytes, output(in.bytes.size());
  filtersettings f;
  f.width = in.width;
  f.height = in.height;
  f.stride_in = f.stride_out = in.stride;
  f.data_in = input.data();
  f.data_out = output.data();
  f.ncore_enabled = 1;
  f.iterations_limit = 2;
  f.alternating = 1;
  EXPECT_TRUE(RunIterations(f, 4));
  EXPECT_EQ(output, PlainDriver(in, output, in.stride, 2, 1, false).output);
}

}  // namespace

namespace {

// Threads are used only when the engine's grid is a column of full-width strips.
TEST(IterationDriver, ThreadsOnlyForGridsOfFullWidthStrips) {
  const struct {
    int32_t width, height, processors;
    bool pays;
  } cases[] = {
      {1000, 200, 2, true},     // two full-width strips and one row seam
      {1000, 800, 4, false},    // one row of four full-height strips
      {8192, 8192, 15, false},  // strips side by side
      {65536, 1024, 15, true},  // wide: strips one below the other
      {99, 101, 8, false},      // too small to split
      {65536, 1024, 1, false},  // one processor
  };
  for (const auto& c : cases) {
    filtersettings f;
    f.width = c.width;
    f.height = c.height;
    f.stride_in = f.stride_out = (c.width + 7) / 8;
    f.pixelsize_in = f.pixelsize_out = 1;
    EXPECT_EQ(FilterSpace::ThreadingPays(f, c.processors), c.pays)
        << c.width << "x" << c.height << " on " << c.processors;
  }
}

}  // namespace
