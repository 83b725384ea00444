// element: the structuring element a run names, as the request's optional element keys.
//
//   footprint_element()  a footprint from a cell rule
//   element_cell()       one cell of an element
//   element_from_keys()  the element that keys read from a file name, or why they name none
//
// Notes
//  1. A brick is its width and height (1 .. 32767 each) and no footprint; a footprint is the
//     module's mask text ("010/111/010"), rows top to bottom separated by '/', and its size.
//  2. A run without an element sends none of the keys, so the module does today's 3 x 3
//     square and answers as it always did.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

inline constexpr int32_t kMaxBrickSide = 32767;
inline constexpr int32_t kMaxFootprintSide = 255;

struct Element {
  int32_t width = 3;
  int32_t height = 3;
  std::string footprint;  // empty: a brick of width x height

  bool operator==(const Element&) const = default;
};

// The footprint of `width` x `height` cells with set(column, row) deciding each cell.
template <class CellIsSet>
Element footprint_element(int32_t width, int32_t height, CellIsSet set) {
  Element element{width, height, {}};
  element.footprint.reserve((static_cast<size_t>(width) + 1) * static_cast<size_t>(height));
  for (int32_t row = 0; row < height; ++row) {
    if (row > 0) element.footprint += '/';
    for (int32_t column = 0; column < width; ++column) {
      element.footprint += set(column, row) ? '1' : '0';
    }
  }
  return element;
}

// Cell (column, row) of a footprint element; a brick's cells are all set.
inline bool element_cell(const Element& element, int32_t column, int32_t row) {
  if (element.footprint.empty()) return true;
  return element.footprint[static_cast<size_t>(row) * (element.width + 1) + column] == '1';
}

// The element that keys read from a file name (each optional), or a one-line reason why they
// name none: the module's rules (module.h), so that a preset's fault names the preset. A
// footprint alone gives its own size; a size alone makes the other side 3.
std::optional<Element> element_from_keys(std::optional<int32_t> width,
                                         std::optional<int32_t> height,
                                         const std::optional<std::string>& footprint,
                                         std::string& problem);
