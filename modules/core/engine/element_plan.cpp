// PlanElementBands (element_plan.h).
#include "modules/core/engine/element_plan.h"

#include <algorithm>

#include "modules/core/engine/band_plan.h"

namespace FilterSpace {

namespace {

int64_t CeilDiv(int64_t a, int64_t b) {
  return (a + b - 1) / b;
}

}  // namespace

int64_t SharableElementMembers(const ElementPlanRequest& request) {
  const int64_t row_bytes = (int64_t{request.width} + 7) / 8;
  const int64_t passes = std::clamp<int64_t>(request.passes, 1, kPlannedPasses);
  const int64_t work = row_bytes * request.height * passes * std::max<int64_t>(request.cost, 1);
  const int64_t by_work =
      std::max<int64_t>(work / std::max<int64_t>(request.tuning.bytes_per_member, 1), 1);
  return std::min<int64_t>(by_work, request.height);
}

ElementPlan PlanElementBands(const ElementPlanRequest& request) {
  ElementPlan plan;
  const int64_t height = request.height;
  const int64_t row_bytes = (int64_t{request.width} + 7) / 8;
  const int64_t reach = std::max<int64_t>(request.reach, 1);
  const int64_t members =
      std::min<int64_t>(SharableElementMembers(request), std::max(request.processors, 1));

  // A cache's worth of rows, and at least the reach (note 2); with a team, several bands per
  // member as long as they stay as high as the reach, else one per member (note 3).
  int64_t rows =
      std::max(CeilDiv(std::max<int64_t>(request.tuning.band_bytes, 1), row_bytes), reach);
  if (members > 1) {
    const int64_t several = CeilDiv(height, members * std::max(request.tuning.bands_per_member, 1));
    rows = std::min(rows, std::max(several, std::min(reach, CeilDiv(height, members))));
  }
  plan.band_rows = std::clamp<int64_t>(rows, 1, height);
  plan.bands = static_cast<int32_t>(CeilDiv(height, plan.band_rows));
  plan.members = static_cast<int32_t>(std::min<int64_t>(members, plan.bands));
  plan.passes = std::max<int64_t>(request.passes, 1);
  plan.band_copies = request.repeated_pairs && plan.passes >= 4;
  return plan;
}

}  // namespace FilterSpace
