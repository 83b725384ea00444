// RunSweep and its workspace (band_sweep.h).
//
// Notes
//  1. Member m claims claim c = 0, 1, 2, ... in turn: group c / bands, band bands - 1 - c % bands
//     (bottom band first). A member holds one claim at a time and waits for the group to open
//     before it runs the band.
//  2. Where a level's rows live: level 0 in the group's source, level L in its destination; in
//     between, the first two rows of a band's range in the band's kept rows (the band above
//     reads them) and the others in the member's ring, slot row mod 4. With the levels in
//     lockstep, level g has computed at most row r + 2 when level g + 2 computes row r, so the
//     ring still holds every row a later level or a pair test reads; RingSlotFree holds a level
//     back where the lockstep breaks (a level that waits).
//  3. `kept[b]` counts the leading levels whose kept rows band b has written; the band above
//     reads a level's kept rows only after seeing the count reach it (release / acquire).
//     kCancelled in it wakes a waiter when the run is cancelled; the count only grows by adds
//     while a group runs, so a band that announces rows never clears a cancel.
//  4. Waits (a group to open, kept rows of the band below) go through AwaitReady
//     (modules/core/threads/waiting.h); whoever changes a counter that someone may sleep on
//     notifies it.
//  5. Cancel: the member that sees the kill flag marks the run finished and cancelled and wakes
//     every waiter; all members then stop at their next row or wait.
//  6. The workspace's memory: the Shared counters, a Counter per band, a change flag per level,
//     then the rings and the kept rows (none for a team of one, note 7), or two planes for a
//     plan that goes pass by pass (band_sweep.h, note 8), each part starting on a line of 64
//     bytes. The counters and flags are made anew for every run; ring, kept and plane rows are
//     written before they are read (a row filter keeps the padding bits of the rows it writes,
//     which no pixel reads).
//  7. A team of one (a small image, or threads off) has one band, the whole image, which nobody
//     waits for and which waits for nobody: RunAlone runs its groups on the calling thread on
//     the fixed schedule that the lockstep of note 1 comes to, without RunTeam, claims or
//     waits. The rows it computes, their order within a level, the progress it publishes and
//     the group ends are those of a BandRun of the same band.
#include "modules/core/engine/band_sweep.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <new>
#include <thread>
#include <type_traits>

#include "modules/core/engine/host_counters.h"
#include "modules/core/engine/team.h"
#include "modules/core/threads/waiting.h"

namespace FilterSpace {

namespace {

constexpr int32_t kCancelled = 1 << 30;
// The host's kill flag is read after every row, but at most once per so many bytes of rows: a
// host may keep it next to its progress counter, and a line that one member writes and all the
// others read on every row stalls them all.
constexpr int64_t kKillCheckBytes = 32 << 10;
// Progress is published every so many pixels of work, and about this many times per group.
constexpr int64_t kPublishPixels = 1 << 16;
constexpr int64_t kPublishesPerGroup = 512;

}  // namespace

// A counter on a cache line of its own, so that writing it stalls no reader of anything else.
struct alignas(64) Counter {
  std::atomic<int32_t> value{0};
};

struct SweepWorkspace::Shared {
  Shared(Counter* kept_counters, std::atomic<int32_t>* changed_levels)
      : kept(kept_counters), changed(changed_levels) {}

  // Read by every member, written before the run.
  const SweepRequest* request = nullptr;
  const BandPlan* plan = nullptr;
  SweepWorkspace* workspace = nullptr;
  int64_t batch_rows = 1;
  Counter* kept;                  // per band, note 3
  std::atomic<int32_t>* changed;  // per level of the open group

  alignas(64) std::atomic<int64_t> claims{0};
  alignas(64) std::atomic<int64_t> bands_done{0};
  alignas(64) std::atomic<int64_t> opened{0};  // the highest group that has opened
  std::atomic<int32_t> gate{0};                // changes whenever opened or finished does
  std::atomic<bool> finished{false};
  std::atomic<bool> cancelled{false};
  alignas(64) std::atomic<int64_t> rows_done{0};  // row-levels of the open group
  std::atomic<bool> progress_busy{false};
  int64_t shown_level = 0;  // guarded by progress_busy
  int64_t shown_pixels = 0;
  int64_t open_first_pass = 1;  // of the open group; written by EndGroup before it opens one

