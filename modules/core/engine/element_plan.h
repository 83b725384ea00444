// The plan of an element sweep (modules/core/engine/element_sweep.h): how many threads, and the
// full-width bands every pass is cut into.
//
//   PlanElementBands        the plan for an image, an element's reach, a pass count and a
//                           processor count
//   SharableElementMembers  the most threads the image's work could use
//
// Notes
//  1. Threads are chosen from the work, as for the 3 x 3 sweeps (band_plan.h, note 2): each one
//     must have at least bytes_per_member of pass work (row bytes x rows x passes x the
//     element's cost, at most kPlannedPasses passes counted); a small image runs on the calling
//     thread alone.
//  2. A band is about band_bytes of rows, so that a band's output rows and the source rows it
//     reads stay in a core's cache while the element's steps go over them, and at least the
//     element's vertical reach: a band reads reach rows beyond its own, which would otherwise
//     cost more than the band.
//  3. A team gets bands_per_member bands per member where they are still as high as the
//     reach, so that whoever is free takes the next band and a member that starts late or
//     shares its core costs a band, not a share. A reach above a member's share of the rows
//     leaves one band per member: more would each read the reach again.
//  4. Runs that test pairs of passes against the image from before the pair compute passes 4,
//     6, ... of each band into rows of the member's own (element_sweep.h, note 3): the plan
//     says so, and the workspace holds them, band_rows rows per member. That is about
//     members x band_bytes, and never much above one image: a team's bands are at most
//     ceil(height / members) rows.
#pragma once

#include <cstdint>

namespace FilterSpace {

inline constexpr int64_t kElementBandBytes = int64_t{128} << 10;
inline constexpr int32_t kElementBandsPerMember = 4;

// The knobs of the plan; tests turn them to reach every team size and band height on small
// images.
struct ElementTuning {
  int64_t bytes_per_member = int64_t{128} << 10;  // as band_plan.h's kBytesPerMember
  int64_t band_bytes = kElementBandBytes;
  int32_t bands_per_member = kElementBandsPerMember;
};

struct ElementPlanRequest {
  int32_t width = 0;   // above 0
  int32_t height = 0;  // above 0
  int64_t passes = 0;  // at least 1
  // Rows of context a band reads beyond its own: up + down of the taller of the run's elements.
  int64_t reach = 0;
  // The work of a pass of the element over a row byte, as that of a 3 x 3 pass (at least 1).
  int64_t cost = 1;
  int32_t processors = 1;       // threads that may run at once (1: the calling thread only)
  bool repeated_pairs = false;  // the run stops by StopRule::repeated_pair
  ElementTuning tuning;
};

struct ElementPlan {
  int32_t members = 1;       // team size, the calling thread included
  int64_t band_rows = 1;     // rows of every band but the last
  int32_t bands = 1;         // ceil(height / band_rows)
  int64_t passes = 1;        // of a run that is not stopped early
  bool band_copies = false;  // passes 4, 6, ... go through the member's band rows (note 4)
  bool needs_working() const { return passes > 1; }
};

ElementPlan PlanElementBands(const ElementPlanRequest& request);

// The team the work of `request` allows, whatever its processors (note 1): a driver asks for
// processors only when this is above 1.
int64_t SharableElementMembers(const ElementPlanRequest& request);

}  // namespace FilterSpace
