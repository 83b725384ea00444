// The AVX-512 whole-row kernel: eight MSB-first words (512 pixels) per step.
//
// Functions
//   ErodeRowAvx512, DilateRowAvx512, ErodePlaneAvx512, DilatePlaneAvx512
//
// Notes
//  1. Uses AVX512F and AVX512BW (byte shuffles, byte masks), which the avx512 path checks;
//     only the functions here carry that target. The 1-bit funnel shifts are two shifts and a
//     ternary logic op rather than VBMI2's vpshldq/vpshrdq, so the path needs nothing more (a
//     VBMI2 variant measured no faster).
//  2. As in the AVX2 kernel, the three rows are combined vertically in memory order (one
//     vpternlogq), only that combination is swapped into big-endian words, and only the result is
//     swapped back; changes are told in memory order, against the rows as they were read. The
//     neighbour words come from the blocks before and after, held in registers, by one valignq
//     each.
//  3. The last block of a row may hold fewer than 64 bytes: it is read and written with byte
//     masks, and a masked-off byte is not accessed, so no byte past the row is touched. Its
//     columns past the image are made neutral before the horizontal step, and its padding bits
//     after pixel width - 1 are merged back from `out` before the store.
//  4. A row's shape (block count and the last block's masks) is worked out once a row, or once a
//     plane for a plane's rows.
//  5. Inside a row each step hints the row below and the output rows::kPrefetchBytes ahead: on
//     images far larger than the caches the hardware prefetcher alone left the row filter well
//     short of a memory copy's speed (bench/filter_core_bench, row_filter_avx512 at 32768).
#include "modules/morphology/kernels/row_kernel.h"
#include "modules/morphology/kernels/whole_row.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