  // Written by the member that ends a group, read after the team has ended.
  alignas(64) int64_t passes_done = 0;
  const uint8_t* image = nullptr;
};

namespace {

// Where the parts of a workspace lie in its memory, in bytes from its start (note 6).
struct WorkspaceLayout {
  int64_t levels = 0;
  int64_t stride = 0;
  int64_t plane_stride = 0;
  size_t counters = 0;  // the bands' Counters
  size_t changed = 0;   // the levels' change flags
  size_t rings = 0;
  size_t kept = 0;
  size_t planes = 0;
  size_t bytes = 0;
};

constexpr size_t RoundUp64(size_t n) {
  return (n + 63) / 64 * 64;
}

WorkspaceLayout LayoutOf(const BandPlan& plan, int32_t width, int32_t height) {
  WorkspaceLayout l;
  l.levels = plan.longest - 1;
  const int64_t row_bytes = (int64_t{width} + 7) / 8;
  l.stride = std::max<int64_t>(plan.ring_stride, row_bytes);
  l.plane_stride = (row_bytes + 31) / 32 * 32;
  l.counters = RoundUp64(sizeof(SweepWorkspace::Shared));
  l.changed = l.counters + sizeof(Counter) * static_cast<size_t>(plan.bands);
  const auto flags = static_cast<size_t>(std::max(plan.first_group, plan.group)) + 1;
  l.rings = l.changed + RoundUp64(sizeof(std::atomic<int32_t>) * flags);
  // Rings for a team in lockstep, kept rows for one of several bands, planes pass by pass.
  const int64_t ring_rows = plan.pass_by_pass ? 0 : plan.members * l.levels * 4;
  const int64_t kept_rows = plan.members > 1 ? plan.bands * l.levels * 2 : 0;
  const int64_t planes = plan.pass_by_pass ? std::min<int64_t>(l.levels, 2) : 0;
  l.kept = l.rings + static_cast<size_t>(ring_rows * l.stride);
  l.planes = l.kept + static_cast<size_t>(kept_rows * l.stride);
  l.bytes = l.planes + RoundUp64(static_cast<size_t>(planes * l.plane_stride * height));
  return l;
}

}  // namespace

size_t SweepWorkspace::BytesFor(const BandPlan& plan, int32_t width, int32_t height) {
  return LayoutOf(plan, width, height).bytes;
}

SweepWorkspace::SweepWorkspace(const BandPlan& plan, int32_t width, int32_t height,
                               std::byte* memory) {
  const WorkspaceLayout l = LayoutOf(plan, width, height);
  levels_ = l.levels;
  stride_ = l.stride;
  plane_stride_ = l.plane_stride;
  height_ = height;
  planes_ = reinterpret_cast<uint8_t*>(memory + l.planes);
  auto* kept = reinterpret_cast<Counter*>(memory + l.counters);
  for (int32_t b = 0; b < plan.bands; ++b) new (kept + b) Counter();
  auto* changed = reinterpret_cast<std::atomic<int32_t>*>(memory + l.changed);
  for (int32_t level = 0; level <= std::max(plan.first_group, plan.group); ++level) {
    new (changed + level) std::atomic<int32_t>(0);
  }
  shared_ = new (memory) Shared(kept, changed);
  rings_ = reinterpret_cast<uint8_t*>(memory + l.rings);
  kept_ = reinterpret_cast<uint8_t*>(memory + l.kept);
}

SweepWorkspace::~SweepWorkspace() {
  static_assert(std::is_trivially_destructible_v<Shared> &&
                    std::is_trivially_destructible_v<Counter> &&
                    std::is_trivially_destructible_v<std::atomic<int32_t>>,
                "the workspace's memory is given back without destroying what lies in it");
}

uint8_t* SweepWorkspace::ring_row(int32_t member, int32_t level, int64_t slot) {
  return rings_ + ((member * levels_ + (level - 1)) * 4 + slot) * stride_;
}

uint8_t* SweepWorkspace::kept_row(int32_t band, int32_t level, int64_t index) {
  return kept_ + ((band * levels_ + (level - 1)) * 2 + index) * stride_;
}

namespace {

using Shared = SweepWorkspace::Shared;

struct Group {
  int64_t index = 0;
  int64_t first_pass = 1;  // 1-based number of the pass at level 1
  int32_t levels = 1;
  const uint8_t* source = nullptr;
  int64_t source_stride = 0;
  uint8_t* dest = nullptr;
  int64_t dest_stride = 0;
};

// Group k of the plan. In place, every group writes the output; otherwise destinations
// alternate between output and working so that the last group of a run that is not stopped
// early writes the output.
Group GroupAt(const Shared& s, int64_t k) {
  const SweepRequest& r = *s.request;
  const BandPlan& p = *s.plan;
  Group g;
  g.index = k;
  g.first_pass = k == 0 ? 1 : p.first_group + (k - 1) * p.group + 1;
  g.levels = static_cast<int32_t>(k == 0 ? p.first_group
                                         : std::min<int64_t>(p.group, r.passes - g.first_pass + 1));
  auto dest_of = [&](int64_t i) {
    return p.in_place || (p.groups - 1 - i) % 2 == 0 ? r.output : r.working;
  };
  g.dest = dest_of(k);
  g.dest_stride = r.output_stride;
  if (k == 0) {
    g.source = r.input;
    g.source_stride = r.input_stride;
  } else {
    g.source = dest_of(k - 1);
    g.source_stride = r.output_stride;
  }
  return g;
}

// Whether the stop rule looks at pass n, the level-th of its group.
bool PassIsTested(StopRule rule, int64_t n, int32_t level) {
  if (rule == StopRule::unchanged_pass) return true;
  // A pair ends with an even pass; a single-pass group's destination holds pass n - 2 from the
  // third pass on.
  return n % 2 == 0 && (level >= 2 || n >= 3);
}

void WakeAll(Shared& s) {
  s.gate.fetch_add(1, std::memory_order_release);
  s.gate.notify_all();
}

void Cancel(Shared& s) {
  if (s.cancelled.exchange(true, std::memory_order_relaxed)) return;
  s.finished.store(true, std::memory_order_release);
  for (int32_t b = 0; b < s.plan->bands; ++b) {
    s.kept[b].value.fetch_or(kCancelled, std::memory_order_release);
    s.kept[b].value.notify_all();
  }
  WakeAll(s);
}

bool RunCancelled(const Shared& s) {
  return s.cancelled.load(std::memory_order_relaxed);
}

bool KillRaised(const Shared& s) {
  return s.request->kill != nullptr && LoadHost(s.request->kill) != 0;
}

// Shows `rows_done` row-levels of the open group in the host counters, pass after pass (note 5
// of band_sweep.h). Skipped while another member publishes.
void Publish(Shared& s, int64_t rows_done) {
  int32_t* counter = s.request->progress;
  int32_t* passes = s.request->passes_done;
  if (counter == nullptr && passes == nullptr) return;
  if (s.progress_busy.exchange(true, std::memory_order_acquire)) return;
  const int64_t height = s.request->height;
  const int64_t whole = int64_t{s.request->width} * height;
  const int64_t level = rows_done / height;
  const int64_t pixels = rows_done % height * s.request->width;
  for (; s.shown_level < level; ++s.shown_level) {
    StoreHost(counter, static_cast<int32_t>(whole));
    StorePasses(passes, s.open_first_pass + s.shown_level);
    StoreHost(counter, 0);
    s.shown_pixels = 0;
  }
  if (pixels > s.shown_pixels) {
    StoreHost(counter, static_cast<int32_t>(pixels));
    s.shown_pixels = pixels;
  }
  s.progress_busy.store(false, std::memory_order_release);
}

// Ends group g: decides whether the run goes on, then opens the next group or finishes.
void EndGroup(Shared& s, const Group& g) {
  const SweepRequest& r = *s.request;
  int64_t stop_after = 0;
  for (int32_t level = 1; level <= g.levels; ++level) {
    const int64_t n = g.first_pass + level - 1;
    if (PassIsTested(r.stop, n, level) && s.changed[level].load(std::memory_order_relaxed) == 0) {
      stop_after = n;
      break;
    }
  }
  s.passes_done = stop_after != 0 ? stop_after : g.first_pass + g.levels - 1;
  s.image = g.dest;
  StoreHost(r.progress, static_cast<int32_t>(int64_t{r.width} * r.height));
  StorePasses(r.passes_done, s.passes_done);
  if (stop_after != 0 || g.index + 1 >= s.plan->groups) {
    s.finished.store(true, std::memory_order_release);
    WakeAll(s);
    return;
  }
  for (int32_t b = 0; b < s.plan->bands; ++b) s.kept[b].value.store(0, std::memory_order_relaxed);
  for (int32_t level = 0; level <= std::max(s.plan->first_group, s.plan->group); ++level) {
    s.changed[level].store(0, std::memory_order_relaxed);
  }
  s.rows_done.store(0, std::memory_order_relaxed);
  s.shown_level = 0;
  s.shown_pixels = 0;
  s.open_first_pass = g.first_pass + g.levels;
  StoreHost(r.progress, 0);
  s.opened.store(g.index + 1, std::memory_order_release);
  WakeAll(s);
}

// One band of one group, run by one member. Returns false when the run was cancelled.
class BandRun {
 public:
  BandRun(Shared& s, const Group& g, int32_t band, int32_t member)
      : s_(s), r_(*s.request), g_(g), last_(g.levels) {
    const int64_t height = r_.height;
    const int32_t bands = s.plan->bands;
    const bool first_band = band == 0;
    const bool last_band = band == bands - 1;
    y1_ = height * (band + 1) / bands;
    const int64_t y0 = height * band / bands;
    in_place_ = g.source == g.dest && !last_band;
    pair_test_ = r_.stop == StopRule::repeated_pair;
    SweepWorkspace& w = *s.workspace;
    for (int32_t level = 1; level <= last_; ++level) {
      lo_[level] = first_band ? 0 : std::min<int64_t>(y0 + level - 1, height);
      hi_[level] = last_band ? height : std::min<int64_t>(y1_ + level - 1, height);
      const int64_t n = g.first_pass + level - 1;
      filter_[level] = r_.filters[(n - 1) % 2];
      tested_[level] = pair_test_ && PassIsTested(r_.stop, n, level);
      if (level < last_) {
        ring_[level] = w.ring_row(member, level, 0);
        kept_[level] = w.kept_row(band, level, 0);
        below_[level] = last_band ? nullptr : w.kept_row(band + 1, level, 0);
      }
    }
    lo_[last_ + 1] = hi_[last_ + 1] = 0;
    lo_[last_ + 2] = hi_[last_ + 2] = 0;
    stride_ = w.stride();
    own_kept_ = &s.kept[band].value;
    below_kept_ = last_band ? nullptr : &s.kept[band + 1].value;
  }

