// The 3 x 3 cross row kernel: one 64-bit word a step, the centre row's neighbour bits from the
// words on either side held in registers.
//
// Functions
//   CrossRow, ErodeCrossRow, DilateCrossRow
#include "modules/morphology/kernels/element_cross.h"

#include "modules/morphology/kernels/element_word_helpers.h"

namespace bitmorph::elements {
namespace {

template <Combine kOp>
bool CrossRowWith(const FilterSpace::RowPass& row, int64_t width) {
  const RowWords above(row.above, width, kOp);
  const RowWords centre(row.centre, width, kOp);
  const RowWords below(row.below, width, kOp);
  const uint8_t* reference_row = row.reference != nullptr ? row.reference : row.centre;
  const RowWords reference(reference_row, width, Combine::any);
  const int64_t words = centre.words;
  uint64_t prev = centre.neutral;
  uint64_t cur = centre.At(0);
  uint64_t changes = 0;
  for (int64_t k = 0; k < words; ++k) {
    const uint64_t next = centre.At(k + 1);
    const uint64_t left = (cur >> 1) | (prev << 63);
    const uint64_t right = (cur << 1) | (next >> 63);
    const uint64_t vertical = Apply<kOp>(above.At(k), below.At(k));
    const uint64_t result = Apply<kOp>(Apply<kOp>(left, cur), Apply<kOp>(right, vertical));
    const uint64_t valid = k == words - 1 ? centre.last : ~uint64_t{0};
    changes |= (result ^ reference.At(k)) & valid;
    StorePixelWord(row.out, width, k, result);
    prev = cur;
    cur = next;
  }
  return changes != 0;
}

}  // namespace

bool CrossRow(const FilterSpace::RowPass& row, int32_t width, Combine op) {
  return op == Combine::any ? CrossRowWith<Combine::any>(row, width)
                            : CrossRowWith<Combine::all>(row, width);
}

bool ErodeCrossRow(const FilterSpace::RowPass& row, int32_t width) {
  return CrossRowWith<Combine::any>(row, width);
}

bool DilateCrossRow(const FilterSpace::RowPass& row, int32_t width) {
  return CrossRowWith<Combine::all>(row, width);
}

}  // namespace bitmorph::elements
