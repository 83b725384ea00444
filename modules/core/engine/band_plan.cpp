// PlanBands (band_plan.h).
#include "modules/core/engine/band_plan.h"

#include <algorithm>

namespace FilterSpace {

namespace {

int64_t RowsPerMember(const BandPlanRequest& request) {
  return std::max<int64_t>(request.height / std::max(request.tuning.min_band_rows, 2), 1);
}

}  // namespace

int64_t SharableMembers(const BandPlanRequest& request) {
  const int64_t row_bytes = (int64_t{request.width} + 7) / 8;
  const int64_t passes = std::max<int64_t>(request.passes, 1);
  const int64_t work = row_bytes * request.height * std::min(passes, kPlannedPasses);
  const int64_t by_work =
      std::max<int64_t>(work / std::max<int64_t>(request.tuning.bytes_per_member, 1), 1);
  return std::min(by_work, RowsPerMember(request));
}

BandPlan PlanBands(const BandPlanRequest& request) {
  BandPlan plan;
  const int64_t row_bytes = (int64_t{request.width} + 7) / 8;
  plan.ring_stride = (row_bytes + 63) / 64 * 64;
  const int64_t passes = std::max<int64_t>(request.passes, 1);

  const BandTuning& tuning = request.tuning;
  const int64_t by_rows = RowsPerMember(request);
  plan.members = static_cast<int32_t>(
      std::min(SharableMembers(request), static_cast<int64_t>(std::max(request.processors, 1))));
  // Levels between the first and the last keep four ring rows each.
  const int64_t ring_bytes =
      row_bytes * request.height <= kCachedImageBytes ? kRingBytes : kLargeRingBytes;
  int64_t longest = 1 + ring_bytes / (4 * std::max<int64_t>(plan.ring_stride, 1));
  longest = std::clamp<int64_t>(longest, 1,
                                std::clamp<int64_t>(tuning.longest_group, 1, kMaxGroupPasses));
  if (request.single_pass_groups) longest = 1;

  // Several bands per member when there is more than one: whoever is free takes the next one,
  // so a member that starts late or shares a core with another costs a band, not a share. A
  // band waits at its end for the first rows of every level of the band below; bands many
  // times as high as a group is long keep that wait from chaining the bands one after another.
  if (plan.members > 1) {
    plan.bands = plan.members;
    const int64_t levels = std::min(passes, longest);
    const int64_t finer = int64_t{plan.members} * kBandsPerMember;
    if (request.height / finer >= kRowsPerLevel * levels) {
      plan.bands = static_cast<int32_t>(std::min(finer, by_rows));
    }
  }
  // In place, a band rewrites rows down to L - 1 below its end, which only the band below may
  // still read (band_sweep.h, note 7): bands are at least twice as high as a group is long.
  if (plan.bands > 1) longest = std::min<int64_t>(longest, request.height / plan.bands / 2);
  longest = std::max<int64_t>(longest, 1);
  if (request.even_groups && longest > 1) longest -= longest % 2;
  plan.group = static_cast<int32_t>(longest);
  // Alternating runs usually end after their second pair (an opening or closing repeats
  // itself): their first group holds just those two pairs.
  const int64_t first = request.even_groups ? std::min<int64_t>(longest, 4) : longest;
  plan.first_group = static_cast<int32_t>(std::min(passes, first));
  // A group of one pass cannot work in place: a last group of one takes a pass from the first.
  if (longest >= 2 && plan.first_group > 1 && (passes - plan.first_group) % longest == 1) {
    plan.first_group -= 1;
  }
  const int64_t rest = passes - plan.first_group;
  plan.groups = 1 + (rest + plan.group - 1) / plan.group;
  plan.longest = static_cast<int32_t>(
      std::max<int64_t>(plan.first_group, std::min<int64_t>(plan.group, rest)));
  plan.in_place = plan.group >= 2;
  plan.pass_by_pass = plan.members == 1 && row_bytes * request.height <= tuning.pass_by_pass_bytes;
  return plan;
}

}  // namespace FilterSpace
