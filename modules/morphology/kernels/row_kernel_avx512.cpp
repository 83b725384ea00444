// The AVX-512 row kernel: eight output words (512 pixels) per step.
//
// Functions
//   FilterRowAvx512
//
// Notes
//  1. Needs AVX512F, AVX512BW (byte shuffles and byte masks) and AVX512VPOPCNTDQ (the change
//     count); only the functions here carry that target, and the dispatcher checks all three.
//  2. Byte-aligned rectangles (sx a multiple of 8: the whole image, every engine rectangle) run
//     the whole row in blocks (RowAligned512): each word is read once at its own 8 bytes, the
//     neighbour bits come from the blocks on either side, and the blocks at the row's end apply
//     every border rule with byte-masked loads and stores (EdgeBlock512), so that no byte past
//     the readable ones is read and no output byte past the rectangle's is touched. A masked-off
//     byte is not accessed at all.
//  3. Other rectangles shift every window into place (loads at q and q + 8 with the shift t of
//     the row) in their interior; their edge words use the portable word helpers.
#include "modules/morphology/kernels/row_kernel.h"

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

BITMORPH_AVX512 inline __m512i LoadBigEndian(const uint8_t* at, __mmask8 lanes, __m512i swap) {
  return _mm512_shuffle_epi8(_mm512_maskz_loadu_epi64(lanes, at), swap);
}

BITMORPH_AVX512 inline __m512i Funnel512(__m512i lo, __m512i hi, __m128i k, __m128i back) {
  return _mm512_or_si512(_mm512_maskz_sll_epi64(kAll, lo, k),
                         _mm512_maskz_srl_epi64(kAll, hi, back));
}

// The shifts of one row's steps: t for the left window, t + 1 and t + 2.
struct Shifts {
  __m128i left_k, left_back, mid_k, mid_back, right_k, right_back;
};

// Words j .. j + 7 of the lanes given (a partial step masks the words after the interior; its
// masked loads read nothing there). Returns the changed pixels.
template <bool kErosion, RowWrite kWrite>
BITMORPH_AVX512 inline __m512i Step512(const RowJob& job, int64_t j, int64_t q, __mmask8 lanes,
                                       const Shifts& s, __m512i swap) {
  const __m512i a_lo = LoadBigEndian(job.above + q, lanes, swap);
  const __m512i a_hi = LoadBigEndian(job.above + q + 8, lanes, swap);
  const __m512i c_lo = LoadBigEndian(job.centre + q, lanes, swap);
  const __m512i c_hi = LoadBigEndian(job.centre + q + 8, lanes, swap);
  const __m512i b_lo = LoadBigEndian(job.below + q, lanes, swap);
  const __m512i b_hi = LoadBigEndian(job.below + q + 8, lanes, swap);
  Prefetch(job.below + q);
  PrefetchForWrite(job.out + 8 * j);
  // 0xFE: a | b | c, 0x80: a & b & c.
  constexpr int kCombine = kErosion ? 0xFE : 0x80;
  const __m512i v_lo = _mm512_ternarylogic_epi64(a_lo, c_lo, b_lo, kCombine);
  const __m512i v_hi = _mm512_ternarylogic_epi64(a_hi, c_hi, b_hi, kCombine);
  const __m512i left = Funnel512(v_lo, v_hi, s.left_k, s.left_back);
  const __m512i mid = Funnel512(v_lo, v_hi, s.mid_k, s.mid_back);
  const __m512i right = Funnel512(v_lo, v_hi, s.right_k, s.right_back);
  const __m512i self = Funnel512(c_lo, c_hi, s.mid_k, s.mid_back);
  const __m512i next = _mm512_ternarylogic_epi64(left, mid, right, kCombine);
  const __m512i diff = _mm512_maskz_xor_epi64(lanes, next, self);
  uint8_t* at = job.out + 8 * j;
  if constexpr (kWrite == RowWrite::replace) {
    _mm512_mask_storeu_epi64(at, lanes, _mm512_shuffle_epi8(next, swap));
  } else {
    const __m512i held = _mm512_maskz_loadu_epi64(lanes, at);
    const __m512i bits = _mm512_shuffle_epi8(diff, swap);
    _mm512_mask_storeu_epi64(
        at, lanes,
        kErosion ? _mm512_or_si512(held, bits) : _mm512_maskz_andnot_epi64(kAll, bits, held));
  }
  return diff;
}