  bool Run() {
    int64_t next[kMaxGroupPasses + 3];
    int64_t pending = 0;
    for (int32_t level = 1; level <= last_; ++level) {
      next[level] = lo_[level];
      pending += hi_[level] - lo_[level];
    }
    next[last_ + 1] = next[last_ + 2] = 0;  // levels above the last: done (lo = hi = 0)
    bool changed[kMaxGroupPasses + 1] = {};
    int32_t kept_levels = 0;  // leading levels whose kept rows are written
    PublishKept(next, kept_levels);
    int64_t unpublished = 0;
    const int64_t row_bytes = (int64_t{r_.width} + 7) / 8;
    int64_t unchecked_bytes = kKillCheckBytes;  // the first row looks at the flag
    while (pending > 0) {
      // One look at the band below per round: if nothing is ready, the wait below is for a
      // change from exactly what this round saw.
      const int32_t below = BelowKept();
      if ((below & kCancelled) != 0) return false;
      bool progressed = false;
      for (int32_t level = 1; level <= last_; ++level) {
        const int64_t row = next[level];
        if (row >= hi_[level] || !Ready(level, row, next, below)) continue;
        changed[level] |= Compute(level, row);
        next[level] = row + 1;
        --pending;
        progressed = true;
        if (++unpublished >= s_.batch_rows) {
          Publish(s_, s_.rows_done.fetch_add(unpublished, std::memory_order_relaxed) + unpublished);
          unpublished = 0;
        }
        unchecked_bytes += row_bytes;
        if (unchecked_bytes >= kKillCheckBytes) {
          unchecked_bytes = 0;
          if (RunCancelled(s_)) return false;
          if (KillRaised(s_)) {
            Cancel(s_);
            return false;
          }
        }
      }
      PublishKept(next, kept_levels);
      if (!progressed && !AwaitBelow(below)) return false;
    }
    if (unpublished > 0) {
      Publish(s_, s_.rows_done.fetch_add(unpublished, std::memory_order_relaxed) + unpublished);
    }
    for (int32_t level = 1; level <= last_; ++level) {
      if (changed[level]) s_.changed[level].store(1, std::memory_order_relaxed);
    }
    return true;
  }

