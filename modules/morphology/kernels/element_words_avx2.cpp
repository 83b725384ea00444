// The AVX2 element word steps: four words (256 positions) per step.
//
// Functions
//   kAvx2Words
//
// Notes
//  1. Every step runs its bulk in whole vectors and hands the words before and after it to the
//     portable step of the same kind, on buffers offset by whole words (the steps do not depend
//     on where a buffer starts), so the ends of a row and its padding follow one code.
//  2. A shift by a count of 64 gives 0 in vpsrlq, so the shifted pair needs no case for a
//     whole-word offset.
//  3. Row bytes are read only in whole words that lie before the row's last word: the bulk of
//     `load` stops 5 words before it, `store_run` and `store_words` store whole words only.
#include "modules/morphology/kernels/element_avx2.h"
#include "modules/morphology/kernels/element_word_helpers.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#include <algorithm>

namespace bitmorph::elements {
namespace {

BITMORPH_ELEMENT_AVX2 inline __m256i LoadWords(const uint64_t* at) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
}

BITMORPH_ELEMENT_AVX2 inline void StoreWords(uint64_t* at, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), v);
}

// The four words that start r bits into lo:hi, hi the words one further on; back = 64 - r.
BITMORPH_ELEMENT_AVX2 inline __m256i ShiftedPair(__m256i lo, __m256i hi, __m128i r, __m128i back) {
  return _mm256_or_si256(_mm256_sll_epi64(lo, r), _mm256_srl_epi64(hi, back));
}

// A word offset split as in the portable steps: floor(v / 64) and the shift counts.
struct Offset {
  int64_t word;
  __m128i r, back;
};

BITMORPH_ELEMENT_AVX2 inline Offset OffsetOf(int64_t v) {
  const int64_t word = v >= 0 ? v / 64 : -((-v + 63) / 64);
  const int64_t r = v - 64 * word;
  return {word, _mm_cvtsi64_si128(r), _mm_cvtsi64_si128(64 - r)};
}

BITMORPH_ELEMENT_AVX2 inline __m256i LevelAt(const uint64_t* level, const Offset& o, int64_t j) {
  return ShiftedPair(LoadWords(level + o.word + j), LoadWords(level + o.word + j + 1), o.r, o.back);
}

BITMORPH_ELEMENT_AVX2 void Load(const uint8_t* row, int64_t width, int64_t from, uint64_t* s,
                                int64_t count, Combine op) {
  const Offset o = OffsetOf(from);
  const int64_t words = WordsOf(width);
  // Vector j reads row words o.word + j .. o.word + j + 4, all whole words before the last.
  const int64_t first = std::min(count, std::max<int64_t>(0, -o.word));
  int64_t j = first;
  kPortableWords.load(row, width, from, s, first, op);
  const __m256i swap = SwapIndexAvx2();
  for (; j + 4 <= count && o.word + j + 5 < words; j += 4) {
    const uint8_t* at = row + 8 * (o.word + j);
    const __m256i lo =
        _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at)), swap);
    const __m256i hi =
        _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 8)), swap);
    StoreWords(s + j, ShiftedPair(lo, hi, o.r, o.back));
  }
  kPortableWords.load(row, width, from + 64 * j, s + j, count - j, op);
}

template <Combine kOp>
BITMORPH_ELEMENT_AVX2 int64_t TwiceBulk(const uint64_t* src, uint64_t* dst, int64_t count,
                                        int64_t k) {
  const Offset o = OffsetOf(k);
  int64_t j = 0;
  for (; j + 4 <= count; j += 4) {
    const __m256i v = LoadWords(src + j);
    StoreWords(dst + j, ApplyAvx2<kOp>(v, LevelAt(src, o, j)));
  }
  return j;
}

BITMORPH_ELEMENT_AVX2 void Twice(const uint64_t* src, uint64_t* dst, int64_t count, int64_t k,
                                 Combine op) {
  const int64_t j = op == Combine::any ? TwiceBulk<Combine::any>(src, dst, count, k)
                                       : TwiceBulk<Combine::all>(src, dst, count, k);
  kPortableWords.twice(src + j, dst + j, count - j, k, op);
}

template <Combine kOp>
BITMORPH_ELEMENT_AVX2 int64_t StoreRunBulk(const uint64_t* level, int64_t a, int64_t b,
                                           uint8_t* out, int64_t width) {
  const Offset oa = OffsetOf(a);
  const Offset ob = OffsetOf(b);
  const __m256i swap = SwapIndexAvx2();
  int64_t j = 0;
  for (; j + 4 <= width / 64; j += 4) {
    const __m256i v = ApplyAvx2<kOp>(LevelAt(level, oa, j), LevelAt(level, ob, j));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8 * j), _mm256_shuffle_epi8(v, swap));
  }
  return j;
}

