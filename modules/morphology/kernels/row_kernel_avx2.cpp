// The AVX2 row kernel: four output words (256 pixels) per step in the interior of a row.
//
// Functions
//   FilterRowAvx2
//
// Notes
//  1. Only the functions here carry target("avx2"); the rest of the library is built for the
//     baseline, and the dispatcher calls this kernel only when the CPU reports AVX2.
//  2. Byte-aligned rectangles read each interior word once at its own 8 bytes and take the
//     neighbour bits from the blocks on either side; other rectangles shift every window into
//     place from loads at q and q + 8. Either way the loads of a block end inside the bytes that
//     make its last word an interior word (InteriorWords), and the last, partial block masks its
//     loads and stores by word (vpmaskmovq: masked-off words are not accessed). The edge words
//     at both ends of a row go through the portable word helpers.
//  3. AVX2 has no 64-bit popcount; the change count uses the nibble table with vpshufb and
//     vpsadbw, summed per lane and added up once per row.
#include "modules/morphology/kernels/row_kernel.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

namespace bitmorph::rows {
namespace {

#define BITMORPH_AVX2 __attribute__((target("avx2,popcnt")))

BITMORPH_AVX2 inline __m256i LoadBigEndian(const uint8_t* at, __m256i swap) {
  return _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at)), swap);
}

BITMORPH_AVX2 inline __m256i FunnelAvx2(__m256i lo, __m256i hi, __m128i k, __m128i back) {
  return _mm256_or_si256(_mm256_sll_epi64(lo, k), _mm256_srl_epi64(hi, back));
}

// Per 64-bit lane, the number of set bits of v (nibble table and vpsadbw).
BITMORPH_AVX2 inline __m256i LanePopCounts(__m256i v) {
  const __m256i nibbles = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1, 1,
                                           2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
  const __m256i low = _mm256_set1_epi8(0x0F);
  const __m256i counts =
      _mm256_add_epi8(_mm256_shuffle_epi8(nibbles, _mm256_and_si256(v, low)),
                      _mm256_shuffle_epi8(nibbles, _mm256_and_si256(_mm256_srli_epi16(v, 4), low)));
  return _mm256_sad_epu8(counts, _mm256_setzero_si256());
}

BITMORPH_AVX2 inline int64_t SumLanes(__m256i v) {
  return _mm256_extract_epi64(v, 0) + _mm256_extract_epi64(v, 1) + _mm256_extract_epi64(v, 2) +
         _mm256_extract_epi64(v, 3);
}

// Lane mask of the words from .. to - 1 among the four of a block starting at `from`.
BITMORPH_AVX2 inline __m256i Lanes(int64_t from, int64_t to) {
  const int64_t n = to - from;
  return _mm256_cmpgt_epi64(_mm256_set1_epi64x(n), _mm256_setr_epi64x(0, 1, 2, 3));
}

// Big-endian words of the lanes given; the others read nothing and are 0.
BITMORPH_AVX2 inline __m256i LoadLanes(const uint8_t* at, __m256i lanes, bool all, __m256i swap) {
  const __m256i raw = all ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at))
                          : _mm256_maskload_epi64(reinterpret_cast<const long long*>(at), lanes);
  return _mm256_shuffle_epi8(raw, swap);
}

struct Block {
  __m256i v, centre;
};

template <bool kErosion>
BITMORPH_AVX2 inline Block LoadBlock(const RowJob& job, int64_t k, int64_t to, __m256i swap) {
  const int64_t at = (job.sx >> 3) + 8 * k;
  const bool all = to - k >= 4;
  const __m256i lanes = Lanes(k, to);
  const __m256i a = LoadLanes(job.above + at, lanes, all, swap);
  const __m256i c = LoadLanes(job.centre + at, lanes, all, swap);
  const __m256i b = LoadLanes(job.below + at, lanes, all, swap);
  Prefetch(job.below + at);
  const __m256i v = kErosion ? _mm256_or_si256(_mm256_or_si256(a, c), b)
                             : _mm256_and_si256(_mm256_and_si256(a, c), b);
  return {v, c};
}