 private:
  // Row `row` of level 0 .. last_ - 1, wherever it lives (note 2).
  const uint8_t* RowAt(int32_t level, int64_t row) const {
    if (level == 0) return g_.source + row * g_.source_stride;
    if (row >= hi_[level]) return below_[level] + (row - hi_[level]) * stride_;
    const int64_t index = row - lo_[level];
    if (index < 2) return kept_[level] + index * stride_;
    return ring_[level] + (row & 3) * stride_;
  }

  uint8_t* StoreAt(int32_t level, int64_t row) const {
    if (level == last_) return g_.dest + row * g_.dest_stride;
    return const_cast<uint8_t*>(RowAt(level, row));
  }

  // Whether the ring slot that `row` of `level` goes into no longer holds a row that a level
  // above still reads: level + 1 reads from its next row - 1 on, a pair test of level + 2 its
  // next row. In lockstep this always holds; it keeps the levels below from running on while
  // the last level waits for the band below (in place) or a neighbour's kept rows.
  bool RingSlotFree(int32_t level, int64_t row, const int64_t* next) const {
    const int64_t evicted = row - 4;
    if (level == last_ || evicted - lo_[level] < 2) return true;  // no ring row to reuse
    if (next[level + 1] < hi_[level + 1] && next[level + 1] - 1 <= evicted) return false;
    return !pair_test_ || next[level + 2] >= hi_[level + 2] || next[level + 2] > evicted;
  }