namespace bitmorph::whole_rows {
namespace {

#define BITMORPH_AVX512 BITMORPH_WHOLE_ROW_AVX512

// The zero-masked forms with a full mask: the unmasked ones trip g++ 12's uninitialized
// warnings inside its own headers.
constexpr __mmask8 kAll = 0xFF;

BITMORPH_AVX512 inline __m512i SwapIndex() {
  return _mm512_set_epi64(0x08090a0b0c0d0e0fLL, 0x0001020304050607LL, 0x08090a0b0c0d0e0fLL,
                          0x0001020304050607LL, 0x08090a0b0c0d0e0fLL, 0x0001020304050607LL,
                          0x08090a0b0c0d0e0fLL, 0x0001020304050607LL);
}

// vpternlogq immediates.
constexpr int kOr3 = 0xFE;        // a | b | c
constexpr int kAnd3 = 0x80;       // a & b & c
constexpr int kOrXor = 0xF6;      // a | (b ^ c)
constexpr int kAndXor = 0x60;     // a & (b ^ c)
constexpr int kSelect = 0xCA;     // a ? b : c
constexpr int kOrThenAnd = 0xA8;  // (a | b) & c
constexpr int kAndOr = 0xE0;      // a & (b | c)

template <bool kErosion>
BITMORPH_AVX512 inline __m512i Neutral() {
  return kErosion ? _mm512_setzero_si512() : _mm512_set1_epi64(-1);
}

// A row of `width` pixels in 64-byte blocks; the last one holds `last_bytes` (1 .. 64) bytes.
struct Shape {
  int64_t blocks;
  __mmask64 last_bytes;
  __m512i last_words;  // the last block's pixel columns, as MSB-first words
  __m512i last_bits;   // the same in memory order
  bool partial;        // the row ends inside a byte: padding bits to keep
};

BITMORPH_AVX512 inline Shape ShapeOf(int64_t width, __m512i swap) {
  Shape s;
  const int64_t bytes = (width + 7) / 8;
  s.blocks = (bytes + 63) / 64;
  const int64_t tail = bytes - 64 * (s.blocks - 1);
  s.last_bytes = tail == 64 ? ~__mmask64{0} : (__mmask64{1} << tail) - 1;
  // Per word i, the first clamp(columns - 64 i, 0, 64) bits: all ones shifted right by that
  // count (a shift by 64 gives 0), inverted.
  const int64_t columns = width - 512 * (s.blocks - 1);
  const __m512i counts = _mm512_maskz_sub_epi64(
      kAll, _mm512_set1_epi64(columns), _mm512_set_epi64(448, 384, 320, 256, 192, 128, 64, 0));
  const __m512i clamped = _mm512_maskz_min_epi64(
      kAll, _mm512_maskz_max_epi64(kAll, counts, _mm512_setzero_si512()), _mm512_set1_epi64(64));
  const __m512i ones = _mm512_set1_epi64(-1);
  s.last_words = _mm512_xor_si512(_mm512_maskz_srlv_epi64(kAll, ones, clamped), ones);
  s.last_bits = _mm512_shuffle_epi8(s.last_words, swap);
  s.partial = width % 8 != 0;
  return s;
}

// A step's row pointers come from a local copy of the pass, so that stores through `out` do not
// make the compiler read them again.
using Rows = FilterSpace::RowPass;

// kLast: block k is the row's last one (masked, neutral past the image).
template <bool kLast>
BITMORPH_AVX512 inline __m512i Load(const uint8_t* row, int64_t k, const Shape& s) {
  if constexpr (kLast) return _mm512_maskz_loadu_epi8(s.last_bytes, row + 64 * k);
  return _mm512_loadu_si512(row + 64 * k);
}

template <bool kLast>
BITMORPH_AVX512 inline void Store(uint8_t* row, int64_t k, const Shape& s, __m512i v) {
  if constexpr (kLast) {
    _mm512_mask_storeu_epi8(row + 64 * k, s.last_bytes, v);
  } else {
    _mm512_storeu_si512(row + 64 * k, v);
  }
}

// One block of the three rows: the vertical combination as MSB-first words (neutral past the
// last column) and the centre row in memory order.
struct Column {
  __m512i v, centre;
};

template <bool kErosion, bool kLast>
[[gnu::always_inline]] BITMORPH_AVX512 inline Column LoadColumn(const Rows& row, int64_t k,
                                                                const Shape& s, __m512i swap) {
  const __m512i centre = Load<kLast>(row.centre, k, s);
  __m512i v = _mm512_shuffle_epi8(
      _mm512_ternarylogic_epi64(Load<kLast>(row.above, k, s), centre, Load<kLast>(row.below, k, s),
                                kErosion ? kOr3 : kAnd3),
      swap);
  if constexpr (kLast) v = _mm512_ternarylogic_epi64(s.last_words, v, Neutral<kErosion>(), kSelect);
  return Column{v, centre};
}

// The filtered words of `cur` from the blocks before and after it, in memory order.
template <bool kErosion>
[[gnu::always_inline]] BITMORPH_AVX512 inline __m512i FilterWords(__m512i before, __m512i cur,
                                                                  __m512i after, __m512i swap) {
  // [before7, v0 .. v6] and [v1 .. v7, after0].
  const __m512i left_words = _mm512_maskz_alignr_epi64(kAll, cur, before, 7);
  const __m512i right_words = _mm512_maskz_alignr_epi64(kAll, after, cur, 1);
  const __m512i left_lo = _mm512_maskz_srli_epi64(kAll, cur, 1);
  const __m512i left_hi = _mm512_maskz_slli_epi64(kAll, left_words, 63);
  const __m512i right_hi = _mm512_add_epi64(cur, cur);
  const __m512i right_lo = _mm512_maskz_srli_epi64(kAll, right_words, 63);
  __m512i result;
  if constexpr (kErosion) {
    result = _mm512_ternarylogic_epi64(_mm512_ternarylogic_epi64(left_lo, left_hi, cur, kOr3),
                                       right_hi, right_lo, kOr3);
  } else {
    result = _mm512_ternarylogic_epi64(_mm512_ternarylogic_epi64(left_lo, left_hi, cur, kOrThenAnd),
                                       right_hi, right_lo, kAndOr);
  }
  return _mm512_shuffle_epi8(result, swap);
}

// What a row's steps gather: the OR of the changes.
struct Changes {
  __m512i any;
  BITMORPH_AVX512 Changes() : any(_mm512_setzero_si512()) {}
  BITMORPH_AVX512 void Add(__m512i result, __m512i told) {
    any = _mm512_ternarylogic_epi64(any, result, told, kOrXor);
  }
  BITMORPH_AVX512 void Add(__m512i diff) { any = _mm512_or_si512(any, diff); }
  BITMORPH_AVX512 bool Result() const { return _mm512_test_epi64_mask(any, any) != 0; }
};

// Output block k of `cur` between `before` and `after`. The block's changes go to `changes`
// before anything is stored, so that out may be the reference row. kReference: changes are told
// against row.reference instead of the centre row.
template <bool kErosion, bool kReference, bool kLast>
[[gnu::always_inline]] BITMORPH_AVX512 inline void Step(const Rows& row, int64_t k, const Shape& s,
                                                        __m512i before, const Column& cur,
                                                        __m512i after, Changes& changes,
                                                        __m512i swap) {
  const __m512i result = FilterWords<kErosion>(before, cur.v, after, swap);
  const __m512i told = kReference ? Load<kLast>(row.reference, k, s) : cur.centre;
  if constexpr (kLast) {
    changes.Add(_mm512_ternarylogic_epi64(s.last_bits, result, told, kAndXor));
  } else {
    changes.Add(result, told);
  }
  __m512i value = result;
  if (kLast && s.partial) {
    value = _mm512_ternarylogic_epi64(s.last_bits, result, Load<kLast>(row.out, k, s), kSelect);
  }
  Store<kLast>(row.out, k, s, value);
}

// One row; its changes go to `changes`.
template <bool kErosion, bool kReference>
[[gnu::always_inline]] BITMORPH_AVX512 inline void FilterRow(const Rows& row, const Shape& s,
                                                             Changes& changes, __m512i swap) {
  const int64_t last = s.blocks - 1;
  const __m512i neutral = Neutral<kErosion>();
  __m512i before = neutral;
  if (last == 0) {
    const Column cur = LoadColumn<kErosion, true>(row, 0, s, swap);
    Step<kErosion, kReference, true>(row, 0, s, before, cur, neutral, changes, swap);
    return;
  }
  Column cur = LoadColumn<kErosion, false>(row, 0, s, swap);
  int64_t k = 0;
  for (; k + 1 < last; ++k) {
    rows::Prefetch(row.below + 64 * k);
    rows::PrefetchForWrite(row.out + 64 * k);
    const Column after = LoadColumn<kErosion, false>(row, k + 1, s, swap);
    Step<kErosion, kReference, false>(row, k, s, before, cur, after.v, changes, swap);
    before = cur.v;
    cur = after;
  }
  const Column after = LoadColumn<kErosion, true>(row, last, s, swap);
  Step<kErosion, kReference, false>(row, k, s, before, cur, after.v, changes, swap);
  Step<kErosion, kReference, true>(row, last, s, cur.v, after, neutral, changes, swap);
}

template <bool kErosion>
BITMORPH_AVX512 bool Row(const FilterSpace::RowPass& pass, int64_t width) {
  const Rows row = pass;
  const __m512i swap = SwapIndex();
  const Shape s = ShapeOf(width, swap);
  Changes changes;
  if (row.reference != nullptr) {
    FilterRow<kErosion, true>(row, s, changes, swap);
  } else {
    FilterRow<kErosion, false>(row, s, changes, swap);
  }
  return changes.Result();
}

template <bool kErosion, bool kReference>
BITMORPH_AVX512 bool PlaneRows(const FilterSpace::PlanePass& plane, int64_t width) {
  const __m512i swap = SwapIndex();
  const Shape s = ShapeOf(width, swap);
  const int64_t last = plane.height - 1;
  const int64_t stride = plane.source_stride;
  Changes changes;
  for (int64_t y = plane.first; y < plane.end; ++y) {
    const uint8_t* centre = plane.source + y * stride;
    Rows row;
    row.above = y > 0 ? centre - stride : centre;
    row.centre = centre;
    row.below = y < last ? centre + stride : centre;
    if (kReference) row.reference = plane.reference + y * plane.reference_stride;
    row.out = plane.out + y * plane.out_stride;
    FilterRow<kErosion, kReference>(row, s, changes, swap);
  }
  return changes.Result();
}

template <bool kErosion>
BITMORPH_AVX512 bool Plane(const FilterSpace::PlanePass& plane, int64_t width) {
  return plane.reference != nullptr ? PlaneRows<kErosion, true>(plane, width)
                                    : PlaneRows<kErosion, false>(plane, width);
}

}  // namespace

bool ErodeRowAvx512(const FilterSpace::RowPass& row, int32_t width) {
  return Row<true>(row, width);
}

bool DilateRowAvx512(const FilterSpace::RowPass& row, int32_t width) {
  return Row<false>(row, width);
}

bool ErodePlaneAvx512(const FilterSpace::PlanePass& plane, int32_t width) {
  return Plane<true>(plane, width);
}

bool DilatePlaneAvx512(const FilterSpace::PlanePass& plane, int32_t width) {
  return Plane<false>(plane, width);
}

}  // namespace bitmorph::whole_rows

#endif
