// The portable 3 x 3 cross row kernel, one 64-bit word a step, and the choice of a path.
//
// Functions
//   CrossRowFilter, ErodeCrossRow, DilateCrossRow
#include "modules/morphology/kernels/element_cross.h"

#include "modules/morphology/kernels/element_cross_words.h"

namespace bitmorph::elements {

bool ErodeCrossRow(const FilterSpace::RowPass& row, int32_t width) {
  return CrossWords<Combine::any>(row, width, 0, WordsOf(width)) != 0;
}

bool DilateCrossRow(const FilterSpace::RowPass& row, int32_t width) {
  return CrossWords<Combine::all>(row, width, 0, WordsOf(width)) != 0;
}

FilterSpace::RowFilter CrossRowFilter(Combine op, RowPath path) {
  const bool any = op == Combine::any;
#if defined(__x86_64__) || defined(__i386__)
  if (path != RowPath::portable) return any ? ErodeCrossAvx2 : DilateCrossAvx2;
#endif
  (void)path;
  return any ? ErodeCrossRow : DilateCrossRow;
}

}  // namespace bitmorph::elements