  // The kept-level count of the band below (none below the last band).
  int32_t BelowKept() const {
    return below_kept_ != nullptr ? below_kept_->load(std::memory_order_acquire) : 0;
  }

  // Whether level `level` of `row` has every row it reads; `below_kept` is the band below's
  // kept-level count.
  bool Ready(int32_t level, int64_t row, const int64_t* next, int32_t below_kept) const {
    // In place, the rows the band below reads wait until it has read them (band_sweep.h, 7).
    if (level == last_ && in_place_ && row >= y1_ - 1 && below_kept < last_ - 1) return false;
    if (!RingSlotFree(level, row, next)) return false;
    if (level == 1) return true;
    const int64_t lowest = std::min<int64_t>(row + 1, r_.height - 1);
    const int64_t hi = hi_[level - 1];
    if (next[level - 1] < std::min<int64_t>(lowest + 1, hi)) return false;
    return lowest < hi || below_kept >= level - 1;
  }

  // Computes one row; returns whether it differs from what the stop rule tells it against.
  bool Compute(int32_t level, int64_t row) const {
    const int64_t height = r_.height;
    RowPass pass;
    pass.above = RowAt(level - 1, row > 0 ? row - 1 : 0);
    pass.centre = RowAt(level - 1, row);
    pass.below = RowAt(level - 1, row + 1 < height ? row + 1 : height - 1);
    pass.out = StoreAt(level, row);
    if (tested_[level]) pass.reference = level >= 2 ? RowAt(level - 2, row) : pass.out;
    return filter_[level](pass, r_.width);
  }

