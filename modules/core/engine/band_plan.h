// The band plan of a sweep (modules/core/engine/band_sweep.h): how many threads, how many
// full-width bands, and how many passes each group computes while their rows stay in cache.
//
//   PlanBands         the plan for an image, a pass count and a processor count
//   SharableMembers   the most threads the image's work could use
//
// Notes
//  1. This plan belongs to the sweeps alone. The grid search of MultiThreadTaskVariables
//     (modules/core/engine/partition.h) stays what ExecuteFilterBox and ExecuteFilterBlock use;
//     full-width bands scale where its full-height strips do not, because every band streams whole
//     rows.
//  2. Threads are chosen from the work: each one must have at least kBytesPerMember of pass work
//     (row bytes x rows x passes, at most kPlannedPasses of them counted), so that starting it
//     pays; a small image runs on the calling thread alone, as fast as it can.
//  3. Bands are at least kMinBandRows rows high: kBandsPerMember per member where they are still
//     kRowsPerLevel rows high per pass of a group, otherwise one per member (one band where a
//     single member runs). Whichever member is free claims the next band: the more bands, the
//     less the members that end first wait for the last, and the less a member that shares its
//     core with other work holds back the run. Measured with execute_filter_bench (10 passes,
//     15 threads, a loaded machine, six rounds in turns): 6 bands a member against 3 took
//     0.75x to 0.95x the time on 8192 x 8192 (0.5x in one round) and 0.65x to 0.92x on
//     32768 x 32768; 12 bands (4 rows per level) gave no more.
//  4. A group of g passes keeps a ring of four rows per pass level between its first and last
//     in each member, and two rows per level of each band for the band above it. Groups are as
//     long as kMaxGroupPasses, or as fits the ring budget per member, and at most half a band's
//     height. Every group reads and writes the image once: an image of up to kCachedImageBytes
//     does that in the last-level cache, and its members keep their rings in their own caches
//     (kRingBytes); a larger one does it in memory, and longer groups (kLargeRingBytes) save
//     more than the rings cost. Measured on 65536 x 1024 (15 threads): 64 KiB rings (groups of
//     3) 1.0 ms, 256 KiB (groups of 8 and 2) 1.5 ms; on 32768 x 32768: 256 KiB 9.3 ms, 64 KiB
//     12 ms.
//     An image that stops changing early wastes at most the rest of its group. Runs that check
//     pairs of passes keep every group even, so that no pair straddles two groups, and start
//     with a group of two pairs (an opening or closing repeats itself after its first pair). A
//     run whose last group would hold a single pass moves one pass from its first group there.
//  5. A group of two passes or more can write the image it reads (modules/core/engine/band_sweep.h,
//     note 7), so such runs need no image-sized buffer of their own.
//  6. A team of one on an image of at most kPassPlaneBytes computes each pass of a group over the
//     whole image before the next (band_sweep.h, note 8): the image and two planes of it stay in
//     the core's caches, and rows of one pass, which do not depend on each other, overlap in the
//     processor where the levels of a band wait for each other row by row.
#pragma once

#include <cstdint>

namespace FilterSpace {

inline constexpr int64_t kBytesPerMember = int64_t{128} << 10;
inline constexpr int64_t kPlannedPasses = 64;
inline constexpr int32_t kMinBandRows = 8;
inline constexpr int32_t kBandsPerMember = 6;
inline constexpr int64_t kRowsPerLevel = 8;
inline constexpr int64_t kRingBytes = int64_t{64} << 10;
inline constexpr int64_t kLargeRingBytes = int64_t{256} << 10;
inline constexpr int64_t kCachedImageBytes = int64_t{32} << 20;
inline constexpr int32_t kMaxGroupPasses = 16;
inline constexpr int64_t kPassPlaneBytes = int64_t{32} << 10;

// The knobs of the plan (the defaults above); tests turn them to reach every team size, band
// height and group length on small images.
struct BandTuning {
  int64_t bytes_per_member = kBytesPerMember;
  int32_t min_band_rows = kMinBandRows;
  int32_t longest_group = kMaxGroupPasses;       // 1 .. kMaxGroupPasses
  int64_t pass_by_pass_bytes = kPassPlaneBytes;  // the largest image run pass by pass (note 6)
};

struct BandPlanRequest {
  int32_t width = 0;
  int32_t height = 0;
  int64_t passes = 0;               // passes of the run, at least 1
  int32_t processors = 1;           // threads that may run at once (1: the calling thread only)
  bool even_groups = false;         // pairs of passes are checked: groups hold whole pairs
  bool single_pass_groups = false;  // every group is one pass
  BandTuning tuning;
};

struct BandPlan {
  int32_t members = 1;      // team size, the calling thread included
  int32_t bands = 1;        // full-width bands per group
  int32_t first_group = 1;  // passes of the first group
  int32_t group = 1;        // passes of every later group (the last may have fewer)
  int32_t longest = 1;      // passes of the run's longest group
  int64_t groups = 1;       // groups of a run that is not stopped early
  int64_t ring_stride = 0;  // bytes of a ring row: the row's bytes rounded up to 64
  // Groups after the first rewrite the output in place (groups of two passes or more); single
  // passes alternate between the output and a working copy.
  bool in_place = true;
  // A team of one computes whole passes, one after another (note 6).
  bool pass_by_pass = false;
  bool needs_working() const { return !in_place && groups > 1; }
};

BandPlan PlanBands(const BandPlanRequest& request);

// The team the work and the rows of `request` allow, whatever its processors (note 2): a plan
// for a request of 1 has a single member on any machine.
int64_t SharableMembers(const BandPlanRequest& request);

}  // namespace FilterSpace