// The vertical combination and the centre row of the words k .. k + 7 that `lanes` selects, read
// at their own byte offsets (sx a multiple of 8).
struct Block {
  __m512i v, centre;
};

template <bool kErosion>
BITMORPH_AVX512 inline Block LoadBlock(const RowJob& job, int64_t k, __mmask8 lanes, __m512i swap) {
  const int64_t at = (job.sx >> 3) + 8 * k;
  const __m512i a = LoadBigEndian(job.above + at, lanes, swap);
  const __m512i c = LoadBigEndian(job.centre + at, lanes, swap);
  const __m512i b = LoadBigEndian(job.below + at, lanes, swap);
  Prefetch(job.below + at);
  return {_mm512_ternarylogic_epi64(a, c, b, kErosion ? 0xFE : 0x80), c};
}

BITMORPH_AVX512 inline __mmask8 Lanes(int64_t from, int64_t to) {
  if (to <= from) return 0;
  return to - from >= 8 ? kAll : static_cast<__mmask8>((1u << (to - from)) - 1);
}

// Byte mask of the first n bytes of 64 (n clamped to 0 .. 64).
BITMORPH_AVX512 inline __mmask64 FirstBytes(int64_t n) {
  if (n <= 0) return 0;
  return n >= 64 ? ~__mmask64{0} : (__mmask64{1} << n) - 1;
}

BITMORPH_AVX512 inline __m512i Ones() {
  return _mm512_set1_epi64(-1);
}

// Per lane, the MSB-first mask of the bits i < n (n clamped to 0 .. 64).
BITMORPH_AVX512 inline __m512i BitsBelow(__m512i n) {
  const __m512i clamped = _mm512_maskz_min_epi64(
      kAll, _mm512_maskz_max_epi64(kAll, n, _mm512_setzero_si512()), _mm512_set1_epi64(64));
  return _mm512_xor_si512(_mm512_maskz_srlv_epi64(kAll, Ones(), clamped), Ones());
}

// Columns outside the image become the neutral value of the vertical combination.
template <bool kErosion>
BITMORPH_AVX512 inline __m512i Neutralize(__m512i v, __m512i inside) {
  return kErosion ? _mm512_and_si512(v, inside)
                  : _mm512_or_si512(v, _mm512_xor_si512(inside, Ones()));
}

// Bytes at .. at + 63 of the three rows, as far as they are readable, combined vertically.
template <bool kErosion>
BITMORPH_AVX512 inline Block LoadEdgeBlock(const RowJob& job, int64_t at, __mmask64 bytes,
                                           __m512i swap) {
  const __m512i a = _mm512_shuffle_epi8(_mm512_maskz_loadu_epi8(bytes, job.above + at), swap);
  const __m512i c = _mm512_shuffle_epi8(_mm512_maskz_loadu_epi8(bytes, job.centre + at), swap);
  const __m512i b = _mm512_shuffle_epi8(_mm512_maskz_loadu_epi8(bytes, job.below + at), swap);
  return {_mm512_ternarylogic_epi64(a, c, b, kErosion ? 0xFE : 0x80), c};
}