  // Announces the levels whose kept rows are complete to the band above.
  void PublishKept(const int64_t* next, int32_t& kept_levels) const {
    const int32_t before = kept_levels;
    while (kept_levels < last_ - 1) {
      const int32_t level = kept_levels + 1;
      if (next[level] < std::min<int64_t>(lo_[level] + 2, hi_[level])) break;
      kept_levels = level;
    }
    if (kept_levels != before) {
      // An add, not a store: a cancel may have set kCancelled in the count meanwhile, and the
      // band above must still see it.
      own_kept_->fetch_add(kept_levels - before, std::memory_order_release);
      own_kept_->notify_all();
    }
  }

  // Waits until the band below's kept-level count differs from `seen`. False when the run was
  // cancelled.
  bool AwaitBelow(int32_t seen) const {
    std::atomic<int32_t>& kept = *below_kept_;
    AwaitReady(kept,
               [&] { return kept.load(std::memory_order_acquire) != seen || RunCancelled(s_); });
    return (kept.load(std::memory_order_acquire) & kCancelled) == 0 && !RunCancelled(s_);
  }

  Shared& s_;
  const SweepRequest& r_;
  const Group& g_;
  const int32_t last_;
  int64_t y1_ = 0;
  int64_t stride_ = 0;
  bool in_place_ = false;
  bool pair_test_ = false;
  std::atomic<int32_t>* own_kept_ = nullptr;
  std::atomic<int32_t>* below_kept_ = nullptr;  // null for the last band
  // Per level (1 .. last_; lo_ and hi_ up to last_ + 2, the levels above being empty).
  int64_t lo_[kMaxGroupPasses + 3] = {};
  int64_t hi_[kMaxGroupPasses + 3] = {};
  RowFilter filter_[kMaxGroupPasses + 1] = {};
  bool tested_[kMaxGroupPasses + 1] = {};
  uint8_t* ring_[kMaxGroupPasses + 1] = {};   // slot 0 of the member's ring
  uint8_t* kept_[kMaxGroupPasses + 1] = {};   // this band's kept rows
  uint8_t* below_[kMaxGroupPasses + 1] = {};  // the kept rows of the band below
};

bool AwaitGroup(Shared& s, int64_t group) {
  AwaitReady(s.gate, [&] {
    return s.opened.load(std::memory_order_acquire) >= group ||
           s.finished.load(std::memory_order_acquire);
  });
  return s.opened.load(std::memory_order_acquire) >= group &&
         !s.finished.load(std::memory_order_acquire);
}

void MemberBody(void* context, int32_t member) {
  Shared& s = *static_cast<Shared*>(context);
  const int32_t bands = s.plan->bands;
  for (;;) {
    const int64_t claim = s.claims.fetch_add(1, std::memory_order_relaxed);
    const int64_t group = claim / bands;
    if (group >= s.plan->groups) return;
    if (!AwaitGroup(s, group)) return;
    const Group g = GroupAt(s, group);
    const auto band = static_cast<int32_t>(bands - 1 - claim % bands);
    if (!BandRun(s, g, band, member).Run()) return;
    const int64_t done = s.bands_done.fetch_add(1, std::memory_order_acq_rel) + 1;
    if (done == (group + 1) * bands) EndGroup(s, g);
  }
}

// Progress and the kill flag of a team of one, row after row, as a BandRun keeps them.
class SoleTally {
 public:
  explicit SoleTally(Shared& s) : s_(s), row_bytes_((int64_t{s.request->width} + 7) / 8) {}

