// element_reading: the structuring element of a request, from the values of its element keys,
// the same for the tree reader (request_reading.cpp) and the block reader (run_request.cpp).
//
//   ReadFootprint   a footprint text into a record's mask
//   SettleElement   the keys' values checked against each other and the limits
//
// Notes
//  1. "ElementWidth" and "ElementHeight" are integers 1 .. 32767; one given alone makes the other
//     3. "ElementFootprint" is rows of cells separated by '/', each cell '0' (clear) or '1' (set),
//     top row first and every row as long: "010/111/010" is the 3 x 3 cross. Nothing else is
//     allowed in it, not even a space. 1 .. 255 cells a side, at least one set; sizes given
//     beside it must be its own.
//  2. Both readers refuse what these functions refuse: the request's step 3 ("XmlToMyStruct -
//     3 - ..." in the message box).
//  3. A footprint of set cells alone is kept as the brick of its size (element_setting.h,
//     note 3), so it runs where the brick runs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "modules/core/base/element_setting.h"

namespace FilterSpace {

// Reads `text` (size() code units, text[i] each) into element.mask, element.width and
// element.height, setting has_mask. False for a text that is no footprint (note 1); the element
// is then unspecified.
template <typename Text>
bool ReadFootprint(const Text& text, ElementSetting& element) {
  int32_t row = 0;
  int32_t column = 0;
  int32_t columns = -1;
  element.ClearMaskRow(0);
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c == u'/') {
      if (column == 0 || (columns >= 0 && column != columns) || row + 1 >= kMaxMaskSide) {
        return false;
      }
      columns = column;
      column = 0;
      ++row;
      element.ClearMaskRow(row);
      continue;
    }
    if ((c != u'0' && c != u'1') || column >= kMaxMaskSide) return false;
    if (c == u'1') element.SetCell(row, column);
    ++column;
  }
  if (column == 0 || (columns >= 0 && column != columns)) return false;
  element.width = column;
  element.height = row + 1;
  element.has_mask = 1;
  return true;
}

// The keys' values as read: each pointer null where the request lacks the key; `footprint`
// true where ReadFootprint has read the request's footprint into `element`. Completes `element`
// (note 1, note 3) and records the keys held; false for an element the module refuses.
bool SettleElement(ElementSetting& element, const int32_t* width, const int32_t* height,
                   bool footprint);

}  // namespace FilterSpace
