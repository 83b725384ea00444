// Tests of the iteration driver: the pass sequences and stop rules with scripted row filters,
// and one differential table of the band sweeps (bands, passes together, both, 1 to 15 threads)
// against the plain per-pass driver (copy, then per pass: copy into a working copy and apply the
// per-pixel rule) on random and structured images, with the kill flag raised before and during
// runs. Output buffers carry guard bytes on both sides, which must keep their values.
#include "modules/morphology/filter/iteration_driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "modules/core/engine/run_memory.h"
#include "modules/morphology/kernels/row_filters.h"
#include "tests/modules/morphology/kernels/filter_core_reference.h"

namespace {

using FilterSpace::BandTuning;
using FilterSpace::PassFilters;
using FilterSpace::RowPass;
using FilterSpace::RunIterations;

// --- pass sequences -----------------------------------------------------------------------------

// A one-row image runs its passes one after another, so the filters are called in pass order.
// They copy the centre row and answer "changed" as scripted (missing: changed).
struct Script {
  std::string ops;           // 'E' or 'D' per call
  std::vector<int> changes;  // what the k-th call answers
};
Script* script = nullptr;

bool Scripted(char op, const RowPass& row, int32_t width) {
  const size_t k = script->ops.size();
  script->ops.push_back(op);
  std::memcpy(row.out, row.centre, static_cast<size_t>((width + 7) / 8));
  return k < script->changes.size() ? script->changes[k] != 0 : true;
}
bool ScriptedErosion(const RowPass& row, int32_t width) {
  return Scripted('E', row, width);
}
bool ScriptedDilation(const RowPass& row, int32_t width) {
  return Scripted('D', row, width);
}

struct SequenceCase {
  int32_t limit;
  int32_t alternating;
  std::vector<int> changes;
  std::string passes;
  int32_t held;               // the pass counter at the end: the passes the result holds
  int32_t longest_group = 1;  // 1: passes one by one, so that every stop shows
};

TEST(IterationDriver, PassSequencesAndStopRules) {
  const std::vector<SequenceCase> cases = {
      {-3, 0, {5, 0, 9}, "EE", 2},  // the second pass changed nothing: no third
      {3, 0, {}, "DDD", 3},
      // Alternating 1: a pair that gives back the image before it ends the run; one by one,
      // the fourth pass is the first that can be told against the image two passes before.
      {3, 1, {1, 1, 1, 0, 1, 1}, "DEDE", 4},
      {-2, 1, {}, "EDED", 4},
      {3, 2, {4, 0, 7}, "DE", 2},  // other alternating values alternate and count
      {-2, -1, {}, "EDED", 4},
      {-1, 5, {0}, "E", 1},
      {1, 0, {0}, "D", 1},
      {0, 0, {}, "", 0},
      {0, 1, {}, "", 0},
      // -2^31 cannot be negated when alternating: the run starts one iteration short of it.
      {std::numeric_limits<int32_t>::min(), 2, {0}, "E", 1},
      // Passes computed together: a stop inside a group ends the run after the group, whose
      // later passes are discarded (the image is the same, and the pass counter goes back to
      // the stop); the pair test sees the second pass.
      {-3, 0, {5, 0, 9}, "EEE", 2, 16},
      {-6, 0, {5, 5, 0}, "EEEEEE", 3, 16},
      {2, 1, {1, 0, 1, 1}, "DEDE", 2, 16},
      {-4, 1, {1, 1, 1, 0, 1, 1, 1, 1}, "EDED", 4, 16},  // first group: two pairs
      {-5, 0, {}, "EEEEE", 5, 16},
  };
  for (const SequenceCase& c : cases) {
    Script s{{}, c.changes};
    script = &s;
    std::vector<uint8_t> in(1, 0x0F), out(1, 0);
    filtersettings f;
    f.width = 8;
    f.height = 1;
    f.stride_in = f.stride_out = 1;
    f.data_in = in.data();
    f.data_out = out.data();
    f.iterations_limit = c.limit;
    f.alternating = c.alternating;
    int32_t held = -1;
    f.processing_passes = &held;
    BandTuning tuning;
    tuning.longest_group = c.longest_group;
    const bool result = RunIterations(f, 1, PassFilters{ScriptedErosion, ScriptedDilation}, tuning);
    EXPECT_EQ(s.ops, c.passes) << "limit " << c.limit << " alternating " << c.alternating
                               << " groups up to " << c.longest_group;
    EXPECT_EQ(held, c.held) << "limit " << c.limit << " alternating " << c.alternating
                            << " groups up to " << c.longest_group;
    EXPECT_EQ(result, !c.passes.empty());
    EXPECT_EQ(out, in);  // the filters copy: every image is the input
  }
  script = nullptr;
}

// --- against the plain driver -------------------------------------------------------------------

struct Image {
  int32_t width, height, stride;
  std::vector<uint8_t> bytes;
};

enum class Picture { random, blobs, white, black, dot, stripes };

// White background, black rectangles of assorted sizes, and some noise; or a structured picture
// that stops changing early.
Image MakeImage(std::mt19937& rng, int32_t width, int32_t height, int32_t stride, Picture picture) {
  Image im{width, height, stride, std::vector<uint8_t>(static_cast<size_t>(stride) * height)};
  std::uniform_int_distribution<int> byte(0, 255);
  auto put = [&](int32_t x, int32_t y, bool white) {
    uint8_t& b = im.bytes[static_cast<size_t>(y) * stride + x / 8];
    const auto bit = static_cast<uint8_t>(0x80u >> (x % 8));
    b = static_cast<uint8_t>(white ? b | bit : b & ~bit);
  };
  for (uint8_t& b : im.bytes) b = static_cast<uint8_t>(byte(rng));  // padding too
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      switch (picture) {
        case Picture::random:
          break;
        case Picture::white:
        case Picture::dot:
        case Picture::blobs:
          put(x, y, true);
          break;
        case Picture::black:
          put(x, y, false);
          break;
        case Picture::stripes:
          put(x, y, (x / 3 + y / 5) % 2 == 0);
          break;
      }
    }
  }
  if (picture == Picture::dot) put(width / 2, height / 2, false);
  if (picture == Picture::blobs) {  // large black blocks: erosions go on for many passes
    std::uniform_int_distribution<int32_t> px(0, width - 1), py(0, height - 1), size(4, 48);
    for (int k = 0; k < 1 + width * height / 1500; ++k) {
      const int32_t x0 = px(rng), y0 = py(rng), bw = size(rng), bh = size(rng);
      for (int32_t y = y0; y < std::min(height, y0 + bh); ++y) {
        for (int32_t x = x0; x < std::min(width, x0 + bw); ++x) put(x, y, false);
      }
    }
  }
  if (picture == Picture::random) {
    for (uint8_t& b : im.bytes) b = static_cast<uint8_t>(b | byte(rng) | byte(rng));
    std::uniform_int_distribution<int32_t> px(0, width - 1), py(0, height - 1), size(1, 24);
    const int blobs = 1 + width * height / 600;
    for (int k = 0; k < blobs; ++k) {
      const int32_t x0 = px(rng), y0 = py(rng), bw = size(rng), bh = size(rng);
      for (int32_t y = y0; y < std::min(height, y0 + bh); ++y) {
        for (int32_t x = x0; x < std::min(width, x0 + bw); ++x) put(x, y, k % 3 == 0);
      }
    }
  }
  return im;
}