  // The rows that may be computed before the next batch is published or the flag looked at.
  int64_t RowsUntilDue() const {
    const int64_t to_check = (kKillCheckBytes - unchecked_bytes_ + row_bytes_ - 1) / row_bytes_;
    return std::max<int64_t>(1, std::min(s_.batch_rows - unpublished_, to_check));
  }
  // After `rows` rows (at most RowsUntilDue): publishes a whole batch, looks at the flag when due.
  // False when the run was cancelled.
  bool RowsDone(int64_t rows) {
    unpublished_ += rows;
    if (unpublished_ >= s_.batch_rows) Flush();
    unchecked_bytes_ += rows * row_bytes_;
    if (unchecked_bytes_ < kKillCheckBytes) return true;
    unchecked_bytes_ = 0;
    if (!KillRaised(s_)) return true;
    Cancel(s_);
    return false;
  }
  bool RowDone() { return RowsDone(1); }
  void Flush() {
    if (unpublished_ == 0) return;
    Publish(s_, s_.rows_done.fetch_add(unpublished_, std::memory_order_relaxed) + unpublished_);
    unpublished_ = 0;
  }

 private:
  Shared& s_;
  const int64_t row_bytes_;
  int64_t unpublished_ = 0;
  int64_t unchecked_bytes_ = kKillCheckBytes;  // the first row looks at the flag
};

// Where a level of a group of a team of one lies: row `row` at base + (row & mask) x stride,
// mask -1 for an image or plane, 3 for a ring.
struct SoleLevel {
  uint8_t* base = nullptr;
  int64_t stride = 0;
  int64_t mask = -1;
  RowFilter filter = nullptr;
  PlaneFilter plane_filter = nullptr;
  bool tested = false;

