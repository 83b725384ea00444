// RunElementSweep: on teams of 1, 2, 3 and 8 members, random and structured images of odd sizes
// and strides give what the same passes give one after another on the whole image, with both
// stop rules; the host's counters go as for the 3 x 3 runs; a raised kill flag ends the run
// within a band on every member. The filter is a per-pixel window of configurable reach, so
// the test depends on no kernel; it also checks what the sweep promises every filter.
#include "modules/core/engine/element_sweep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "modules/core/base/band_filter.h"
#include "modules/core/engine/element_plan.h"

namespace {

using FilterSpace::BandPass;
using FilterSpace::ElementPlan;
using FilterSpace::ElementPlanRequest;
using FilterSpace::ElementSweepRequest;
using FilterSpace::ElementWorkspace;
using FilterSpace::StopRule;
using FilterSpace::SweepOutcome;

int32_t Load(const int32_t& word) {
  return std::atomic_ref<int32_t>(const_cast<int32_t&>(word)).load(std::memory_order_relaxed);
}

// One-bit rows, pixel x in bit 7 - x % 8 of byte x / 8, in a buffer of exactly stride x height
// bytes, so that ASan sees any byte read or written past it.
struct Image {
  int32_t width = 0;
  int32_t height = 0;
  int64_t stride = 0;
  std::vector<uint8_t> bytes;

