// The AVX2 3 x 3 cross row kernel: four words (256 pixels) a step in the interior of a row.
//
// Functions
//   ErodeCrossAvx2, DilateCrossAvx2
//
// Notes
//  1. The centre's neighbour words come from loads one word before and after the step's own
//     (words j - 1 .. j + 4), so a step needs no permutes; the first word and the words from
//     the row's second last on go through the portable CrossWords, so that every vector load
//     lies in whole words before the row's last.
//  2. Changes are told in memory order, against the reference's bytes as they are.
#include "modules/morphology/kernels/element_avx2.h"
#include "modules/morphology/kernels/element_cross_words.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

namespace bitmorph::elements {
namespace {

BITMORPH_ELEMENT_AVX2_HELPER __m256i Load(const uint8_t* at) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
}

template <Combine kOp>
BITMORPH_ELEMENT_AVX2 bool CrossAvx2(const FilterSpace::RowPass& row, int32_t width) {
  const int64_t words = WordsOf(width);
  const __m256i swap = SwapIndexAvx2();
  const uint8_t* reference = row.reference != nullptr ? row.reference : row.centre;
  uint64_t changes = CrossWords<kOp>(row, width, 0, words < 1 ? words : 1);
  __m256i vector_changes = _mm256_setzero_si256();
  int64_t j = 1;
  for (; j + 5 < words; j += 4) {
    const int64_t at = 8 * j;
    const __m256i centre = _mm256_shuffle_epi8(Load(row.centre + at), swap);
    const __m256i before = _mm256_shuffle_epi8(Load(row.centre + at - 8), swap);
    const __m256i after = _mm256_shuffle_epi8(Load(row.centre + at + 8), swap);
    const __m256i left =
        _mm256_or_si256(_mm256_srli_epi64(centre, 1), _mm256_slli_epi64(before, 63));
    const __m256i right =
        _mm256_or_si256(_mm256_add_epi64(centre, centre), _mm256_srli_epi64(after, 63));
    const __m256i horizontal = ApplyAvx2<kOp>(ApplyAvx2<kOp>(left, centre), right);
    const __m256i bytes =
        ApplyAvx2<kOp>(_mm256_shuffle_epi8(horizontal, swap),
                       ApplyAvx2<kOp>(Load(row.above + at), Load(row.below + at)));
    vector_changes = _mm256_or_si256(vector_changes, _mm256_xor_si256(bytes, Load(reference + at)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(row.out + at), bytes);
  }
  changes |= CrossWords<kOp>(row, width, j, words);
  return changes != 0 || !_mm256_testz_si256(vector_changes, vector_changes);
}

}  // namespace

bool ErodeCrossAvx2(const FilterSpace::RowPass& row, int32_t width) {
  return CrossAvx2<Combine::any>(row, width);
}

bool DilateCrossAvx2(const FilterSpace::RowPass& row, int32_t width) {
  return CrossAvx2<Combine::all>(row, width);
}

}  // namespace bitmorph::elements

#endif