  uint8_t* row(int64_t r) const { return base + (r & mask) * stride; }
};

// The levels of group `g` of a team of one: 0 the group's source, `last` its destination, those
// in between in the ring of member 0 or, pass by pass, in the two planes in turn.
void SoleLevels(Shared& s, const Group& g, SoleLevel* levels) {
  const SweepRequest& r = *s.request;
  SweepWorkspace& w = *s.workspace;
  const int32_t last = g.levels;
  levels[0].base = const_cast<uint8_t*>(g.source);
  levels[0].stride = g.source_stride;
  for (int32_t level = 1; level <= last; ++level) {
    const int64_t n = g.first_pass + level - 1;
    SoleLevel& l = levels[level];
    l.filter = r.filters[(n - 1) % 2];
    l.plane_filter = r.plane_filters[(n - 1) % 2];
    l.tested = r.stop == StopRule::repeated_pair && PassIsTested(r.stop, n, level);
    if (level == last) {
      l.base = g.dest;
      l.stride = g.dest_stride;
    } else if (s.plan->pass_by_pass) {
      l.base = w.plane((level - 1) % 2);
      l.stride = w.plane_stride();
    } else {
      l.base = w.ring_row(0, level, 0);
      l.stride = w.stride();
      l.mask = 3;
    }
  }
}

// Computes row `row` of `level` from the level below (rows outside repeat the nearest one);
// returns whether it differs from what the stop rule tells it against.
bool SoleRow(const SoleLevel* levels, int32_t level, int64_t row, int64_t height, int32_t width) {
  const SoleLevel& from = levels[level - 1];
  const SoleLevel& to = levels[level];
  RowPass pass;
  pass.above = from.row(row > 0 ? row - 1 : 0);
  pass.centre = from.row(row);
  pass.below = from.row(row + 1 < height ? row + 1 : height - 1);
  pass.out = to.row(row);
  if (to.tested) pass.reference = level >= 2 ? levels[level - 2].row(row) : pass.out;
  return to.filter(pass, width);
}

// One group on a team of one, whose single band is the whole image (note 7). In lockstep level
// g computes row t - (g - 1) in round t, the fixed schedule that BandRun reaches through its
// readiness tests, with the levels between the first and the last in the four rows of their
// rings; pass by pass (note 8) each level computes every row before the next level starts.
// Returns false when the run was cancelled.
bool RunAloneGroup(Shared& s, const Group& g) {
  const SweepRequest& r = *s.request;
  const int32_t last = g.levels;
  const int64_t height = r.height;
  SoleLevel levels[kMaxGroupPasses + 1];
  SoleLevels(s, g, levels);
  SoleTally tally(s);
  bool changed[kMaxGroupPasses + 1] = {};
  if (s.plan->pass_by_pass) {
    for (int32_t level = 1; level <= last; ++level) {
      const SoleLevel& from = levels[level - 1];
      const SoleLevel& to = levels[level];
      PlanePass plane;
      plane.source = from.base;
      plane.source_stride = from.stride;
      plane.out = to.base;
      plane.out_stride = to.stride;
      if (to.tested) {
        const SoleLevel& told = level >= 2 ? levels[level - 2] : to;
        plane.reference = told.base;
        plane.reference_stride = told.stride;
      }
      plane.height = height;
      while (plane.first < height) {
        plane.end = std::min(height, plane.first + tally.RowsUntilDue());
        if (to.plane_filter != nullptr) {
          changed[level] |= to.plane_filter(plane, r.width);
        } else {
          for (int64_t row = plane.first; row < plane.end; ++row) {
            changed[level] |= to.filter(RowOf(plane, row), r.width);
          }
        }
        if (!tally.RowsDone(plane.end - plane.first)) return false;
        plane.first = plane.end;
      }
    }
  } else {
    for (int64_t t = 0; t < height + last - 1; ++t) {
      const auto lowest = static_cast<int32_t>(std::max<int64_t>(1, t - height + 2));
      const auto highest = static_cast<int32_t>(std::min<int64_t>(last, t + 1));
      for (int32_t level = lowest; level <= highest; ++level) {
        changed[level] |= SoleRow(levels, level, t - (level - 1), height, r.width);
        if (!tally.RowDone()) return false;
      }
    }
  }
  tally.Flush();
  for (int32_t level = 1; level <= last; ++level) {
    if (changed[level]) s.changed[level].store(1, std::memory_order_relaxed);
  }
  return true;
}

// The whole run on the calling thread alone.
void RunAlone(Shared& s) {
  for (int64_t k = 0; k < s.plan->groups; ++k) {
    const Group g = GroupAt(s, k);
    if (!RunAloneGroup(s, g)) return;
    EndGroup(s, g);
    if (s.finished.load(std::memory_order_relaxed)) return;
  }
}

}  // namespace

SweepOutcome RunSweep(const SweepRequest& request, const BandPlan& plan,
                      SweepWorkspace& workspace) noexcept {
  Shared& s = workspace.shared();
  s.request = &request;
  s.plan = &plan;
  s.workspace = &workspace;
  const int64_t levels = std::max(plan.first_group, plan.group);
  s.batch_rows = std::max<int64_t>({1, (kPublishPixels + request.width - 1) / request.width,
                                    int64_t{request.height} * levels / kPublishesPerGroup});
  StoreHost(request.progress, 0);
  StorePasses(request.passes_done, 0);
  if (plan.members == 1) {
    RunAlone(s);
  } else {
    RunTeam(plan.members, MemberBody, &s);
  }
  SweepOutcome outcome;
  outcome.cancelled = s.cancelled.load(std::memory_order_relaxed);
  if (outcome.cancelled) {
    // The passes' worth of work done, as published (rows of unpublished batches are not
    // counted): never below a value shown before.
    StorePasses(
        request.passes_done,
        s.open_first_pass - 1 + s.rows_done.load(std::memory_order_relaxed) / request.height);
  }
  outcome.passes = s.passes_done;
  outcome.image = s.image;
  return outcome;
}

}  // namespace FilterSpace