  Image(int32_t w, int32_t h, int64_t extra)
      : width(w), height(h), stride((w + 7) / 8 + extra), bytes(stride * h) {}
  bool Get(int64_t x, int64_t y) const { return (bytes[y * stride + x / 8] >> (7 - x % 8)) & 1; }
  void Set(int64_t x, int64_t y, bool v) {
    uint8_t& b = bytes[y * stride + x / 8];
    const auto bit = static_cast<uint8_t>(0x80 >> (x % 8));
    b = v ? (b | bit) : (b & ~bit);
  }
};

bool SamePixels(const Image& a, const uint8_t* b, int64_t b_stride) {
  for (int64_t y = 0; y < a.height; ++y) {
    for (int64_t x = 0; x < a.width; ++x) {
      if (a.Get(x, y) != ((b[y * b_stride + x / 8] >> (7 - x % 8)) & 1)) return false;
    }
  }
  return true;
}

// The element: out(x, y) is the OR (any) or AND (all) of the source over x - left .. x + right,
// y - up .. y + down clipped to the image, inverted where `invert` (a pass that always
// changes).
struct Window {
  int32_t up = 0;
  int32_t down = 0;
  int32_t left = 0;
  int32_t right = 0;
  bool all = false;
  bool invert = false;
};

Window Reflected(Window w, bool all) {
  return Window{w.down, w.up, w.right, w.left, all, false};
}

bool WindowPixel(const Window& w, const uint8_t* source, int64_t stride, int64_t width,
                 int64_t height, int64_t x, int64_t y) {
  bool any = false;
  bool all = true;
  for (int64_t v = std::max<int64_t>(0, y - w.up); v <= std::min(height - 1, y + w.down); ++v) {
    for (int64_t u = std::max<int64_t>(0, x - w.left); u <= std::min(width - 1, x + w.right); ++u) {
      const bool bit = (source[v * stride + u / 8] >> (7 - u % 8)) & 1;
      any |= bit;
      all &= bit;
    }
  }
  return (w.all ? all : any) != w.invert;
}

// What the filter sees of the run, and what it finds wrong with the sweep.
struct Probe {
  const int32_t* progress = nullptr;
  const int32_t* passes_done = nullptr;
  const int32_t* kill = nullptr;
  size_t scratch_bytes = 0;
  std::atomic<int64_t> calls{0};
  std::atomic<int64_t> late_calls{0};  // that began with the kill flag raised
  std::atomic<int64_t> faults{0};      // aliased rows, shared scratch
  struct Seen {
    int64_t first = 0;
    int64_t end = 0;
    int32_t progress = 0;
    int32_t passes_done = 0;
  };
  std::mutex lock;
  std::vector<Seen> seen;          // in the order the calls took the lock
  std::vector<void*> members_ran;  // their scratch, one for each member that ran a band
};

struct Element {
  Window window;
  Probe* probe = nullptr;
};

bool Overlap(const uint8_t* a, int64_t a_bytes, const uint8_t* b, int64_t b_bytes) {
  return a < b + b_bytes && b < a + a_bytes;
}

// The band filter under test: scrambles its output rows first (as a kernel that works in them
// does), fills its scratch with a token of its own, computes every pixel of the band, and
// checks that neither the output rows' bytes nor the token were touched by anyone else.
bool WindowBand(const BandPass& band) {
  const auto& element = *static_cast<const Element*>(band.element);
  Probe& probe = *element.probe;
  const int64_t call = probe.calls.fetch_add(1) + 1;
  if (probe.kill != nullptr && Load(*probe.kill) != 0) probe.late_calls.fetch_add(1);
  {
    const std::lock_guard<std::mutex> hold(probe.lock);
    probe.seen.push_back({band.first, band.end,
                          probe.progress != nullptr ? Load(*probe.progress) : 0,
                          probe.passes_done != nullptr ? Load(*probe.passes_done) : 0});
    std::vector<void*>& ran = probe.members_ran;
    if (std::find(ran.begin(), ran.end(), band.scratch) == ran.end()) ran.push_back(band.scratch);
  }
  const int64_t row_bytes = (band.width + 7) / 8;
  const int64_t rows = band.end - band.first;
  const int64_t out_bytes = (rows - 1) * band.out_stride + row_bytes;
  const uint8_t* reference = band.reference;
  int64_t reference_stride = band.reference_stride;
  if (reference == nullptr) {
    reference = band.source + band.first * band.source_stride;
    reference_stride = band.source_stride;
  }
  if (Overlap(band.out, out_bytes, band.source,
              (band.height - 1) * band.source_stride + row_bytes) ||
      Overlap(band.out, out_bytes, reference, (rows - 1) * reference_stride + row_bytes)) {
    probe.faults.fetch_add(1);
    return true;
  }
  auto* scratch = static_cast<uint8_t*>(band.scratch);
  std::memset(scratch, static_cast<int>(call & 0xFF), probe.scratch_bytes);
  const auto tail = static_cast<uint8_t>(0xFF00 >> (band.width % 8));
  for (int64_t y = 0; y < rows; ++y) {
    uint8_t* out = band.out + y * band.out_stride;
    for (int64_t i = 0; i + 1 < row_bytes; ++i) out[i] ^= 0x5A;
    out[row_bytes - 1] ^= band.width % 8 != 0 ? (0x5A & tail) : 0x5A;
  }
  for (int64_t y = band.first; y < band.end; ++y) {
    uint8_t* out = band.out + (y - band.first) * band.out_stride;
    for (int64_t x = 0; x < band.width; ++x) {
      const bool v = WindowPixel(element.window, band.source, band.source_stride, band.width,
                                 band.height, x, y);
      const auto bit = static_cast<uint8_t>(0x80 >> (x % 8));
      out[x / 8] = v ? (out[x / 8] | bit) : (out[x / 8] & ~bit);
    }
  }
  for (size_t i = 0; i < probe.scratch_bytes; ++i) {
    if (scratch[i] != static_cast<uint8_t>(call & 0xFF)) {
      probe.faults.fetch_add(1);
      break;
    }
  }
  return band.compare && FilterSpace::BandRowsDiffer(band);
}

// The passes one after another on the whole image, with the stop rule: the image and its pass
// count.
struct Expected {
  Image image;
  int64_t passes = 0;
};

Image WholePass(const Image& from, const Window& w) {
  Image to(from.width, from.height, 0);
  for (int64_t y = 0; y < from.height; ++y) {
    for (int64_t x = 0; x < from.width; ++x) {
      to.Set(x, y, WindowPixel(w, from.bytes.data(), from.stride, from.width, from.height, x, y));
    }
  }
  return to;
}

Expected OneAfterAnother(const Image& input, const Window* windows, int64_t passes, StopRule stop) {
  Image source = input;
  Image before_pair = input;
  for (int64_t n = 1;; ++n) {
    Image current = WholePass(source, windows[(n - 1) % 2]);
    const bool unchanged = SamePixels(current, source.bytes.data(), source.stride);
    if (stop == StopRule::unchanged_pass && unchanged) return {current, n};
    if (stop == StopRule::repeated_pair && n % 2 == 0) {
      if (SamePixels(current, before_pair.bytes.data(), before_pair.stride)) return {current, n};
      before_pair = current;
    }
    if (n == passes) return {current, n};
    source = current;
  }
}

enum class Picture { random, sparse, blank, full };

Image MakeImage(int32_t width, int32_t height, int64_t extra, Picture picture, uint32_t seed) {
  Image image(width, height, extra);
  std::mt19937 random(seed);
  for (uint8_t& b : image.bytes) b = static_cast<uint8_t>(random());  // padding too
  std::bernoulli_distribution sparse(0.03);
  for (int64_t y = 0; y < height; ++y) {
    for (int64_t x = 0; x < width; ++x) {
      switch (picture) {
        case Picture::random:
          break;
        case Picture::sparse:
          image.Set(x, y, sparse(random));
          break;
        case Picture::blank:
          image.Set(x, y, false);
          break;
        case Picture::full:
          image.Set(x, y, true);
          break;
      }
    }
  }
  return image;
}

// Workspace memory of exactly the bytes asked for, aligned to 64.
struct AlignedBytes {
  explicit AlignedBytes(size_t n) : bytes(n), data(new (std::align_val_t{64}) std::byte[n]) {}
  ~AlignedBytes() { ::operator delete[](data, std::align_val_t{64}); }
  AlignedBytes(const AlignedBytes&) = delete;
  AlignedBytes& operator=(const AlignedBytes&) = delete;
  size_t bytes;
  std::byte* data;
};

struct Counters {
  int32_t progress = -1;
  int32_t passes_done = -1;
  int32_t kill = 0;
};

// A whole run: images, plan, workspace, counters.
struct SweepRun {
  Image input;
  Image output;
  Image working;
  Element elements[2];
  Probe probe;
  Counters counters;
  ElementPlan plan;
  SweepOutcome outcome;

