// SettleElement (element_reading.h).
#include "modules/morphology/filter/element_reading.h"

namespace FilterSpace {
namespace {

// Settles an element from its request's keys: the sizes given are range-checked first, then either
// make a brick, with 3 for a missing side, or must match the footprint already read into the
// element.
bool BrickSide(const int32_t* side) {
  return side == nullptr || (*side >= 1 && *side <= kMaxElementSide);
}

bool AnyCell(const ElementSetting& element) {
  for (int32_t i = 0; i < element.height; ++i) {
    // Tests whole words, bits past the width included, so a stray bit there would count as a set
    // cell.
    for (const uint64_t word : element.mask[i]) {
      if (word != 0) return true;
    }
  }
  return false;
}

bool EveryCell(const ElementSetting& element) {
  for (int32_t i = 0; i < element.height; ++i) {
    for (int32_t j = 0; j < element.width; ++j) {
      if (!element.Cell(i, j)) return false;
    }
  }
  return true;
}

}  // namespace

bool SettleElement(ElementSetting& element, const int32_t* width, const int32_t* height,
                   bool footprint) {
  element.keys = (width != nullptr ? kElementWidthKey : 0) |
                 (height != nullptr ? kElementHeightKey : 0) |
                 (footprint ? kElementFootprintKey : 0);
  if (!BrickSide(width) || !BrickSide(height)) return false;
  if (!footprint) {
    element.has_mask = 0;
    element.width = width != nullptr ? *width : 3;
    element.height = height != nullptr ? *height : 3;
    return true;
  }
  // A width of 5 beside the footprint "010/111/010" is refused, and so is "00/00", which has no
  // set cell.
  if ((width != nullptr && *width != element.width) ||
      (height != nullptr && *height != element.height) || !AnyCell(element)) {
    return false;
  }
  if (EveryCell(element)) element.has_mask = 0;
  return true;
}

}  // namespace FilterSpace