// Words j .. j + 7 with every border rule (the lanes' own columns decide: image edge, first
// padding column, padding beyond, rectangle end). Loads and stores are byte-masked to the
// readable bytes and to the rectangle's output bytes. `prev` holds the neutralised combination
// of word j - 1 and receives that of word j + 7.
template <bool kErosion, RowWrite kWrite>
BITMORPH_AVX512 inline __m512i EdgeBlock512(const RowJob& job, int64_t j, __m512i& prev,
                                            __m512i swap) {
  const int64_t at = (job.sx >> 3) + 8 * j;
  const Block cur = LoadEdgeBlock<kErosion>(job, at, FirstBytes(job.readable - at), swap);
  // Only word j + 8 of the following bytes matters: its first column is the last right neighbour.
  const Block next =
      LoadEdgeBlock<kErosion>(job, at + 64, FirstBytes(job.readable - at - 64) & 0xFF, swap);
  const __m512i offsets = _mm512_setr_epi64(0, 64, 128, 192, 256, 320, 384, 448);
  const __m512i edge =  // per lane: bit of the first padding column
      _mm512_sub_epi64(_mm512_set1_epi64(job.width - job.sx - 64 * j), offsets);
  const __m512i inside = BitsBelow(edge);
  const __m512i inside_pad = BitsBelow(_mm512_add_epi64(edge, _mm512_set1_epi64(1)));
  const __m512i next_inside = BitsBelow(_mm512_set1_epi64(job.width - job.sx - 64 * (j + 8)));
  const __m512i v = Neutralize<kErosion>(cur.v, inside);
  const __m512i v_next = Neutralize<kErosion>(next.v, next_inside);
  const __m512i left = _mm512_or_si512(
      _mm512_maskz_srli_epi64(kAll, v, 1),
      _mm512_maskz_slli_epi64(kAll, _mm512_maskz_alignr_epi64(kAll, v, prev, 7), 63));
  const __m512i right = _mm512_or_si512(
      _mm512_maskz_slli_epi64(kAll, v, 1),
      _mm512_maskz_srli_epi64(kAll, _mm512_maskz_alignr_epi64(kAll, v_next, v, 1), 63));
  const __m512i h = _mm512_ternarylogic_epi64(left, v, right, kErosion ? 0xFE : 0x80);
  // The first padding column sees column width - 1 (its left window, never neutralised).
  const __m512i pad = _mm512_maskz_andnot_epi64(kAll, inside, inside_pad);
  __m512i result = _mm512_and_si512(h, inside);
  if constexpr (kErosion) {
    result = _mm512_or_si512(result, _mm512_and_si512(_mm512_or_si512(cur.centre, left), pad));
    result = _mm512_or_si512(result, _mm512_maskz_andnot_epi64(kAll, inside_pad, cur.centre));
  } else {
    result = _mm512_or_si512(result, _mm512_and_si512(_mm512_and_si512(cur.centre, left), pad));
  }
  const __m512i rect = BitsBelow(_mm512_sub_epi64(_mm512_set1_epi64(job.w - 64 * j), offsets));
  const __m512i diff = _mm512_and_si512(_mm512_xor_si512(result, cur.centre), rect);
  const __mmask64 out_bytes = FirstBytes((job.w + 7) / 8 - 8 * j);
  uint8_t* out = job.out + 8 * j;
  const __m512i held = _mm512_shuffle_epi8(_mm512_maskz_loadu_epi8(out_bytes, out), swap);
  __m512i merged;
  if constexpr (kWrite == RowWrite::replace) {
    merged = _mm512_or_si512(_mm512_maskz_andnot_epi64(kAll, rect, held),
                             _mm512_and_si512(result, rect));
  } else {
    merged = kErosion ? _mm512_or_si512(held, diff) : _mm512_maskz_andnot_epi64(kAll, diff, held);
  }
  _mm512_mask_storeu_epi8(out, out_bytes, _mm512_shuffle_epi8(merged, swap));
  prev = v;
  return diff;
}