  SweepRun(const Image& in, int64_t extra_out)
      : input(in),
        output(MakeImage(in.width, in.height, extra_out, Picture::random, 7)),
        working(MakeImage(in.width, in.height, extra_out, Picture::random, 8)) {}

  void Start(const Window* windows, int64_t passes, StopRule stop, int32_t members,
             int64_t band_bytes, bool counted) {
    ElementPlanRequest wanted;
    wanted.width = input.width;
    wanted.height = input.height;
    wanted.passes = passes;
    wanted.reach = std::max(windows[0].up + windows[0].down, windows[1].up + windows[1].down);
    wanted.processors = members;
    wanted.repeated_pairs = stop == StopRule::repeated_pair;
    wanted.tuning.bytes_per_member = 1;
    wanted.tuning.band_bytes = band_bytes;
    plan = FilterSpace::PlanElementBands(wanted);
    probe.scratch_bytes = 40;
    const AlignedBytes memory(ElementWorkspace::BytesFor(plan, input.width, probe.scratch_bytes));
    ElementWorkspace workspace(plan, input.width, probe.scratch_bytes, memory.data);
    ElementSweepRequest request;
    request.width = input.width;
    request.height = input.height;
    request.input = input.bytes.data();
    request.input_stride = input.stride;
    request.output = output.bytes.data();
    request.working = plan.needs_working() ? working.bytes.data() : nullptr;
    request.output_stride = output.stride;
    request.passes = passes;
    for (int i = 0; i < 2; ++i) {
      elements[i] = Element{windows[i], &probe};
      request.filters[i] = WindowBand;
      request.elements[i] = &elements[i];
    }
    request.stop = stop;
    if (counted) {
      request.progress = &counters.progress;
      request.passes_done = &counters.passes_done;
      request.kill = &counters.kill;
      probe.progress = &counters.progress;
      probe.passes_done = &counters.passes_done;
      probe.kill = &counters.kill;
    }
    outcome = FilterSpace::RunElementSweep(request, plan, workspace);
  }

