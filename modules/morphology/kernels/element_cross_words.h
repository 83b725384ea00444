// The 3 x 3 cross on a range of words of a row, the portable kernel and the ends of the AVX2
// one (modules/morphology/kernels/element_cross.h).
//
// Functions
//   CrossWords, ErodeCrossAvx2, DilateCrossAvx2
#pragma once

#include <cstdint>

#include "modules/core/base/row_filter.h"
#include "modules/morphology/kernels/element_word_helpers.h"

namespace bitmorph::elements {

// Words first .. end - 1 of the row into row.out; returns the changed bits against the
// reference row (the centre row when row.reference is null).
template <Combine kOp>
BITMORPH_WORD_HELPER uint64_t CrossWords(const FilterSpace::RowPass& row, int64_t width,
                                         int64_t first, int64_t end) {
  const RowWords above(row.above, width, kOp);
  const RowWords centre(row.centre, width, kOp);
  const RowWords below(row.below, width, kOp);
  const RowWords reference(row.reference != nullptr ? row.reference : row.centre, width,
                           Combine::any);
  uint64_t prev = centre.At(first - 1);
  uint64_t cur = centre.At(first);
  uint64_t changes = 0;
  for (int64_t k = first; k < end; ++k) {
    const uint64_t next = centre.At(k + 1);
    const uint64_t left = (cur >> 1) | (prev << 63);
    const uint64_t right = (cur << 1) | (next >> 63);
    const uint64_t vertical = Apply<kOp>(above.At(k), below.At(k));
    const uint64_t result = Apply<kOp>(Apply<kOp>(left, cur), Apply<kOp>(right, vertical));
    const uint64_t valid = k == centre.words - 1 ? centre.last : ~uint64_t{0};
    changes |= (result ^ reference.At(k)) & valid;
    StorePixelWord(row.out, width, k, result);
    prev = cur;
    cur = next;
  }
  return changes;
}

// The AVX2 kernel (element_cross_avx2.cpp); only where the CPU has AVX2.
bool ErodeCrossAvx2(const FilterSpace::RowPass& row, int32_t width);
bool DilateCrossAvx2(const FilterSpace::RowPass& row, int32_t width);

}  // namespace bitmorph::elements