// A whole row when sx is a multiple of 8. Every word is read once, at its own 8 bytes; the
// neighbour bits come from the blocks before and after (valignq) instead of from loads that
// straddle cache lines. Blocks of words that lie wholly inside the image, the rectangle and the
// readable bytes take the short path; the rest of the row goes through EdgeBlock512. Left of
// column 0 the combination is neutral.
template <bool kErosion, RowWrite kWrite>
BITMORPH_AVX512 int64_t RowAligned512(const RowJob& job) {
  const __m512i swap = ByteSwapIndex();
  const int64_t words = (job.w + 63) / 64;
  // Words 0 .. whole - 1 lie wholly inside the image, the rectangle and the readable bytes.
  const int64_t base = job.sx >> 3;
  const int64_t whole = std::max<int64_t>(
      0, std::min({job.w / 64, (job.width - job.sx) / 64, (job.readable - base) / 8}));
  __m512i prev = kErosion ? _mm512_setzero_si512() : Ones();
  if (job.sx > 0) {
    const int64_t before = (job.sx >> 3) - 8;
    const uint64_t a = LoadWord(job.above, before, job.readable);
    const uint64_t c = LoadWord(job.centre, before, job.readable);
    const uint64_t b = LoadWord(job.below, before, job.readable);
    const uint64_t inside = BitRange(0, job.width - (job.sx - 64));
    const uint64_t v = kErosion ? (a | c | b) & inside : (a & c & b) | ~inside;
    prev = _mm512_set1_epi64(static_cast<int64_t>(v));
  }
  __m512i counts = _mm512_setzero_si512();
  int64_t j = 0;
  if (whole >= 8) {
    Block cur = LoadBlock<kErosion>(job, 0, kAll, swap);
    for (; j + 8 <= whole; j += 8) {
      Block next;
      if (j + 8 < whole) {
        next = LoadBlock<kErosion>(job, j + 8, Lanes(j + 8, whole), swap);
      } else {
        // The word after the last whole one: only its first column is a neighbour, and it may
        // lie outside the image (then neutral) or past the readable bytes.
        const int64_t at = base + 8 * whole;
        const uint64_t a = LoadWord(job.above, at, job.readable);
        const uint64_t c = LoadWord(job.centre, at, job.readable);
        const uint64_t b = LoadWord(job.below, at, job.readable);
        const uint64_t inside = BitRange(0, job.width - job.sx - 64 * whole);
        const uint64_t v = kErosion ? (a | c | b) & inside : (a & c & b) | ~inside;
        next = {_mm512_set1_epi64(static_cast<int64_t>(v)), _mm512_setzero_si512()};
      }
      const __m512i left = _mm512_or_si512(
          _mm512_maskz_srli_epi64(kAll, cur.v, 1),
          _mm512_maskz_slli_epi64(kAll, _mm512_maskz_alignr_epi64(kAll, cur.v, prev, 7), 63));
      const __m512i right = _mm512_or_si512(
          _mm512_maskz_slli_epi64(kAll, cur.v, 1),
          _mm512_maskz_srli_epi64(kAll, _mm512_maskz_alignr_epi64(kAll, next.v, cur.v, 1), 63));
      const __m512i result = _mm512_ternarylogic_epi64(left, cur.v, right, kErosion ? 0xFE : 0x80);
      const __m512i diff = _mm512_xor_si512(result, cur.centre);
      uint8_t* at = job.out + 8 * j;
      PrefetchForWrite(at);
      if constexpr (kWrite == RowWrite::replace) {
        _mm512_storeu_si512(at, _mm512_shuffle_epi8(result, swap));
      } else {
        const __m512i held = _mm512_loadu_si512(at);
        const __m512i bits = _mm512_shuffle_epi8(diff, swap);
        _mm512_storeu_si512(at, kErosion ? _mm512_or_si512(held, bits)
                                         : _mm512_maskz_andnot_epi64(kAll, bits, held));
      }
      counts = _mm512_add_epi64(counts, _mm512_popcnt_epi64(diff));
      prev = cur.v;
      cur = next;
    }
  }
  for (; j < words; j += 8) {
    counts = _mm512_add_epi64(
        counts, _mm512_popcnt_epi64(EdgeBlock512<kErosion, kWrite>(job, j, prev, swap)));
  }
  alignas(64) int64_t sums[8];
  _mm512_store_si512(sums, counts);
  int64_t changed = 0;
  for (int64_t lane : sums) changed += lane;
  return changed;
}

template <bool kErosion, RowWrite kWrite>
BITMORPH_AVX512 int64_t Interior512(const RowJob& job, int64_t first, int64_t end) {
  if (end <= first) return 0;
  const __m512i swap = ByteSwapIndex();
  const int64_t m = job.sx + 64 * first - 1;
  const int64_t q0 = m >> 3;
  const auto t = static_cast<int>(m - 8 * q0);
  const Shifts s = {_mm_cvtsi32_si128(t),     _mm_cvtsi32_si128(64 - t),
                    _mm_cvtsi32_si128(t + 1), _mm_cvtsi32_si128(63 - t),
                    _mm_cvtsi32_si128(t + 2), _mm_cvtsi32_si128(62 - t)};
  __m512i counts = _mm512_setzero_si512();
  int64_t j = first;
  for (; j + 8 <= end; j += 8) {
    const __m512i diff = Step512<kErosion, kWrite>(job, j, q0 + 8 * (j - first), kAll, s, swap);
    counts = _mm512_add_epi64(counts, _mm512_popcnt_epi64(diff));
  }
  if (j < end) {
    const auto lanes = static_cast<__mmask8>((1u << (end - j)) - 1);
    const __m512i diff = Step512<kErosion, kWrite>(job, j, q0 + 8 * (j - first), lanes, s, swap);
    counts = _mm512_add_epi64(counts, _mm512_popcnt_epi64(diff));
  }
  alignas(64) int64_t sums[8];
  _mm512_store_si512(sums, counts);
  int64_t changed = 0;
  for (int64_t lane : sums) changed += lane;
  return changed;
}

template <bool kErosion, RowWrite kWrite>
BITMORPH_AVX512 int64_t Row512(const RowJob& job) {
  if (job.sx % 8 == 0) return RowAligned512<kErosion, kWrite>(job);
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