  int64_t Stride(const uint8_t* image) const {
    return image == input.bytes.data() ? input.stride : output.stride;
  }
};

// The bits and bytes of `after` that are not pixels are those of `before`.
bool SameNonPixels(const Image& before, const Image& after) {
  const int64_t row_bytes = (before.width + 7) / 8;
  const auto pixels =
      static_cast<uint8_t>(before.width % 8 != 0 ? 0xFF00 >> (before.width % 8) : 0xFF);
  for (int64_t y = 0; y < before.height; ++y) {
    for (int64_t i = row_bytes - 1; i < before.stride; ++i) {
      const uint8_t mask = i == row_bytes - 1 ? static_cast<uint8_t>(~pixels) : 0xFF;
      if ((before.bytes[y * before.stride + i] ^ after.bytes[y * after.stride + i]) & mask) {
        return false;
      }
    }
  }
  return true;
}

struct Case {
  const char* name;
  int32_t width;
  int32_t height;
  int64_t extra_in;  // stride bytes past the row's
  int64_t extra_out;
  Window first;
  Window second;  // the odd passes' window where `alternate`
  bool alternate;
  StopRule stop;
  Picture picture;
  int64_t band_bytes;  // the plan's knob: small ones give many bands
  bool counted;        // the host counters are given
};

constexpr Window kBrick{2, 1, 3, 2, false, false};
constexpr Window kTall{6, 5, 1, 0, true, false};
constexpr Window kTallAny{4, 7, 2, 2, false, false};
constexpr Window kAllSquare{1, 1, 1, 1, true, false};
// Inverted windows change a random image at every pass.
constexpr Window kBrickNot{2, 1, 3, 2, false, true};
constexpr Window kTallNot{6, 5, 1, 0, true, true};
constexpr Window kFlatNot{0, 0, 7, 9, false, true};

const Case kCases[] = {
    {"brick_random", 61, 97, 0, 3, kBrickNot, kBrickNot, false, StopRule::unchanged_pass,
     Picture::random, 1, true},
    {"tall_random_wide_band", 130, 40, 5, 1, kTallNot, kTallNot, false, StopRule::unchanged_pass,
     Picture::random, 64, true},
    {"flat_no_vertical_reach", 9, 53, 1, 0, kFlatNot, kFlatNot, false, StopRule::unchanged_pass,
     Picture::random, 1, false},
    {"one_pixel_column", 1, 37, 0, 2, kTallNot, kTallNot, false, StopRule::unchanged_pass,
     Picture::random, 1, true},
    {"one_row", 77, 1, 2, 0, kBrickNot, kBrickNot, false, StopRule::unchanged_pass, Picture::random,
     1, true},
    {"fixed_point_sparse", 45, 31, 0, 1, kTallAny, kTallAny, false, StopRule::unchanged_pass,
     Picture::sparse, 1, true},
    {"fixed_point_blank", 23, 19, 1, 1, kBrick, kBrick, false, StopRule::unchanged_pass,
     Picture::blank, 1, true},
    {"alternating_random", 67, 59, 0, 2, kBrickNot, kTallNot, true, StopRule::unchanged_pass,
     Picture::random, 1, true},
    {"opening_repeats", 71, 83, 3, 0, Window{2, 1, 1, 3, true, false},
     Reflected(Window{2, 1, 1, 3, true, false}, false), true, StopRule::repeated_pair,
     Picture::random, 1, true},
    {"closing_repeats", 33, 61, 0, 4, kTallAny, Reflected(kTallAny, true), true,
     StopRule::repeated_pair, Picture::sparse, 1, true},
    {"pair_unchanged_first", 29, 27, 2, 0, kAllSquare, Reflected(kAllSquare, false), true,
     StopRule::repeated_pair, Picture::full, 1, true},
    {"pairs_that_differ", 50, 44, 1, 1, kBrickNot, kTall, true, StopRule::repeated_pair,
     Picture::random, 1, false},
};

constexpr int32_t kTeams[] = {1, 2, 3, 8};

TEST(ElementSweep, MatchesThePassesOneAfterAnother) {
  size_t most_ran = 0;  // members that ran bands of one run, at most
  for (const Case& c : kCases) {
    const Image input = MakeImage(c.width, c.height, c.extra_in, c.picture, c.width * 131 + 5);
    const Window windows[2] = {c.first, c.alternate ? c.second : c.first};
    for (int64_t passes = 1; passes <= 7; ++passes) {
      const Expected expected = OneAfterAnother(input, windows, passes, c.stop);
      for (const int32_t members : kTeams) {
        SCOPED_TRACE(std::string(c.name) + ", passes " + std::to_string(passes) + ", team " +
                     std::to_string(members));
        SweepRun run(input, c.extra_out);
        run.Start(windows, passes, c.stop, members, c.band_bytes, c.counted);
        const SweepOutcome& got = run.outcome;
        ASSERT_FALSE(got.cancelled);
        EXPECT_EQ(got.passes, expected.passes);
        ASSERT_NE(got.image, nullptr);
        EXPECT_TRUE(SamePixels(expected.image, got.image, run.Stride(got.image)));
        EXPECT_EQ(run.probe.faults.load(), 0);
        EXPECT_LE(run.probe.members_ran.size(), static_cast<size_t>(run.plan.members));
        most_ran = std::max(most_ran, run.probe.members_ran.size());
        EXPECT_EQ(run.input.bytes, input.bytes);
        EXPECT_TRUE(SameNonPixels(MakeImage(c.width, c.height, c.extra_out, Picture::random, 7),
                                  run.output));
        EXPECT_TRUE(SameNonPixels(MakeImage(c.width, c.height, c.extra_out, Picture::random, 8),
                                  run.working));
        if (passes == 7 && c.band_bytes == 1 && c.height >= 8 * 12) {
          EXPECT_EQ(run.plan.members, members) << "the team is not the one asked for";
        }
        if (c.counted) {
          EXPECT_EQ(run.counters.progress, c.width * c.height);
          EXPECT_EQ(run.counters.passes_done, got.passes);
        }
      }
    }
  }
  EXPECT_GT(most_ran, 1u) << "no run had more than one member";
}

// Every band of pass n sees n - 1 passes done and the progress of the bands of pass n before
// it, never more than what the rows outside it make; in a team of one exactly the rows above.
TEST(ElementSweep, ProgressGoesPassByPass) {
  // Inverted windows: every pass changes the image.
  const Window windows[2] = {Window{2, 1, 3, 2, false, true}, Window{4, 7, 2, 2, true, true}};
  for (const int32_t members : kTeams) {
    SCOPED_TRACE("team " + std::to_string(members));
    const Image input = MakeImage(83, 211, 1, Picture::random, 3);
    SweepRun run(input, 0);
    run.Start(windows, 6, StopRule::unchanged_pass, members, 1, true);
    ASSERT_EQ(run.outcome.passes, 6);
    const int64_t width = input.width;
    const std::vector<Probe::Seen>& seen = run.probe.seen;
    ASSERT_EQ(seen.size(), static_cast<size_t>(6 * run.plan.bands));
    ASSERT_GT(run.plan.bands, 8);
    int32_t pass_seen = 0;
    int32_t progress_seen = 0;
    std::vector<int64_t> bands_of(7, 0);
    for (const Probe::Seen& s : seen) {
      ASSERT_GE(s.passes_done, pass_seen);
      if (s.passes_done != pass_seen) progress_seen = 0;
      pass_seen = s.passes_done;
      ++bands_of[s.passes_done];
      EXPECT_GE(s.progress, progress_seen);
      progress_seen = s.progress;
      EXPECT_LE(s.progress + (s.end - s.first) * width, width * input.height);
      if (run.plan.members == 1) {
        EXPECT_EQ(s.progress, s.first * width);
      }
    }
    for (int32_t k = 0; k < 6; ++k) EXPECT_EQ(bands_of[k], run.plan.bands) << "pass " << k + 1;
  }
}

// A kill flag raised once the run shows progress ends it within a band per member (each reads
// the flag once per 32 KiB of rows at most); no member runs a band after the call returns. A
// flag raised before the run ends it before its first band.
TEST(ElementSweep, KillFlagEndsTheRun) {
  const Window windows[2] = {Window{1, 1, 1, 1, false, true}, Window{1, 1, 1, 1, false, true}};
  constexpr int64_t kPasses = 1000000;
  for (const bool raised_before : {false, true}) {
    for (const int32_t members : kTeams) {
      SCOPED_TRACE("team " + std::to_string(members) + (raised_before ? ", raised before" : ""));
      const Image input = MakeImage(97, 160, 0, Picture::random, 11);
      SweepRun run(input, 1);
      if (raised_before) run.counters.kill = 1;
      std::atomic<bool> ended{false};
      std::thread host([&] {
        while (!ended.load() && Load(run.counters.passes_done) < 3) std::this_thread::yield();
        std::atomic_ref<int32_t>(run.counters.kill).store(1);
      });
      run.Start(windows, kPasses, StopRule::unchanged_pass, members, 1, true);
      ended.store(true);
      host.join();
      const int64_t calls = run.probe.calls.load();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      EXPECT_EQ(run.probe.calls.load(), calls);
      EXPECT_TRUE(run.outcome.cancelled);
      EXPECT_LT(run.outcome.passes, kPasses);
      EXPECT_EQ(run.counters.passes_done, run.outcome.passes);
      EXPECT_EQ(run.counters.kill, 1);
      if (raised_before) {
        EXPECT_EQ(calls, 0);
        EXPECT_EQ(run.outcome.passes, 0);
      } else {
        const int64_t band_bytes = run.plan.band_rows * ((input.width + 7) / 8);
        const int64_t per_member = (32 << 10) / band_bytes + 2;
        EXPECT_LE(run.probe.late_calls.load(), run.plan.members * per_member);
        EXPECT_GE(run.outcome.passes, 3);
      }
    }
  }
}

struct PlanCase {
  const char* name;
  int32_t width;
  int32_t height;
  int64_t reach;
  int32_t processors;
  int64_t bytes_per_member;
  int32_t members;  // expected
  int64_t band_rows;
};

// Band heights: a cache's worth of rows, at least the reach, several per member while they stay
// as high as the reach, one per member for a reach above a member's share; small images alone.
TEST(ElementPlan, BandsFollowTheReachAndTheTeam) {
  const PlanCase cases[] = {
      {"small_image_alone", 64, 64, 2, 8, int64_t{128} << 10, 1, 64},
      {"cache_rows_alone", 8192, 10000, 2, 1, int64_t{128} << 10, 1, 128},
      {"reach_over_cache_rows", 8192, 10000, 300, 1, int64_t{128} << 10, 1, 300},
      {"several_per_member", 8192, 10000, 2, 8, int64_t{128} << 10, 8, 128},
      {"cut_for_the_team", 8192, 2000, 2, 8, int64_t{128} << 10, 8, 63},
      {"reach_keeps_bands_high", 8192, 2000, 100, 8, int64_t{128} << 10, 8, 100},
      {"reach_above_a_share", 8192, 2000, 900, 8, int64_t{128} << 10, 8, 250},
      {"no_more_members_than_rows", 8192, 3, 0, 8, 1, 3, 1},
  };
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.name);
    ElementPlanRequest request;
    request.width = c.width;
    request.height = c.height;
    request.passes = 4;
    request.reach = c.reach;
    request.processors = c.processors;
    request.tuning.bytes_per_member = c.bytes_per_member;
    const ElementPlan plan = FilterSpace::PlanElementBands(request);
    EXPECT_EQ(plan.members, c.members);
    EXPECT_EQ(plan.band_rows, c.band_rows);
    EXPECT_EQ(plan.bands, (c.height + plan.band_rows - 1) / plan.band_rows);
  }
}

}  // namespace