// The interior when sx is a multiple of 8: every word is read once at its own 8 bytes, and the
// neighbour bits come from the blocks before and after instead of from loads that straddle
// cache lines. Word `end` is read as the last right neighbour (InteriorWords keeps it
// readable); the word before `first` is read by the portable helper.
template <bool kErosion, RowWrite kWrite>
BITMORPH_AVX2 int64_t InteriorAlignedAvx2(const RowJob& job, int64_t first, int64_t end) {
  const __m256i swap = _mm256_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6,
                                        5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8);
  const int64_t before = (job.sx >> 3) + 8 * (first - 1);
  const uint64_t a = LoadWord(job.above, before, job.readable);
  const uint64_t c = LoadWord(job.centre, before, job.readable);
  const uint64_t b = LoadWord(job.below, before, job.readable);
  __m256i prev = _mm256_set1_epi64x(static_cast<int64_t>(kErosion ? a | c | b : a & c & b));
  Block cur = LoadBlock<kErosion>(job, first, end + 1, swap);
  __m256i counts = _mm256_setzero_si256();
  for (int64_t j = first; j < end; j += 4) {
    const Block next = j + 4 <= end ? LoadBlock<kErosion>(job, j + 4, end + 1, swap)
                                    : Block{_mm256_setzero_si256(), _mm256_setzero_si256()};
    // [prev3, cur0, cur1, cur2] and [cur1, cur2, cur3, next0].
    const __m256i before_words =
        _mm256_alignr_epi8(cur.v, _mm256_permute2x128_si256(prev, cur.v, 0x21), 8);
    const __m256i after_words =
        _mm256_alignr_epi8(_mm256_permute2x128_si256(cur.v, next.v, 0x21), cur.v, 8);
    const __m256i left =
        _mm256_or_si256(_mm256_srli_epi64(cur.v, 1), _mm256_slli_epi64(before_words, 63));
    const __m256i right =
        _mm256_or_si256(_mm256_slli_epi64(cur.v, 1), _mm256_srli_epi64(after_words, 63));
    const __m256i result = kErosion ? _mm256_or_si256(_mm256_or_si256(left, cur.v), right)
                                    : _mm256_and_si256(_mm256_and_si256(left, cur.v), right);
    const bool all = end - j >= 4;
    const __m256i lanes = Lanes(j, end);
    const __m256i diff = _mm256_and_si256(_mm256_xor_si256(result, cur.centre), lanes);
    auto* at = reinterpret_cast<long long*>(job.out + 8 * j);
    PrefetchForWrite(job.out + 8 * j);
    if constexpr (kWrite == RowWrite::replace) {
      const __m256i bits = _mm256_shuffle_epi8(result, swap);
      if (all) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), bits);
      } else {
        _mm256_maskstore_epi64(at, lanes, bits);
      }
      counts = _mm256_add_epi64(counts, LanePopCounts(diff));
    } else {
      const __m256i held = all ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at))
                               : _mm256_maskload_epi64(at, lanes);
      const __m256i bits = _mm256_shuffle_epi8(diff, swap);
      const __m256i merged =
          kErosion ? _mm256_or_si256(held, bits) : _mm256_andnot_si256(bits, held);
      if (all) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), merged);
      } else {
        _mm256_maskstore_epi64(at, lanes, merged);
      }
      counts = _mm256_add_epi64(counts, LanePopCounts(diff));
    }
    prev = cur.v;
    cur = next;
  }
  return SumLanes(counts);
}

