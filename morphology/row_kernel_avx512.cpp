// The AVX-512 row kernel: eight output words (512 pixels) per step in the interior of a row.
//
// Functions
//   FilterRowAvx512
//
// Notes
//  1. Needs AVX512F, AVX512BW (byte shuffles) and AVX512VPOPCNTDQ (the change count); only the
//     functions here carry that target, and the dispatcher checks all three.
//  2. The eight words of a step share the shift t; their 64-byte loads at q and q + 8 end inside
//     the bytes that make the eighth word an interior word. Row ends use the portable helpers.
#include "morphology/row_kernel.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

namespace bitmorph::rows {
namespace {

#define BITMORPH_AVX512 __attribute__((target("avx512f,avx512bw,avx512vpopcntdq,popcnt")))

// The zero-masked forms with a full mask: the unmasked ones trip g++ 12's uninitialized
// warnings inside its own headers.
constexpr __mmask8 kAll = 0xFF;

BITMORPH_AVX512 inline __m512i ByteSwapIndex() {
  return _mm512_set_epi64(0x08090a0b0c0d0e0fLL, 0x0001020304050607LL, 0x08090a0b0c0d0e0fLL,
                          0x0001020304050607LL, 0x08090a0b0c0d0e0fLL, 0x0001020304050607LL,
                          0x08090a0b0c0d0e0fLL, 0x0001020304050607LL);
}

BITMORPH_AVX512 inline __m512i LoadBigEndian(const uint8_t* at, __m512i swap) {
  return _mm512_shuffle_epi8(_mm512_loadu_si512(at), swap);
}

BITMORPH_AVX512 inline __m512i Funnel512(__m512i lo, __m512i hi, __m128i k, __m128i back) {
  return _mm512_or_si512(_mm512_maskz_sll_epi64(kAll, lo, k),
                         _mm512_maskz_srl_epi64(kAll, hi, back));
}

template <bool kErosion, RowWrite kWrite>
BITMORPH_AVX512 int64_t Interior512(const RowJob& job, int64_t first, int64_t end) {
  const __m512i swap = ByteSwapIndex();
  const int64_t m = job.sx + 64 * first - 1;
  const int64_t q0 = m >> 3;
  const auto t = static_cast<int>(m - 8 * q0);
  const __m128i left_k = _mm_cvtsi32_si128(t), left_back = _mm_cvtsi32_si128(64 - t);
  const __m128i mid_k = _mm_cvtsi32_si128(t + 1), mid_back = _mm_cvtsi32_si128(63 - t);
  const __m128i right_k = _mm_cvtsi32_si128(t + 2), right_back = _mm_cvtsi32_si128(62 - t);
  __m512i counts = _mm512_setzero_si512();
  int64_t j = first;
  for (; j + 8 <= end; j += 8) {
    const int64_t q = q0 + 8 * (j - first);
    const __m512i a_lo = LoadBigEndian(job.above + q, swap);
    const __m512i a_hi = LoadBigEndian(job.above + q + 8, swap);
    const __m512i c_lo = LoadBigEndian(job.centre + q, swap);
    const __m512i c_hi = LoadBigEndian(job.centre + q + 8, swap);
    const __m512i b_lo = LoadBigEndian(job.below + q, swap);
    const __m512i b_hi = LoadBigEndian(job.below + q + 8, swap);
    // 0xFE: a | b | c, 0x80: a & b & c.
    constexpr int kVertical = kErosion ? 0xFE : 0x80;
    const __m512i v_lo = _mm512_ternarylogic_epi64(a_lo, c_lo, b_lo, kVertical);
    const __m512i v_hi = _mm512_ternarylogic_epi64(a_hi, c_hi, b_hi, kVertical);
    const __m512i left = Funnel512(v_lo, v_hi, left_k, left_back);
    const __m512i mid = Funnel512(v_lo, v_hi, mid_k, mid_back);
    const __m512i right = Funnel512(v_lo, v_hi, right_k, right_back);
    const __m512i self = Funnel512(c_lo, c_hi, mid_k, mid_back);
    const __m512i next = _mm512_ternarylogic_epi64(left, mid, right, kVertical);
    const __m512i diff = _mm512_xor_si512(next, self);
    uint8_t* at = job.out + 8 * j;
    if constexpr (kWrite == RowWrite::replace) {
      _mm512_storeu_si512(at, _mm512_shuffle_epi8(next, swap));
    } else {
      if (_mm512_test_epi64_mask(diff, diff) == 0) continue;
      const __m512i held = _mm512_loadu_si512(at);
      const __m512i bits = _mm512_shuffle_epi8(diff, swap);
      _mm512_storeu_si512(
          at, kErosion ? _mm512_or_si512(held, bits) : _mm512_maskz_andnot_epi64(kAll, bits, held));
    }
    counts = _mm512_add_epi64(counts, _mm512_popcnt_epi64(diff));
  }
  alignas(64) int64_t lanes[8];
  _mm512_store_si512(lanes, counts);
  int64_t changed = 0;
  for (int64_t lane : lanes) changed += lane;
  for (; j < end; ++j) changed += FilterWordInterior(job, j);
  return changed;
}

template <bool kErosion, RowWrite kWrite>
BITMORPH_AVX512 int64_t Row512(const RowJob& job) {
  return FilterRowWith(job, Interior512<kErosion, kWrite>);
}

}  // namespace

int64_t FilterRowAvx512(const RowJob& job) {
  if (job.erosion) {
    return job.write == RowWrite::apply ? Row512<true, RowWrite::apply>(job)
                                        : Row512<true, RowWrite::replace>(job);
  }
  return job.write == RowWrite::apply ? Row512<false, RowWrite::apply>(job)
                                      : Row512<false, RowWrite::replace>(job);
}

}  // namespace bitmorph::rows

#else

namespace bitmorph::rows {
int64_t FilterRowAvx512(const RowJob& job) {
  return FilterRowPortable(job);
}
}  // namespace bitmorph::rows

#endif
