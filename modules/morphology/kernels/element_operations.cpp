// ErosionOf, DilationOf and the band filters they name (element_operations.h).
#include "modules/morphology/kernels/element_operations.h"

#include <algorithm>
#include <bit>
#include <vector>

namespace bitmorph::elements {
namespace {

// A band of either kind of operation.
bool ElementBand(const FilterSpace::BandPass& band) {
  const auto& e = *static_cast<const ElementOperation*>(band.element);
  const SourceRows in{band.source, band.source_stride, 0};
  const BandRows out{band.out, band.out_stride, band.first, band.end};
  auto* scratch = static_cast<uint64_t*>(band.scratch);
  if (e.brick) {
    CombineBrick(in, out, band.width, band.height, e.reach, e.op, scratch, e.path);
  } else {
    CombineFootprint(in, out, band.width, band.height, e.footprint, e.op, scratch, e.path);
  }
  // The comparison reads the finished output rows, so it has to follow the combine; without
  // band.compare the result is false, whatever changed.
  return band.compare && FilterSpace::BandRowsDiffer(band);
}

// The element's operation with its cells reflected or not (note 2).
ElementOperation OperationOf(const ElementSetting& element, bool reflect, Combine op) {
  const int32_t w = element.width;
  const int32_t h = element.height;
  // Reflection moves the origin only for even sides: w = 4 gives ox = 2 plain and 1 reflected,
  // while w = 5 gives 2 both times.
  const int32_t ox = reflect ? w - 1 - w / 2 : w / 2;
  const int32_t oy = reflect ? h - 1 - h / 2 : h / 2;
  ElementOperation operation;
  operation.op = op;
  if (element.has_mask == 0) {
    // The four reaches add up to the element's size: an unreflected w = 4 reaches 2 left and 1
    // right, its reflection 1 left and 2 right.
    operation.reach = Reach{ox, w - 1 - ox, oy, h - 1 - oy};
    operation.filter = ElementBand;
    return operation;
  }
  std::vector<uint8_t> cells(static_cast<size_t>(w) * static_cast<size_t>(h));
  for (int32_t i = 0; i < h; ++i) {
    for (int32_t j = 0; j < w; ++j) {
      // The half turn reverses both axes, so cell (0, 0) of the reflected mask comes from (h - 1,
      // w - 1), in step with the origin moved above.
      const bool set = reflect ? element.Cell(h - 1 - i, w - 1 - j) : element.Cell(i, j);
      cells[static_cast<size_t>(i) * static_cast<size_t>(w) + static_cast<size_t>(j)] = set ? 1 : 0;
    }
  }
  // brick starts out true; unless cleared, the band filter, scratch size, reach and cost would all
  // use the empty reach instead of the footprint.
  operation.brick = false;
  operation.footprint = FootprintOf(cells.data(), w, h, ox, oy);
  operation.filter = ElementBand;
  return operation;
}

}  // namespace

ElementOperation ErosionOf(const ElementSetting& element) {
  return OperationOf(element, false, Combine::any);
}

ElementOperation DilationOf(const ElementSetting& element) {
  return OperationOf(element, true, Combine::all);
}

bool IsCross(const ElementSetting& element) {
  if (element.has_mask == 0 || element.width != 3 || element.height != 3) return false;
  for (int32_t i = 0; i < 3; ++i) {
    for (int32_t j = 0; j < 3; ++j) {
      // The corners must be clear as well as the arms set, so a full 3 x 3 mask is no cross.
      if (element.Cell(i, j) != (i == 1 || j == 1)) return false;
    }
  }
  return true;
}

size_t OperationScratchBytes(int64_t width, const ElementOperation& a, const ElementOperation& b) {
  auto words = [width](const ElementOperation& e) {
    return e.brick ? BrickScratchWords(width) : FootprintScratchWords(width, e.footprint);
  };
  // The larger need is taken, not the sum, so one buffer serves either operation but not both at
  // once.
  return static_cast<size_t>(std::max(words(a), words(b))) * sizeof(uint64_t);
}

int64_t OperationReach(const ElementOperation& operation) {
  // Both sides together: up = 2 and down = 2 give 4.
  return operation.brick ? int64_t{operation.reach.up} + operation.reach.down
                         : int64_t{operation.footprint.up} + operation.footprint.down;
}

int64_t OperationCost(const ElementOperation& operation) {
  if (operation.brick) {
    const int64_t across = std::bit_width(
        static_cast<uint64_t>(int64_t{operation.reach.left} + operation.reach.right + 1));
    // Capped because tall windows take three combines a word whatever their height
    // (element_columns.h, note 3).
    const int64_t down = std::min<int64_t>(OperationReach(operation), 3);
    // Half the sum, rounded up: a 9 x 9 brick has across = 4 and down = 3, giving 4.
    return std::max<int64_t>(1, (across + down + 1) / 2);
  }
  int64_t runs = 0;
  for (const FootprintRow& row : operation.footprint.rows) {
    runs += static_cast<int64_t>(row.runs.size());
  }
  // A mask without set cells has no runs and still costs 1.
  return std::max<int64_t>(1, runs);
}

}  // namespace bitmorph::elements
