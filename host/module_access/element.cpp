// element: structuring elements as request keys (see element.h).
#include "host/module_access/element.h"

namespace {

// Width and height of a footprint text, or nothing when it is not one.
std::optional<std::pair<int32_t, int32_t>> footprint_size(const std::string& text) {
  // The width stays -1 until the first '/' fixes it, and later rows must match it. The height
  // starts at 1 because separators are counted: "010/111/010" has two, so it is 3 x 3.
  int32_t width = -1, height = 1, column = 0;
  bool any_set = false;
  for (const char c : text) {
    if (c == '/') {
      if (width >= 0 && column != width) return std::nullopt;
      width = column;
      column = 0;
      ++height;
    } else if (c == '0' || c == '1') {
      any_set = any_set || c == '1';
      ++column;
    } else {
      return std::nullopt;
    }
  }
  // No '/' follows the last row, so it is compared here: "11/" ends with column 0 against width 2
  // and is refused. A single row, "101", still has width -1 and becomes 3 x 1.
  if (width >= 0 && column != width) return std::nullopt;
  width = column;
  if (!any_set || width < 1 || width > kMaxFootprintSide || height > kMaxFootprintSide) {
    return std::nullopt;
  }
  return std::pair{width, height};
}

}  // namespace

std::optional<Element> element_from_keys(std::optional<int32_t> width,
                                         std::optional<int32_t> height,
                                         const std::optional<std::string>& footprint,
                                         std::string& problem) {
  // A side that was not given is skipped; the defaults come later.
  for (const std::optional<int32_t>& side : {width, height}) {
    if (side && (*side < 1 || *side > kMaxBrickSide)) {
      problem = "the element's size " + std::to_string(*side) + " is not in range 1 to " +
                std::to_string(kMaxBrickSide);
      return std::nullopt;
    }
  }
  if (!footprint) return Element{width.value_or(3), height.value_or(3), {}};
  const std::optional<std::pair<int32_t, int32_t>> size = footprint_size(*footprint);
  if (!size) {
    problem = "\"" + *footprint + "\" is not a footprint (rows of 0 and 1 split by /, at most " +
              std::to_string(kMaxFootprintSide) + " a side, one 1 at least)";
    return std::nullopt;
  }
  // A missing side takes the footprint's own value and so cannot disagree. Width 5 with
  // "010/111/010" compares 5 with 3 and is refused.
  if (width.value_or(size->first) != size->first || height.value_or(size->second) != size->second) {
    problem = "the footprint \"" + *footprint + "\" is not of the element's size";
    return std::nullopt;
  }
  return Element{size->first, size->second, *footprint};
}