BITMORPH_ELEMENT_AVX2 void StoreRun(const uint64_t* level, int64_t a, int64_t b, uint8_t* out,
                                    int64_t width, Combine op) {
  const int64_t j = op == Combine::any ? StoreRunBulk<Combine::any>(level, a, b, out, width)
                                       : StoreRunBulk<Combine::all>(level, a, b, out, width);
  kPortableWords.store_run(level + j, a, b, out + 8 * j, width - 64 * j, op);
}

template <Combine kOp>
BITMORPH_ELEMENT_AVX2 int64_t AddRunBulk(const uint64_t* level, int64_t a, int64_t b, uint64_t* acc,
                                         int64_t count) {
  const Offset oa = OffsetOf(a);
  const Offset ob = OffsetOf(b);
  int64_t j = 0;
  for (; j + 4 <= count; j += 4) {
    const __m256i run = ApplyAvx2<kOp>(LevelAt(level, oa, j), LevelAt(level, ob, j));
    StoreWords(acc + j, ApplyAvx2<kOp>(LoadWords(acc + j), run));
  }
  return j;
}

BITMORPH_ELEMENT_AVX2 void AddRun(const uint64_t* level, int64_t a, int64_t b, uint64_t* acc,
                                  int64_t count, Combine op) {
  const int64_t j = op == Combine::any ? AddRunBulk<Combine::any>(level, a, b, acc, count)
                                       : AddRunBulk<Combine::all>(level, a, b, acc, count);
  kPortableWords.add_run(level + j, a, b, acc + j, count - j, op);
}

BITMORPH_ELEMENT_AVX2 void StoreRowWords(const uint64_t* words, uint8_t* out, int64_t width) {
  const __m256i swap = SwapIndexAvx2();
  int64_t j = 0;
  for (; j + 4 <= width / 64; j += 4) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8 * j),
                        _mm256_shuffle_epi8(LoadWords(words + j), swap));
  }
  kPortableWords.store_words(words + j, out + 8 * j, width - 64 * j);
}

// Rows of at most this many go through the vector loop; more are combined in groups.
constexpr int64_t kGroupRows = 16;

// kCount > 0: that many rows, unrolled; 0: `count` rows.
template <Combine kOp, int kCount>
BITMORPH_ELEMENT_AVX2 int64_t CombineRowsBulk(const uint8_t* const* rows, int64_t count,
                                              uint8_t* out, int64_t width) {
  const int64_t last = (width + 7) / 8 - 1;
  const int64_t n = kCount > 0 ? kCount : count;
  int64_t i = 0;
  for (; i + 32 <= last; i += 32) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[0] + i));
    for (int64_t k = 1; k < n; ++k) {
      v = ApplyAvx2<kOp>(v, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[k] + i)));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), v);
  }
  return i;
}

template <Combine kOp>
BITMORPH_ELEMENT_AVX2 int64_t CombineRowsOf(const uint8_t* const* rows, int64_t count, uint8_t* out,
                                            int64_t width) {
  switch (count) {
    case 1:
      return CombineRowsBulk<kOp, 1>(rows, count, out, width);
    case 2:
      return CombineRowsBulk<kOp, 2>(rows, count, out, width);
    case 3:
      return CombineRowsBulk<kOp, 3>(rows, count, out, width);
    default:
      return CombineRowsBulk<kOp, 0>(rows, count, out, width);
  }
}

BITMORPH_ELEMENT_AVX2 void CombineRows(const uint8_t* const* rows, int64_t count, uint8_t* out,
                                       int64_t width, Combine op) {
  if (count > kGroupRows) {
    kPortableWords.combine_rows(rows, count, out, width, op);
    return;
  }
  const int64_t i = op == Combine::any ? CombineRowsOf<Combine::any>(rows, count, out, width)
                                       : CombineRowsOf<Combine::all>(rows, count, out, width);
  const uint8_t* rest[kGroupRows];
  for (int64_t k = 0; k < count; ++k) rest[k] = rows[k] + i;
  kPortableWords.combine_rows(rest, count, out + i, width - 8 * i, op);
}

}  // namespace

const ElementWords kAvx2Words = {Load, Twice, StoreRun, AddRun, StoreRowWords, CombineRows};

}  // namespace bitmorph::elements

#endif
