// The horizontal run combine of one row.
//
// Functions
//   CombineLine, LineScratchWords
//
// Notes
//  1. With S(s) = in(s + from) loaded into the scratch and n = to - from + 1, out(x) =
//     L_p(x) op L_p(x + n - p) (element_words.h, note 2). L_p is needed at positions below
//     width + n - p, so the pass that makes L_2k keeps to the positions below width + n - 2k;
//     the loaded row holds width + n - 1 positions and one word more, which is
//     what the shifted reads of every pass reach (a pass that makes L_2k on words below
//     ceil((width + n - 2k) / 64) reads words up to ceil((width + n - k) / 64)).
//  2. Clipping: from is raised to -(width - 1) and to lowered to width - 1, which keeps every
//     window of the row's pixels; a run that lies wholly outside the row leaves only neutral
//     pixels.
#include "modules/morphology/kernels/element_line.h"

#include <algorithm>
#include <bit>

#include "modules/morphology/kernels/element_words.h"

namespace bitmorph::elements {

int64_t LineScratchWords(int64_t width) {
  return WordsOf(3 * width) + 2;
}

void CombineLine(const uint8_t* in, uint8_t* out, int64_t width, RowRun run, Combine op,
                 uint64_t* scratch, RowPath path) {
  const ElementWords& words = ElementWordsOn(path);
  const int64_t from = std::max<int64_t>(run.from, 1 - width);
  const int64_t to = std::min<int64_t>(run.to, width - 1);
  if (from > to) {
    std::fill_n(scratch, WordsOf(width), NeutralWord(op));
    words.store_words(scratch, out, width);
    return;
  }
  const int64_t n = to - from + 1;
  const int64_t p = static_cast<int64_t>(std::bit_floor(static_cast<uint64_t>(n)));
  words.load(in, width, from, scratch, WordsOf(width + n - 1) + 1, op);
  for (int64_t k = 1; k < p; k *= 2) {
    words.twice(scratch, scratch, WordsOf(width + n - 2 * k), k, op);
  }
  words.store_run(scratch, 0, n - p, out, width, op);
}

}  // namespace bitmorph::elements
