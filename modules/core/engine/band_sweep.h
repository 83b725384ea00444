// The band sweep: a run of passes over whole image rows, several passes computed together while
// their rows stay in cache, spread over a team of threads in full-width bands.
//
//   SweepWorkspace   the rings and hand-over rows of a run, allocated before it starts
//   RunSweep         the passes of a run, until they are done, the image stops changing or the
//                    host's kill flag is raised
//
// Notes
//  1. A group of L passes is computed in one visit of each row: pass level g (1 .. L) of row r
//     needs level g - 1 of rows r - 1 .. r + 1, so the levels advance down the band in lockstep,
//     each a row behind the one before, through a ring of four rows per level. Level 0 is the
//     group's source image, level L goes straight into its destination; every pass-row is
//     computed exactly once.
//  2. Band b covers rows [y0, y1) at level 1 and [y0 + g - 1, y1 + g - 1) at level g: each level
//     is shifted one row down, so that the only rows a band needs from another are the first two
//     of each level of the band below it, which that band computes first and keeps aside. The
//     first band starts at row 0 and the last ends at the last row at every level.
//  3. Bands are claimed from the bottom up, group after group: the band a band waits for was
//     always claimed before it and never waits for a later one, so no team size can deadlock. A
//     group starts when the previous one has ended; the member that ends it decides whether the
//     run goes on.
//  4. Stop rules: unchanged_pass ends the run after the first pass that changed nothing (the
//     passes after it in its group are discarded; an image that one operation leaves unchanged
//     is a fixed point of it). repeated_pair, for alternating runs, ends it after the first pair
//     of passes (second and first pass of it 1-based: passes 2k - 1 and 2k) that gives back the
//     image from before the pair: every later pair would too. In single-pass groups the pair
//     test tells the output against the destination's old contents, which hold the image from
//     two passes before from the third pass on.
//  5. Progress: the host counter shows the group's work pass after pass, in order: it is set to
//     0 when each pass starts, grows, and reaches width x height when the pass is done, as if
//     the passes ran one after another. Members publish it in batches under a try-lock, never
//     waiting for it. The pass counter, where given, counts those passes: it is 0 at the start
//     and grows as passes are shown complete, each new value stored after the progress counter
//     has reached width x height and before it restarts at 0. Its last value is the passes the
//     final image holds (an early stop's pass, which may be below what the last group showed), or
//     after a cancel the passes done when the run stopped.
//  6. The kill flag is read after every row (at most once per 32 KiB of rows); once raised,
//     every member stops within a row and the run ends with the destination's pixels
//     unspecified.
//  7. Groups of two passes or more after the first read and write the output (the plan's
//     in_place). A band writes its last level L - 1 rows behind its first level, so it never
//     overwrites a row it or the band above still reads; the rows the band below reads (from
//     y1 - 1 on) it writes only once that band has kept all its levels, by when that band has
//     read them. Bands are at least 2 L rows high, so no band further down reads them.
//  8. A plan that goes pass by pass (band_plan.h, note 6) computes the passes of a group one
//     after another over the whole image: the first reads the group's source, the last writes
//     its destination, the others write two planes of the workspace in turn. Every pass-row is
//     still computed once and from the same rows, and progress, the kill flag and the stop rules
//     go as for one band in lockstep; a pass's only reads of the destination are of rows it has
//     not yet written.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "modules/core/base/row_filter.h"
#include "modules/core/engine/band_plan.h"
#include "modules/core/engine/sweep_end.h"

namespace FilterSpace {

struct SweepRequest {
  int32_t width = 0;               // above 0
  int32_t height = 0;              // above 0
  const uint8_t* input = nullptr;  // read only
  int64_t input_stride = 0;
  uint8_t* output = nullptr;   // receives the image; never the same bytes as input
  uint8_t* working = nullptr;  // output_stride x height bytes when plan.needs_working()
  int64_t output_stride = 0;
  int64_t passes = 0;         // at least 1
  RowFilter filters[2] = {};  // pass n (1-based) runs filters[(n - 1) % 2]
  // The same passes over many rows at once, for a plan that goes pass by pass; null: row by row.
  PlaneFilter plane_filters[2] = {};
  StopRule stop = StopRule::unchanged_pass;
  int32_t* progress = nullptr;     // host counter, or null
  int32_t* passes_done = nullptr;  // host counter of passes done (note 5), or null
  int32_t* kill = nullptr;         // host flag, or null
};

// The memory a run needs besides the image buffers: the run's shared counters, four ring rows
// per level and member and two hand-over rows per level and band, laid out in memory the caller
// gives (a RunMemory, modules/core/engine/run_memory.h), which must outlive the workspace. The
// workspace allocates nothing and reads no byte of that memory that the run has not written.
class SweepWorkspace {
 public:
  // The bytes a workspace for `plan` and an image of `width` x `height` lays out, a multiple
  // of 64.
  static size_t BytesFor(const BandPlan& plan, int32_t width, int32_t height);
  // `memory`: BytesFor(plan, width, height) bytes, aligned to 64.
  SweepWorkspace(const BandPlan& plan, int32_t width, int32_t height, std::byte* memory);
  ~SweepWorkspace();
  SweepWorkspace(const SweepWorkspace&) = delete;
  SweepWorkspace& operator=(const SweepWorkspace&) = delete;

  struct Shared;
  Shared& shared() { return *shared_; }
  uint8_t* ring_row(int32_t member, int32_t level, int64_t slot);
  uint8_t* kept_row(int32_t band, int32_t level, int64_t index);
  int64_t stride() const { return stride_; }  // bytes from one ring or kept row to the next
  // Plane 0 or 1 of a plan that goes pass by pass (note 8), rows plane_stride() bytes apart.
  uint8_t* plane(int32_t index) { return planes_ + index * plane_stride_ * height_; }
  int64_t plane_stride() const { return plane_stride_; }

 private:
  int64_t levels_;  // ring levels per member: the longest group's passes - 1
  int64_t stride_;
  int64_t plane_stride_;
  int64_t height_;
  Shared* shared_;
  uint8_t* rings_;
  uint8_t* kept_;
  uint8_t* planes_;
};

// Runs the passes of `request` by `plan` (from PlanBands with the same sizes). The host memory
// it writes is the output (and working) rows' pixels and the two progress counters; it never
// writes the kill flag.
SweepOutcome RunSweep(const SweepRequest& request, const BandPlan& plan,
                      SweepWorkspace& workspace) noexcept;

}  // namespace FilterSpace