template <bool kErosion, RowWrite kWrite>
BITMORPH_AVX2 int64_t InteriorAvx2(const RowJob& job, int64_t first, int64_t end) {
  if (end > first && job.sx % 8 == 0) return InteriorAlignedAvx2<kErosion, kWrite>(job, first, end);
  const __m256i swap = _mm256_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6,
                                        5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8);
  const int64_t m = job.sx + 64 * first - 1;
  const int64_t q0 = m >> 3;
  const auto t = static_cast<int>(m - 8 * q0);
  const __m128i left_k = _mm_cvtsi32_si128(t), left_back = _mm_cvtsi32_si128(64 - t);
  const __m128i mid_k = _mm_cvtsi32_si128(t + 1), mid_back = _mm_cvtsi32_si128(63 - t);
  const __m128i right_k = _mm_cvtsi32_si128(t + 2), right_back = _mm_cvtsi32_si128(62 - t);
  __m256i counts = _mm256_setzero_si256();
  int64_t j = first;
  for (; j + 4 <= end; j += 4) {
    const int64_t q = q0 + 8 * (j - first);
    const __m256i a_lo = LoadBigEndian(job.above + q, swap);
    const __m256i a_hi = LoadBigEndian(job.above + q + 8, swap);
    const __m256i c_lo = LoadBigEndian(job.centre + q, swap);
    const __m256i c_hi = LoadBigEndian(job.centre + q + 8, swap);
    const __m256i b_lo = LoadBigEndian(job.below + q, swap);
    const __m256i b_hi = LoadBigEndian(job.below + q + 8, swap);
    Prefetch(job.below + q);
    PrefetchForWrite(job.out + 8 * j);
    __m256i v_lo, v_hi;
    if constexpr (kErosion) {
      v_lo = _mm256_or_si256(_mm256_or_si256(a_lo, c_lo), b_lo);
      v_hi = _mm256_or_si256(_mm256_or_si256(a_hi, c_hi), b_hi);
    } else {
      v_lo = _mm256_and_si256(_mm256_and_si256(a_lo, c_lo), b_lo);
      v_hi = _mm256_and_si256(_mm256_and_si256(a_hi, c_hi), b_hi);
    }
    const __m256i left = FunnelAvx2(v_lo, v_hi, left_k, left_back);
    const __m256i mid = FunnelAvx2(v_lo, v_hi, mid_k, mid_back);
    const __m256i right = FunnelAvx2(v_lo, v_hi, right_k, right_back);
    const __m256i self = FunnelAvx2(c_lo, c_hi, mid_k, mid_back);
    const __m256i next = kErosion ? _mm256_or_si256(_mm256_or_si256(left, mid), right)
                                  : _mm256_and_si256(_mm256_and_si256(left, mid), right);
    const __m256i diff = _mm256_xor_si256(next, self);
    auto* at = reinterpret_cast<__m256i*>(job.out + 8 * j);
    if constexpr (kWrite == RowWrite::replace) {
      _mm256_storeu_si256(at, _mm256_shuffle_epi8(next, swap));
      counts = _mm256_add_epi64(counts, LanePopCounts(diff));
    } else {
      const __m256i held = _mm256_loadu_si256(at);
      const __m256i bits = _mm256_shuffle_epi8(diff, swap);
      _mm256_storeu_si256(at,
                          kErosion ? _mm256_or_si256(held, bits) : _mm256_andnot_si256(bits, held));
      counts = _mm256_add_epi64(counts, LanePopCounts(diff));
    }
  }
  int64_t changed = SumLanes(counts);
  for (; j < end; ++j) changed += FilterWordInterior(job, j);
  return changed;
}

template <bool kErosion, RowWrite kWrite>
BITMORPH_AVX2 int64_t RowAvx2(const RowJob& job) {
  return FilterRowWith(job, InteriorAvx2<kErosion, kWrite>);
}

}  // namespace

int64_t FilterRowAvx2(const RowJob& job) {
  if (job.erosion) {
    return job.write == RowWrite::apply ? RowAvx2<true, RowWrite::apply>(job)
                                        : RowAvx2<true, RowWrite::replace>(job);
  }
  return job.write == RowWrite::apply ? RowAvx2<false, RowWrite::apply>(job)
                                      : RowAvx2<false, RowWrite::replace>(job);
}

}  // namespace bitmorph::rows

#else

namespace bitmorph::rows {
int64_t FilterRowAvx2(const RowJob& job) {
  return FilterRowPortable(job);
}
}  // namespace bitmorph::rows

#endif
