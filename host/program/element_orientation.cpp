// element_orientation: display-space elements onto the stored raster (see element_orientation.h).
#include "host/program/element_orientation.h"

#include <algorithm>
#include <vector>

namespace {

struct Offset {
  int32_t column = 0;
  int32_t row = 0;
};

// The stored raster's offset of a displayed offset (dx to the right, dy down).
Offset stored_offset(int32_t dx, int32_t dy, uint16_t orientation) {
  switch (orientation) {
    case 2:
      return {-dx, dy};  // mirrored left to right
    case 3:
      return {-dx, -dy};  // turned half round
    case 4:
      return {dx, -dy};  // mirrored top to bottom
    case 5:
      return {dy, dx};  // stored rows are displayed columns, left to right
    case 6:
      return {dy, -dx};  // stored rows are displayed columns, right to left
    case 7:
      return {-dy, -dx};
    case 8:
      return {-dy, dx};
    default:
      return {dx, dy};
  }
}

// The shortest side whose centre cell (side / 2) has at least `before` cells before it and
// `after` after it.
int32_t side_for(int32_t before, int32_t after) {
  int32_t side = before + after + 1;
  while (side / 2 < before || side - 1 - side / 2 < after) ++side;
  return side;
}

}  // namespace

std::optional<Element> stored_element(const Element& displayed, uint16_t orientation) {
  if (orientation < 2 || orientation > 8) return displayed;
  const int32_t ox = displayed.width / 2, oy = displayed.height / 2;
  const Offset a = stored_offset(-ox, -oy, orientation);
  const Offset b = stored_offset(displayed.width - 1 - ox, displayed.height - 1 - oy, orientation);
  const Offset low{std::min(a.column, b.column), std::min(a.row, b.row)};
  const Offset high{std::max(a.column, b.column), std::max(a.row, b.row)};
  const int32_t width = side_for(-low.column, high.column);
  const int32_t height = side_for(-low.row, high.row);
  const bool exact_span = width == high.column - low.column + 1 && height == high.row - low.row + 1;
  if (displayed.footprint.empty() && exact_span) return Element{width, height, {}};
  if (width > kMaxFootprintSide || height > kMaxFootprintSide) return std::nullopt;

  std::vector<uint8_t> cells(static_cast<size_t>(width) * height, 0);
  for (int32_t row = 0; row < displayed.height; ++row) {
    for (int32_t column = 0; column < displayed.width; ++column) {
      if (!element_cell(displayed, column, row)) continue;
      const Offset to = stored_offset(column - ox, row - oy, orientation);
      cells[static_cast<size_t>(to.row + height / 2) * width + (to.column + width / 2)] = 1;
    }
  }
  return footprint_element(width, height, [&](int32_t column, int32_t row) {
    return cells[static_cast<size_t>(row) * width + column] != 0;
  });
}