struct Outcome {
  std::vector<uint8_t> output;
  bool result;
  int32_t processing_size, processing_ptr, kill_signal;
  int32_t processing_passes;  // the plain driver: the pass at which the image stops changing
};

// The plain driver with a single worker: rows are copied with each side's stride, then every
// pass copies the output into a working copy and applies the per-pixel rule from it. Its pass
// count is where the module's stop rules see the image stop changing: a pass that changed
// nothing, or with alternating 1 the first pair that gives back the image from before it
// (which the plain driver runs past).
Outcome PlainDriver(const Image& in, std::vector<uint8_t> output, int32_t stride_out, int32_t limit,
                    int32_t alternating) {
  const int32_t shared = std::min(in.stride, stride_out);
  for (int32_t y = 0; y < in.height; ++y) {
    std::memcpy(&output[static_cast<size_t>(y) * stride_out],
                &in.bytes[static_cast<size_t>(y) * in.stride], static_cast<size_t>(shared));
  }
  const int32_t positive_step = alternating != 0 && limit >= 0 ? 0 : -1;
  const int32_t negative_step = alternating != 0 && limit < 0 ? 0 : 1;
  bool result = false;
  int32_t passes = 0, held = 0;
  std::vector<uint8_t> before_pair;
  while (limit != 0) {
    const std::vector<uint8_t> working = output;
    if (++passes % 2 == 1) before_pair = working;
    const int64_t changed =
        reference::reference_pass(working.data(), in.width, in.height, stride_out, output.data(),
                                  stride_out, limit < 0, 0, 0, in.width, in.height);
    result = true;
    if (held == 0 && alternating == 1 && passes % 2 == 0 && output == before_pair) held = passes;
    const int64_t total = alternating == 1 ? 1 : changed;
    limit += limit > 0 ? positive_step : negative_step;
    if (alternating != 0) limit = -limit;
    if (total <= 0) break;
  }
  return {output, result, in.width * in.height, in.width * in.height, 0, held != 0 ? held : passes};
}

