// element_setting: the structuring element a request names, as plain data in the settings record.
//
//   ElementSetting   a brick of width x height cells, or a mask of up to 255 x 255 cells
//   ElementKey       which of the element's request keys the request held
//
// Notes
//  1. A request without element keys names the 3 x 3 square: width 3, height 3, no mask.
//  2. The origin is the centre cell, column width / 2 and row height / 2 (integer division). The
//     record says which cells; how an erosion or a dilation uses them is the kernels' business
//     (modules/morphology/kernels/element_operations.h).
//  3. A mask is kept only when some cell is clear: a mask of set cells alone is the brick of its
//     size. Columns past `width` of its rows are clear.
//  4. The mask lives in the record itself (about 8 KiB), so that the record stays one trivially
//     copyable object that owns nothing and reading a request allocates nothing. It is not
//     zeroed when a record is made: only its first `height` rows are written, by whoever sets
//     has_mask (ClearMaskRow first), and nothing reads it while has_mask is 0, so a request
//     without a footprint costs no 8 KiB of stores (a tenth of a small image's whole call).
#pragma once

#include <cstdint>

inline constexpr int32_t kMaxElementSide = 32767;  // a brick's width or height
inline constexpr int32_t kMaxMaskSide = 255;       // a mask's width or height
inline constexpr int32_t kMaskRowWords = (kMaxMaskSide + 63) / 64;

enum ElementKey : int32_t {
  kElementWidthKey = 1,
  kElementHeightKey = 2,
  kElementFootprintKey = 4,
};

struct ElementSetting {
  int32_t width = 3;     // cells per row, 1 .. kMaxElementSide (.. kMaxMaskSide with a mask)
  int32_t height = 3;    // rows of cells, likewise
  int32_t has_mask = 0;  // non-zero: `mask` says which cells are set; 0: all of them
  int32_t keys = 0;      // ElementKey bits of the keys the request held
  // Cell (row i, column j) is bit j % 64 of mask[i][j / 64]; rows below `height` only (note 4).
  uint64_t mask[kMaxMaskSide][kMaskRowWords];

  bool Cell(int32_t i, int32_t j) const {
    return has_mask == 0 || (mask[i][j / 64] >> (j % 64) & 1) != 0;
  }
  void ClearMaskRow(int32_t i) {
    for (uint64_t& word : mask[i]) word = 0;
  }
  void SetCell(int32_t i, int32_t j) { mask[i][j / 64] |= uint64_t{1} << (j % 64); }
  // The 3 x 3 square of a request without element keys.
  bool IsSquare() const { return has_mask == 0 && width == 3 && height == 3; }
  bool operator==(const ElementSetting& other) const {
    if (width != other.width || height != other.height || has_mask != other.has_mask ||
        keys != other.keys) {
      return false;
    }
    for (int32_t i = 0; has_mask != 0 && i < height; ++i) {
      for (int32_t w = 0; w < kMaskRowWords; ++w) {
        if (mask[i][w] != other.mask[i][w]) return false;
      }
    }
    return true;
  }
};