constexpr size_t kGuard = 64;
constexpr uint8_t kGuardByte = 0x5C;

// The filters of the module, with the kill flag raised after `raise_after` row calls (0: never)
// and, when `slow_caller` is set, a pause in every row the calling thread computes: the bands it
// runs (the bottom one first) fall behind, and the bands above them wait for theirs.
std::atomic<int32_t>* kill_to_raise = nullptr;
std::atomic<int64_t> calls_before_raise{0};
bool slow_caller = false;
std::thread::id caller;

template <bool kErosion>
bool RaisingFilter(const RowPass& row, int32_t width) {
  if (calls_before_raise.fetch_sub(1, std::memory_order_relaxed) == 1) {
    kill_to_raise->store(1, std::memory_order_relaxed);
  }
  if (slow_caller && std::this_thread::get_id() == caller) {
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
  return (kErosion ? bitmorph::ErosionRowFilter() : bitmorph::DilationRowFilter())(row, width);
}

struct Sweep {
  int32_t processors;
  BandTuning tuning;
  int64_t raise_after;  // 0: the flag stays down; -1: raised before the call
  bool slow_caller = false;
  bool planes = false;  // the module's filters, plane filters included (no flag raised)
};

Outcome SweepDriver(const Image& in, const std::vector<uint8_t>& output, int32_t stride_out,
                    int32_t limit, int32_t alternating, const Sweep& sweep) {
  std::vector<uint8_t> input = in.bytes;  // exact size, and checked unchanged below
  std::vector<uint8_t> guarded(output.size() + 2 * kGuard, kGuardByte);
  std::copy(output.begin(), output.end(), guarded.begin() + kGuard);
  std::atomic<int32_t> kill{sweep.raise_after < 0 ? 1 : 0};
  kill_to_raise = &kill;
  calls_before_raise.store(sweep.raise_after > 0 ? sweep.raise_after : 0);
  slow_caller = sweep.slow_caller;
  caller = std::this_thread::get_id();
  Outcome o{{}, false, -5, -5, 0, -5};
  filtersettings f;
  f.width = in.width;
  f.height = in.height;
  f.stride_in = in.stride;
  f.stride_out = stride_out;
  f.pixelsize_in = f.pixelsize_out = 1;
  f.data_in = input.data();
  f.data_out = guarded.data() + kGuard;
  f.processing_size = &o.processing_size;
  f.processing_ptr = &o.processing_ptr;
  f.processing_passes = &o.processing_passes;
  f.kill_signal = reinterpret_cast<int32_t*>(&kill);
  f.ncore_enabled = 1;
  f.execution_size = 0;  // a run ignores what the request held
  f.iterations_limit = limit;
  f.alternating = alternating;
  const PassFilters filters = sweep.planes ? FilterSpace::ModuleFilters()
                                           : PassFilters{RaisingFilter<true>, RaisingFilter<false>};
  o.result = RunIterations(f, sweep.processors, filters, sweep.tuning);
  o.kill_signal = kill.load();
  EXPECT_EQ(input, in.bytes) << "the input was written";
  for (size_t i = 0; i < kGuard; ++i) {
    EXPECT_EQ(guarded[i], kGuardByte) << "written before the output";
    EXPECT_EQ(guarded[guarded.size() - 1 - i], kGuardByte) << "written after the output";
  }
  o.output.assign(guarded.begin() + kGuard, guarded.end() - kGuard);
  return o;
}

// The output's bytes that hold no pixel: the last byte's padding bits, the rest of each row.
std::vector<uint8_t> NonPixelBytes(const std::vector<uint8_t>& bytes, int32_t width,
                                   int32_t stride) {
  std::vector<uint8_t> kept = bytes;
  for (size_t y = 0; y * stride < kept.size(); ++y) {
    for (int32_t x = 0; x < width; ++x) {
      kept[y * stride + x / 8] &= static_cast<uint8_t>(~(0x80u >> (x % 8)));
    }
  }
  return kept;
}

struct Shape {
  int32_t width, height;
};

TEST(IterationDriver, SweepsEqualPlainRuns) {
  const std::vector<Shape> shapes = {{1, 1},    {1, 37},    {37, 1},    {300, 2},  {9, 5},
                                     {63, 17},  {64, 40},   {65, 90},   {255, 61}, {256, 130},
                                     {257, 33}, {130, 200}, {1001, 31}, {77, 400}};
  const Picture pictures[] = {Picture::random, Picture::blobs, Picture::blobs,  Picture::white,
                              Picture::black,  Picture::dot,   Picture::stripes};
  std::mt19937 rng(20261222);
  std::uniform_int_distribution<int32_t> limit(-12, 12), alternating(0, 2), extra(0, 3),
      pick(0, 99), threads(1, 15), group(1, 16), band_rows(2, 12), width(1, 300), height(20, 170);
  // BITMORPH_SWEEP_TRIALS: fewer cases where every one is slow (scripts/test's memcheck stage).
  const char* trials_text = std::getenv("BITMORPH_SWEEP_TRIALS");
  const int trials = trials_text != nullptr ? std::atoi(trials_text) : 600;
  for (int trial = 0; trial < trials; ++trial) {
    // The listed shapes (edges of words and blocks), then shapes of any size.
    const Shape s = trial % 2 == 0 ? shapes[static_cast<size_t>(trial / 2) % shapes.size()]
                                   : Shape{width(rng), height(rng)};
    const Picture picture = pictures[static_cast<size_t>(trial / 3) % std::size(pictures)];
    const int32_t row_bytes = (s.width + 7) / 8;
    const int32_t stride_in = row_bytes + extra(rng);
    const int32_t stride_out = pick(rng) < 60 ? stride_in : row_bytes + extra(rng);
    const Image in = MakeImage(rng, s.width, s.height, stride_in, picture);
    std::vector<uint8_t> garbage(static_cast<size_t>(stride_out) * s.height);
    for (uint8_t& b : garbage) b = static_cast<uint8_t>(pick(rng));
    const int32_t l = limit(rng), a = alternating(rng);
    const Outcome plain = PlainDriver(in, garbage, stride_out, l, a);

    Sweep sweep{threads(rng), {1, band_rows(rng), group(rng)}, 0};
    if (trial % 5 == 0) sweep = {1, {}, 0};              // the plan as a run on one thread makes it
    if (trial % 5 == 1) sweep.tuning.longest_group = 1;  // bands, one pass at a time
    sweep.slow_caller = trial % 5 == 2;
    SCOPED_TRACE(::testing::Message()
                 << s.width << "x" << s.height << " picture " << static_cast<int>(picture)
                 << " strides " << stride_in << "/" << stride_out << " limit " << l
                 << " alternating " << a << " threads " << sweep.processors << " group "
                 << sweep.tuning.longest_group << " band rows " << sweep.tuning.min_band_rows);
    const Outcome fast = SweepDriver(in, garbage, stride_out, l, a, sweep);
    EXPECT_EQ(fast.output, plain.output);
    EXPECT_EQ(fast.result, plain.result);
    EXPECT_EQ(fast.processing_size, plain.processing_size);
    EXPECT_EQ(fast.processing_ptr, plain.processing_ptr);
    // Pass 2 is told against the image before it only where it is computed together with
    // pass 1; otherwise the run sees the repeated pair at pass 4.
    if (a == 1 && plain.processing_passes == 2 && fast.processing_passes != 2) {
      EXPECT_EQ(fast.processing_passes, std::min(4, 2 * std::abs(l)));
    } else {
      EXPECT_EQ(fast.processing_passes, plain.processing_passes);
    }
    EXPECT_EQ(fast.kill_signal, 0);
    if (::testing::Test::HasFailure()) return;
  }
}

// A team of one runs its groups pass by pass on images that stay in cache (with plane filters
// where it has them) and in lockstep through its rings on larger ones: each way gives the plain
// driver's image, counters and pass count, on images that any way could run (the tuning moves
// the threshold).
TEST(IterationDriver, ATeamOfOnePassByPassOrInLockstep) {
  std::mt19937 rng(424242);
  std::uniform_int_distribution<int32_t> limit(-12, 12), alternating(0, 2), group(1, 16),
      width(1, 700), height(1, 90), pick(0, 99);
  const Picture pictures[] = {Picture::random, Picture::blobs, Picture::dot, Picture::stripes};
  for (int trial = 0; trial < 240; ++trial) {
    const Shape s{width(rng), height(rng)};
    const Picture picture = pictures[static_cast<size_t>(trial) % std::size(pictures)];
    const int32_t stride = (s.width + 7) / 8 + trial % 3;
    const Image in = MakeImage(rng, s.width, s.height, stride, picture);
    std::vector<uint8_t> garbage(static_cast<size_t>(stride) * s.height);
    for (uint8_t& b : garbage) b = static_cast<uint8_t>(pick(rng));
    const int32_t l = limit(rng), a = alternating(rng);
    const Outcome plain = PlainDriver(in, garbage, stride, l, a);
    BandTuning tuning;
    tuning.longest_group = trial % 4 == 0 ? FilterSpace::kMaxGroupPasses : group(rng);
    for (const int way : {0, 1, 2}) {
      tuning.pass_by_pass_bytes = way == 0 ? 0 : int64_t{1} << 40;
      SCOPED_TRACE(::testing::Message() << s.width << "x" << s.height << " limit " << l
                                        << " alternating " << a << " group " << tuning.longest_group
                                        << (way == 0   ? " in lockstep"
                                            : way == 1 ? " pass by pass, row filters"
                                                       : " pass by pass, plane filters"));
      Sweep sweep{1, tuning, 0};
      sweep.planes = way == 2;
      const Outcome alone = SweepDriver(in, garbage, stride, l, a, sweep);
      EXPECT_EQ(alone.output, plain.output);
      EXPECT_EQ(alone.result, plain.result);
      EXPECT_EQ(alone.processing_ptr, plain.processing_ptr);
      if (a == 1 && plain.processing_passes == 2 && alone.processing_passes != 2) {
        EXPECT_EQ(alone.processing_passes, std::min(4, 2 * std::abs(l)));
      } else {
        EXPECT_EQ(alone.processing_passes, plain.processing_passes);
      }
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// What the pool's blocks held before a run makes no difference to it: every block is filled
// with one pattern, then another, before the same runs (a team of one pass by pass and in
// lockstep, teams of four, alternating 0, 1 and 2 with a working copy in the workspace).
TEST(IterationDriver, WhatTheWorkspaceHeldMakesNoDifference) {
  struct Case {
    Shape shape;
    int32_t limit, alternating, processors;
    int64_t pass_by_pass_bytes;
  };
  const Case cases[] = {
      {{768, 64}, -10, 0, 1, FilterSpace::kPassPlaneBytes},
      {{768, 64}, -10, 0, 1, 0},
      {{301, 97}, 7, 1, 1, FilterSpace::kPassPlaneBytes},
      {{301, 97}, 7, 1, 1, 0},
      {{301, 97}, -5, 2, 1, 0},
      {{1000, 40}, 4, 2, 1, FilterSpace::kPassPlaneBytes},
      {{640, 200}, -9, 0, 4, FilterSpace::kPassPlaneBytes},
      {{640, 200}, 6, 1, 4, FilterSpace::kPassPlaneBytes},
  };
  // Takes every idle block of the pool, fills it with `pattern` and gives it back.
  auto fill_pool = [](uint8_t pattern) {
    std::vector<std::unique_ptr<FilterSpace::RunMemory>> held;
    while (FilterSpace::PooledRunBytes() > 0) {
      held.push_back(std::make_unique<FilterSpace::RunMemory>(FilterSpace::kStackRunBytes + 1));
    }
    for (const auto& m : held) std::memset(m->data(), pattern, m->size());
  };
  std::mt19937 rng(99);
  for (const Case& c : cases) {
    const Image in =
        MakeImage(rng, c.shape.width, c.shape.height, (c.shape.width + 7) / 8, Picture::blobs);
    const std::vector<uint8_t> output(in.bytes.size(), 0x11);
    BandTuning tuning;
    tuning.pass_by_pass_bytes = c.pass_by_pass_bytes;
    if (c.processors > 1) tuning.bytes_per_member = 1;
    Sweep sweep{c.processors, tuning, 0};
    const Outcome plain = PlainDriver(in, output, in.stride, c.limit, c.alternating);
    for (const uint8_t pattern : {uint8_t{0x00}, uint8_t{0xFF}, uint8_t{0xA5}, uint8_t{0x5A}}) {
      sweep.planes = pattern % 2 != 0;
      SCOPED_TRACE(::testing::Message()
                   << c.shape.width << "x" << c.shape.height << " limit " << c.limit
                   << " alternating " << c.alternating << " pattern " << int{pattern});
      { const FilterSpace::RunMemory warm(64 << 10); }  // a block of the run's size class
      fill_pool(pattern);
      const Outcome o = SweepDriver(in, output, in.stride, c.limit, c.alternating, sweep);
      EXPECT_EQ(o.output, plain.output);
      EXPECT_EQ(o.result, plain.result);
      EXPECT_EQ(o.processing_ptr, plain.processing_ptr);
    }
  }
}

// The processors are asked for only where the image is large enough to share: a run that stays
// on the calling thread neither makes the system call for them nor wakes a thread.
TEST(IterationDriver, ProcessorsAreAskedForOnlyWhenThreadsCouldShare) {
  struct Case {
    Shape shape;
    int32_t limit, ncore_enabled;
    int asked;
  };
  const Case cases[] = {
      {{8, 8}, -1, 1, 0},       {{768, 64}, -10, 1, 0}, {{2048, 512}, -10, 0, 0},
      {{2048, 512}, -10, 1, 1}, {{8192, 8}, -64, 1, 0},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> in(static_cast<size_t>((c.shape.width + 7) / 8) * c.shape.height, 0xF0);
    std::vector<uint8_t> out(in.size());
    filtersettings f;
    f.width = c.shape.width;
    f.height = c.shape.height;
    f.stride_in = f.stride_out = (c.shape.width + 7) / 8;
    f.data_in = in.data();
    f.data_out = out.data();
    f.ncore_enabled = c.ncore_enabled;
    f.iterations_limit = c.limit;
    int asked = 0;
    EXPECT_TRUE(RunIterations(
        f,
        [&asked] {
          ++asked;
          return 4;
        },
        PassFilters{bitmorph::ErosionRowFilter(), bitmorph::DilationRowFilter()}));
    EXPECT_EQ(asked, c.asked) << c.shape.width << "x" << c.shape.height;
  }
}

// In place, a band rewrites rows that the band below reads first: it must wait for them. Here
// the band below reads them slowly (every row it filters from them takes a millisecond).
const uint8_t* slow_from = nullptr;
const uint8_t* slow_to = nullptr;

template <bool kErosion>
bool SlowOnSomeRows(const RowPass& row, int32_t width) {
  if (row.centre >= slow_from && row.centre < slow_to) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return (kErosion ? bitmorph::ErosionRowFilter() : bitmorph::DilationRowFilter())(row, width);
}

TEST(IterationDriver, BandsInPlaceWaitForTheBandBelow) {
  std::mt19937 rng(12);
  for (const int32_t alternating : {0, 1}) {
    const Image in = MakeImage(rng, 64, 64, 8, Picture::blobs);
    std::vector<uint8_t> input = in.bytes, output(in.bytes.size());
    // Two bands of 32 rows, groups of 2, 8 and 6 passes; the lower band's first rows.
    slow_from = output.data() + 30 * 8;
    slow_to = output.data() + 50 * 8;
    filtersettings f;
    f.width = in.width;
    f.height = in.height;
    f.stride_in = f.stride_out = in.stride;
    f.data_in = input.data();
    f.data_out = output.data();
    f.ncore_enabled = 1;
    f.iterations_limit = alternating != 0 ? -8 : -16;
    f.alternating = alternating;
    const BandTuning tuning{1, 8, 8};
    EXPECT_TRUE(
        RunIterations(f, 2, PassFilters{SlowOnSomeRows<true>, SlowOnSomeRows<false>}, tuning));
    EXPECT_EQ(output, PlainDriver(in, output, in.stride, f.iterations_limit, alternating).output)
        << "alternating " << alternating;
  }
  slow_from = slow_to = nullptr;
}

// A raised kill flag ends the run: true, counters at width x height, flag cleared, input and
// everything outside the output's pixels untouched; the pixels themselves are unspecified.
TEST(IterationDriver, CancelledRunsKeepTheContract) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int64_t> moment(1, 3000);
  for (const Shape s : std::vector<Shape>{{9, 5}, {130, 90}, {333, 200}, {1001, 64}}) {
    for (int32_t l : {-6, -1, 2, 9}) {
      for (int32_t a : {0, 1, 2}) {
        for (int64_t raise : {int64_t{-1}, moment(rng)}) {
          const int32_t stride = (s.width + 7) / 8 + 1;
          const Image in = MakeImage(rng, s.width, s.height, stride, Picture::random);
          const std::vector<uint8_t> garbage(static_cast<size_t>(stride) * s.height, 0xA5);
          const Outcome plain = PlainDriver(in, garbage, stride, l, a);
          const Sweep sweep{4, {1, 8, 8}, raise};
          SCOPED_TRACE(::testing::Message() << s.width << "x" << s.height << " limit " << l
                                            << " alternating " << a << " raised at " << raise);
          const Outcome fast = SweepDriver(in, garbage, stride, l, a, sweep);
          EXPECT_TRUE(fast.result);
          EXPECT_EQ(fast.kill_signal, 0);
          EXPECT_EQ(fast.processing_size, s.width * s.height);
          EXPECT_EQ(fast.processing_ptr, s.width * s.height);
          // The passes done when the run stopped: none when the flag was up from the start.
          const int32_t asked = (a != 0 ? 2 : 1) * std::abs(l);
          EXPECT_GE(fast.processing_passes, 0);
          EXPECT_LE(fast.processing_passes, raise < 0 ? 0 : asked);
          EXPECT_EQ(NonPixelBytes(fast.output, s.width, stride),
                    NonPixelBytes(plain.output, s.width, stride));
        }
      }
    }
  }
}

// A cancel that lands while a band announces its kept rows: every member must still see it, or
// the band above waits for rows that never come. Many members on thin bands, the flag raised at
// random moments, so that the two meet; a lost cancel hangs the run.
TEST(IterationDriver, CancelsReachEveryBandWhileBandsAnnounceTheirRows) {
  std::mt19937 rng(20261225);
  std::uniform_int_distribution<int64_t> moment(1, 4000);
  const Shape s{512, 600};
  const int32_t stride = s.width / 8;
  const Image in = MakeImage(rng, s.width, s.height, stride, Picture::random);
  const std::vector<uint8_t> garbage(static_cast<size_t>(stride) * s.height, 0);
  for (int trial = 0; trial < 300; ++trial) {
    const Sweep sweep{15, {1, 2, 16}, moment(rng)};
    const Outcome fast = SweepDriver(in, garbage, stride, -200, trial % 2, sweep);
    ASSERT_TRUE(fast.result) << "trial " << trial;
    ASSERT_EQ(fast.kill_signal, 0) << "trial " << trial;
  }
}

// Counters and flag that the host did not name are never written through.
TEST(IterationDriver, MissingCountersAreNotWritten) {
  std::mt19937 rng(3);
  const Image in = MakeImage(rng, 333, 200, 42, Picture::random);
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
    EXPECT_EQ(output, PlainDriver(in, output, in.stride, -3, 0).output);
  }
}

// The host's counter during a run, as a row filter on the calling thread sees it: it starts at
// 0, only grows within a pass, never passes width x height, and falls once per new pass.
int32_t* watched_counter = nullptr;
std::vector<int32_t>* seen_values = nullptr;

bool WatchingErosion(const RowPass& row, int32_t width) {
  seen_values->push_back(std::atomic_ref<int32_t>(*watched_counter).load());
  return bitmorph::ErosionRowFilter()(row, width);
}

TEST(IterationDriver, ProgressShowsEveryPassInOrder) {
  std::mt19937 rng(11);
  const Image in = MakeImage(rng, 64, 4096, 8, Picture::random);
  std::vector<uint8_t> input = in.bytes, output(in.bytes.size());
  int32_t size = 0, done = -1;
  std::vector<int32_t> seen;
  watched_counter = &done;
  seen_values = &seen;
  filtersettings f;
  f.width = in.width;
  f.height = in.height;
  f.stride_in = f.stride_out = in.stride;
  f.data_in = input.data();
  f.data_out = output.data();
  f.processing_size = &size;
  f.processing_ptr = &done;
  f.iterations_limit = -6;
  EXPECT_TRUE(RunIterations(f, 1, PassFilters{WatchingErosion, WatchingErosion}));
  EXPECT_EQ(done, 64 * 4096);
  int resets = 0;
  for (size_t i = 1; i < seen.size(); ++i) {
    ASSERT_LE(seen[i], 64 * 4096);
    if (seen[i] < seen[i - 1]) ++resets;
  }
  EXPECT_EQ(seen.front(), 0);
  EXPECT_EQ(resets, 5);  // six passes
  watched_counter = nullptr;
  seen_values = nullptr;
}

// The pass counter during a run on the calling thread, as a row filter sees it with the
// progress counter: the two together show every pass in order ("pass counter x pixels +
// progress" never falls) and keep up with the rows computed to within a publishing batch, also
// while many passes are computed together. The filters copy and report a change, so the run
// never stops early. A cancel leaves the passes done when the run stopped.
int32_t* watched_passes = nullptr;
std::vector<std::pair<int32_t, int32_t>>* seen_pairs = nullptr;  // passes, progress
int64_t raise_at_call = 0;                                       // 0: never
int32_t* flag_to_raise = nullptr;

bool WatchingCopy(const RowPass& row, int32_t width) {
  seen_pairs->emplace_back(std::atomic_ref<int32_t>(*watched_passes).load(),
                           std::atomic_ref<int32_t>(*watched_counter).load());
  if (static_cast<int64_t>(seen_pairs->size()) == raise_at_call) {
    std::atomic_ref<int32_t>(*flag_to_raise).store(1);
  }
  std::memcpy(row.out, row.centre, static_cast<size_t>((width + 7) / 8));
  return true;
}

TEST(IterationDriver, PassCounterKeepsUpWithThePasses) {
  constexpr int32_t kWidth = 64, kHeight = 4096, kPasses = 40;
  constexpr int64_t kPixels = int64_t{kWidth} * kHeight;
  std::mt19937 rng(13);
  const Image in = MakeImage(rng, kWidth, kHeight, 8, Picture::random);
  for (const int32_t longest_group : {1, 5, 16}) {
    for (const int64_t raise : {int64_t{0}, int64_t{kHeight} * 11 / 2}) {
      SCOPED_TRACE(::testing::Message()
                   << "groups up to " << longest_group << ", raised at call " << raise);
      std::vector<uint8_t> input = in.bytes, output(in.bytes.size());
      int32_t size = 0, done = -1, passes = -1, kill = 0;
      std::vector<std::pair<int32_t, int32_t>> seen;
      watched_counter = &done;
      watched_passes = &passes;
      seen_pairs = &seen;
      raise_at_call = raise;
      flag_to_raise = &kill;
      filtersettings f;
      f.width = kWidth;
      f.height = kHeight;
      f.stride_in = f.stride_out = in.stride;
      f.data_in = input.data();
      f.data_out = output.data();
      f.processing_size = &size;
      f.processing_ptr = &done;
      f.processing_passes = &passes;
      f.kill_signal = &kill;
      f.iterations_limit = -kPasses;
      BandTuning tuning;
      tuning.longest_group = longest_group;
      EXPECT_TRUE(RunIterations(f, 1, PassFilters{WatchingCopy, WatchingCopy}, tuning));
      int64_t shown_before = 0;
      int32_t most_passes = 0;
      for (size_t call = 0; call < seen.size(); ++call) {
        const auto [passes_seen, done_seen] = seen[call];
        ASSERT_GE(passes_seen, 0) << call;
        ASSERT_LE(done_seen, kPixels) << call;
        const int64_t shown = passes_seen * kPixels + done_seen;
        ASSERT_GE(shown, shown_before) << "went back at call " << call;
        shown_before = shown;
        most_passes = std::max(most_passes, passes_seen);
        // Rows computed before this call: `call`; rows shown: at most that, and at most a
        // quarter of a pass fewer.
        const int64_t rows_shown = shown / kWidth;
        ASSERT_LE(rows_shown, static_cast<int64_t>(call)) << call;
        ASSERT_LT(static_cast<int64_t>(call) - rows_shown, kHeight / 4) << call;
      }
      if (raise == 0) {
        EXPECT_EQ(passes, kPasses);
        EXPECT_EQ(static_cast<int64_t>(seen.size()), kPasses * kHeight);
      } else {
        EXPECT_GE(passes, most_passes);
        EXPECT_GE(passes, raise / kHeight - 1);
        EXPECT_LE(passes * kHeight, static_cast<int64_t>(seen.size()));
      }
      EXPECT_EQ(done, kPixels);
      EXPECT_EQ(kill, 0);
    }
  }
  watched_counter = watched_passes = flag_to_raise = nullptr;
  seen_pairs = nullptr;
  raise_at_call = 0;
}

// Runs that filter no pixel: an empty image holds every pass asked for (counts past 2^31 - 1
// saturate); an iteration count of 0 runs none.
TEST(IterationDriver, PassCounterOfRunsWithoutPixels) {
  struct Case {
    int32_t width, height, limit, alternating, passes;
  };
  const Case cases[] = {
      {0, 5, std::numeric_limits<int32_t>::max(), 1, std::numeric_limits<int32_t>::max()},
      {0, 5, -7, 0, 7},
      {7, 0, 3, 1, 6},
      {8, 1, 0, 1, 0},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> input(static_cast<size_t>(c.height) + 1, 0xF0), output(input.size(), 0);
    int32_t passes = -1;
    filtersettings f;
    f.width = c.width;
    f.height = c.height;
    f.stride_in = f.stride_out = 1;
    f.data_in = input.data();
    f.data_out = output.data();
    f.processing_passes = &passes;
    f.iterations_limit = c.limit;
    f.alternating = c.alternating;
    EXPECT_EQ(RunIterations(f, 4), c.limit != 0);
    EXPECT_EQ(passes, c.passes) << c.width << "x" << c.height << " limit " << c.limit;
  }
}

}  // namespace
