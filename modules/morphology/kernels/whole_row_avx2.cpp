// The AVX2 whole-row kernel: four MSB-first words (256 pixels) per step.
//
// Functions
//   WholeRowAvx2
//
// Notes
//  1. Only the functions here carry target("avx2"); the dispatcher calls them only when the CPU
//     reports AVX2.
//  2. A step is bound by the two ports that shift and shuffle, so it spends as few of those as it
//     can: the three rows are combined vertically in memory order (OR and AND work byte by
//     byte), so only that combination is swapped into big-endian words, and only the result is
//     swapped back; the changes are told in memory order, against the rows as they were read.
//     The neighbour words come from one lane-crossing permute per block (the middle four words of
//     it and the next block, which the next step reuses) and two in-lane alignr; v << 1 is an
//     addition, which any port runs.
//  3. Each block is loaded once; a step holds the blocks before and after it in registers.
//  4. The last block of a row may hold fewer than 32 bytes: its whole words go through masked
//     loads and stores, its last partial word through one load of the row's last 8 bytes and
//     byte stores, so no byte past the row is touched.
//  5. The exact change count keeps the shuffle ports to the step: runs of 16 whole blocks go
//     through carry-save adders (modules/morphology/kernels/change_count_avx2.h), the row's
//     last few blocks through the nibble table one by one.
//  6. The sweep's usual row, whole 256-pixel blocks told against the centre row, has a path of
//     its own without masks, the partial block's buffer or a stack frame: on rows of a few
//     blocks (a text line) the general path's setup costs as much as the blocks. A plane of such
//     rows runs them in one loop, with one setup and one "anything changed" test for all.
#include "modules/morphology/kernels/whole_row.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "modules/morphology/kernels/change_count_avx2.h"

namespace bitmorph::whole_rows {
namespace {

#define BITMORPH_AVX2 BITMORPH_WHOLE_ROW_AVX2

BITMORPH_AVX2 inline __m256i SwapIndex() {
  return _mm256_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1,
                          0, 15, 14, 13, 12, 11, 10, 9, 8);
}

// A row's blocks: `whole` of them are 32 bytes, then `tail` bytes (0 .. 31) of a partial one:
// whole 8-byte words (the lanes of `words`), then `partial` bytes (0 .. 7) of the lane after them.
struct Blocks {
  int64_t whole;
  int64_t tail;
  int64_t bytes;  // of the row
  int64_t partial;
  __m256i words;
  __m256i partial_lane;
};

BITMORPH_AVX2 inline Blocks BlocksOf(int64_t bytes) {
  Blocks b;
  b.whole = bytes / 32;
  b.tail = bytes % 32;
  b.bytes = bytes;
  b.partial = b.tail % 8;
  const __m256i lanes = _mm256_setr_epi64x(0, 1, 2, 3);
  const __m256i tail_words = _mm256_set1_epi64x(b.tail / 8);
  b.words = _mm256_cmpgt_epi64(tail_words, lanes);
  b.partial_lane = _mm256_cmpeq_epi64(tail_words, lanes);
  return b;
}

// The `n` (1 .. 7) bytes at `at`, the last of the row, as the low bytes of a word in memory
// order: one load of the row's last 8 bytes where the row has them.
BITMORPH_AVX2 inline uint64_t LoadPartial(const uint8_t* at, int64_t n, int64_t row_bytes) {
  uint64_t v = 0;
  if (row_bytes >= 8) {
    std::memcpy(&v, at + n - 8, 8);
    return v >> (8 * (8 - n));
  }
  for (int64_t i = 0; i < n; ++i) v |= uint64_t{at[i]} << (8 * i);
  return v;
}

// Block k in memory order; a partial block reads as zeros past the row and reads no byte there
// (masked word loads, masked-off words not accessed). kWhole: block k is a whole one.
template <bool kWhole = false>
BITMORPH_AVX2 inline __m256i LoadBlock(const uint8_t* row, int64_t k, const Blocks& b) {
  const uint8_t* at = row + 32 * k;
  if (kWhole || k < b.whole) return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
  __m256i v = _mm256_maskload_epi64(reinterpret_cast<const long long*>(at), b.words);
  if (b.partial != 0) {
    const uint64_t last = LoadPartial(at + (b.tail & ~int64_t{7}), b.partial, b.bytes);
    v = _mm256_or_si256(
        v, _mm256_and_si256(_mm256_set1_epi64x(static_cast<int64_t>(last)), b.partial_lane));
  }
  return v;
}

template <bool kWhole = false>
BITMORPH_AVX2 inline void StoreBlock(uint8_t* row, int64_t k, const Blocks& b, __m256i bytes) {
  uint8_t* at = row + 32 * k;
  if (kWhole || k < b.whole) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), bytes);
    return;
  }
  _mm256_maskstore_epi64(reinterpret_cast<long long*>(at), b.words, bytes);
  if (b.partial != 0) {
    alignas(32) uint64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), bytes);
    const uint64_t last = lanes[b.tail / 8];
    uint8_t* partial = at + (b.tail & ~int64_t{7});
    for (int64_t i = 0; i < b.partial; ++i) partial[i] = static_cast<uint8_t>(last >> (8 * i));
  }
}

// Per lane i, the MSB-first mask of the first `columns` - 64 i columns (clamped to 0 .. 64):
// all ones shifted right by that count (a shift by 64 gives 0), inverted.
BITMORPH_AVX2 inline __m256i FirstColumns(int64_t columns) {
  const __m256i counts = _mm256_sub_epi64(_mm256_set1_epi64x(std::clamp<int64_t>(columns, 0, 256)),
                                          _mm256_setr_epi64x(0, 64, 128, 192));
  const __m256i zero = _mm256_setzero_si256();
  const __m256i clamped = _mm256_and_si256(counts, _mm256_cmpgt_epi64(counts, zero));
  const __m256i ones = _mm256_set1_epi64x(-1);
  return _mm256_xor_si256(_mm256_srlv_epi64(ones, clamped), ones);
}

BITMORPH_AVX2 inline __m256i Select(__m256i mask, __m256i yes, __m256i no) {
  return _mm256_or_si256(_mm256_and_si256(mask, yes), _mm256_andnot_si256(mask, no));
}

template <bool kErosion>
BITMORPH_AVX2 inline __m256i Combine(__m256i a, __m256i b, __m256i c) {
  if constexpr (kErosion) {
    return _mm256_or_si256(_mm256_or_si256(a, b), c);
  } else {
    return _mm256_and_si256(_mm256_and_si256(a, b), c);
  }
}

// The last block's masks: its pixel columns as MSB-first words and in memory order.
struct LastBlock {
  int64_t index;
  __m256i words, bytes;
  bool partial;  // the row ends inside the block's last word: padding bits to keep
};

// One block of the three rows: the vertical combination as MSB-first words (neutral past the
// last column) and the centre row in memory order.
struct Column {
  __m256i v, centre;
};

// The row pointers of a step, held in locals so that stores through `out` do not make the
// compiler read them again.
struct Rows {
  const uint8_t* above;
  const uint8_t* centre;
  const uint8_t* below;
  const uint8_t* reference;  // null: the centre row
  uint8_t* out;
};

// kMaybeLast: block k may be the row's last one, whose columns past the image are neutral.
// Always inlined: a call passes the blocks through memory.
template <bool kErosion, bool kMaybeLast>
[[gnu::always_inline]] BITMORPH_AVX2 inline Column LoadColumn(const Rows& row, int64_t k,
                                                              const Blocks& b,
                                                              const LastBlock& last, __m256i swap) {
  const __m256i centre = LoadBlock<!kMaybeLast>(row.centre, k, b);
  __m256i v = _mm256_shuffle_epi8(Combine<kErosion>(LoadBlock<!kMaybeLast>(row.above, k, b), centre,
                                                    LoadBlock<!kMaybeLast>(row.below, k, b)),
                                  swap);
  if (kMaybeLast && k == last.index) {
    const __m256i neutral = kErosion ? _mm256_setzero_si256() : _mm256_set1_epi64x(-1);
    v = Select(last.words, v, neutral);
  }
  return Column{v, centre};
}

BITMORPH_AVX2 inline Column NeutralColumn(bool erosion) {
  const __m256i neutral = erosion ? _mm256_setzero_si256() : _mm256_set1_epi64x(-1);
  return Column{neutral, neutral};
}

// The output bytes of block `cur` (the vertical combination as MSB-first words) from it, the
// block `after` it and `middle`, the words [before2, before3, v0, v1] that the previous block
// left; `middle` receives [v2, v3, after0, after1] for the next block.
template <bool kErosion>
BITMORPH_AVX2 inline __m256i FilterWords(__m256i cur, __m256i after, __m256i& middle,
                                         __m256i swap) {
  const __m256i next_middle = _mm256_permute2x128_si256(cur, after, 0x21);
  // [before3, v0, v1, v2] and [v1, v2, v3, after0].
  const __m256i left_words = _mm256_alignr_epi8(cur, middle, 8);
  const __m256i right_words = _mm256_alignr_epi8(next_middle, cur, 8);
  middle = next_middle;
  const __m256i left =
      _mm256_or_si256(_mm256_srli_epi64(cur, 1), _mm256_slli_epi64(left_words, 63));
  const __m256i right =
      _mm256_or_si256(_mm256_add_epi64(cur, cur), _mm256_srli_epi64(right_words, 63));
  return _mm256_shuffle_epi8(Combine<kErosion>(left, cur, right), swap);
}

// Output block k from the block at and after it and `middle`, the words [before2, before3, v0,
// v1] that the previous step left; `middle` receives [v2, v3, after0, after1] for the next step.
// The block's changed pixels (in memory order) go to changes.Add before anything is stored, so
// that no store through the byte pointer row.out comes between them and the tally. kInside: a
// whole block that is not the last one (no masks, no buffer). kReference: changes are told
// against row.reference instead of the centre row.
template <bool kErosion, Write kWrite, bool kInside, bool kReference, typename Tally>
BITMORPH_AVX2 inline void Step(const Rows& row, int64_t k, const Blocks& b, const LastBlock& last,
                               __m256i& middle, const Column& cur, const Column& after,
                               Tally& changes, __m256i swap) {
  const __m256i result = FilterWords<kErosion>(cur.v, after.v, middle, swap);
  const bool is_last = !kInside && k == last.index;
  const __m256i told = kReference ? LoadBlock<kInside>(row.reference, k, b) : cur.centre;
  __m256i diff = _mm256_xor_si256(result, told);
  if (is_last) diff = _mm256_and_si256(diff, last.bytes);
  changes.Add(diff);
  __m256i value = result;
  if constexpr (kWrite == Write::apply) {
    __m256i changed = _mm256_xor_si256(result, cur.centre);
    if (is_last) changed = _mm256_and_si256(changed, last.bytes);
    const __m256i held = LoadBlock<kInside>(row.out, k, b);
    value = kErosion ? _mm256_or_si256(held, changed) : _mm256_andnot_si256(changed, held);
  } else if (is_last && last.partial) {
    value = Select(last.bytes, result, LoadBlock(row.out, k, b));
  }
  StoreBlock<kInside>(row.out, k, b, value);
}

// What a row's steps gather: the OR of the changes, or their exact count.
template <Measure kMeasure>
struct Changes;

template <>
struct Changes<Measure::any> {
  __m256i any;
  BITMORPH_AVX2 Changes() : any(_mm256_setzero_si256()) {}
  BITMORPH_AVX2 void Add(__m256i diff) { any = _mm256_or_si256(any, diff); }
  BITMORPH_AVX2 int64_t Result() const { return _mm256_testz_si256(any, any) ? 0 : 1; }
};

// The steps outside the carry-save groups; the groups leave their part in the pass's carry.
template <>
struct Changes<Measure::count> {
  kernels::SingleCountAvx2 singles;
  BITMORPH_AVX2 Changes() {}
  BITMORPH_AVX2 void Add(__m256i diff) { singles.Add(diff); }
  BITMORPH_AVX2 int64_t Result() { return singles.Total(); }
};

// A step's changes as vector `position` of a carry-save group.
struct GroupTally {
  kernels::CarrySaveAvx2& groups;
  int position;
  BITMORPH_AVX2 void Add(__m256i diff) { groups.Add(diff, position); }
};

// Steps in runs of 16 without a border rule, through the carry-save adders: in a row of whole
// blocks every step (the last one with a neutral block after it), otherwise those before the
// last two blocks.
BITMORPH_AVX2 inline int64_t GroupedSteps(int64_t width) {
  const int64_t blocks = ((width + 7) / 8 + 31) / 32;
  const int64_t grouped = width % 256 == 0 ? blocks : blocks - 2;
  return grouped - grouped % 16;
}

// kGroups: the row has carry-save groups (GroupedSteps > 0). A separate instance for rows
// without, so that the registers of the adder tree do not crowd their loops.
template <bool kErosion, Write kWrite, Measure kMeasure, bool kReference, bool kGroups>
BITMORPH_AVX2 int64_t RowAvx2(const FilterSpace::RowPass& pass, int64_t width,
                              kernels::ChangeCarry* carry) {
  // Pointers in locals, read one by one (the caller has just stored them one by one), so that
  // no store through row.out can make the compiler read them again.
  const Rows row{pass.above, pass.centre, pass.below, kReference ? pass.reference : nullptr,
                 pass.out};
  const __m256i swap = SwapIndex();
  const int64_t bytes = (width + 7) / 8;
  const Blocks b = BlocksOf(bytes);
  const int64_t blocks = (bytes + 31) / 32;
  LastBlock last;
  last.index = blocks - 1;
  last.words = FirstColumns(width - 256 * last.index);
  last.bytes = _mm256_shuffle_epi8(last.words, swap);
  last.partial = width % 8 != 0;

  Changes<kMeasure> changes;
  // A row of whole blocks has no column past the image in its last block: every block takes the
  // short path, the last one with a neutral block after it.
  const bool whole_blocks = width % 256 == 0;
  Column cur = whole_blocks ? LoadColumn<kErosion, false>(row, 0, b, last, swap)
                            : LoadColumn<kErosion, true>(row, 0, b, last, swap);
  // Left of column 0 the combination is neutral.
  __m256i middle = _mm256_permute2x128_si256(NeutralColumn(kErosion).v, cur.v, 0x21);
  int64_t k = 0;
  if constexpr (kGroups) {
    const int64_t grouped = GroupedSteps(width);
    kernels::CarrySaveAvx2 groups(*carry);
    for (; k < grouped; k += 16) {
#pragma GCC unroll 16
      for (int i = 0; i < 16; ++i) {
        // Only a group's last step can be the row's last one (i is a constant once unrolled).
        const bool row_goes_on = i < 15 || k + 16 < blocks;
        const Column after = row_goes_on
                                 ? LoadColumn<kErosion, false>(row, k + i + 1, b, last, swap)
                                 : NeutralColumn(kErosion);
        GroupTally tally{groups, i};
        Step<kErosion, kWrite, true, kReference>(row, k + i, b, last, middle, cur, after, tally,
                                                 swap);
        cur = after;
      }
    }
    groups.Leave(*carry);
  }
  // The rest one by one.
  if (whole_blocks) {
#pragma GCC unroll 2
    for (; k < last.index; ++k) {
      const Column after = LoadColumn<kErosion, false>(row, k + 1, b, last, swap);
      Step<kErosion, kWrite, true, kReference>(row, k, b, last, middle, cur, after, changes, swap);
      cur = after;
    }
    if (!kGroups || k == last.index) {
      Step<kErosion, kWrite, true, kReference>(row, k, b, last, middle, cur,
                                               NeutralColumn(kErosion), changes, swap);
    }
    k = blocks;
  }
  // Blocks followed by another block that is not the last: whole blocks, no border rule.
#pragma GCC unroll 2
  for (; k + 1 < last.index; ++k) {
    const Column after = LoadColumn<kErosion, false>(row, k + 1, b, last, swap);
    Step<kErosion, kWrite, true, kReference>(row, k, b, last, middle, cur, after, changes, swap);
    cur = after;
  }
  // The last one or two blocks, with every border rule.
  for (; k < blocks; ++k) {
    const Column after = k < last.index ? LoadColumn<kErosion, true>(row, k + 1, b, last, swap)
                                        : NeutralColumn(kErosion);
    Step<kErosion, kWrite, false, kReference>(row, k, b, last, middle, cur, after, changes, swap);
    cur = after;
  }
  return changes.Result();
}

// FilterCore's rows: the exact count, part of it left in `carry`.
template <bool kErosion, Write kWrite>
BITMORPH_AVX2 int64_t CountRow(const FilterSpace::RowPass& row, int64_t width,
                               kernels::ChangeCarry& carry) {
  using M = Measure;
  const bool reference = kWrite == Write::replace && row.reference != nullptr;
  if (GroupedSteps(width) > 0) {
    return reference ? RowAvx2<kErosion, kWrite, M::count, true, true>(row, width, &carry)
                     : RowAvx2<kErosion, kWrite, M::count, false, true>(row, width, &carry);
  }
  return reference ? RowAvx2<kErosion, kWrite, M::count, true, false>(row, width, &carry)
                   : RowAvx2<kErosion, kWrite, M::count, false, false>(row, width, &carry);
}

BITMORPH_AVX2 inline __m256i LoadWholeBlock(const uint8_t* row, int64_t k) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + 32 * k));
}

// One row of whole blocks told against its centre row (note 6); its differences are ORed into
// `any`.
template <bool kErosion>
BITMORPH_AVX2 inline void WholeBlocks(const uint8_t* above, const uint8_t* centre,
                                      const uint8_t* below, uint8_t* out, int64_t blocks,
                                      __m256i swap, __m256i& any) {
  const __m256i neutral = NeutralColumn(kErosion).v;
  __m256i centre_bytes = LoadWholeBlock(centre, 0);
  __m256i cur = _mm256_shuffle_epi8(
      Combine<kErosion>(LoadWholeBlock(above, 0), centre_bytes, LoadWholeBlock(below, 0)), swap);
  __m256i middle = _mm256_permute2x128_si256(neutral, cur, 0x21);
  for (int64_t k = 0; k < blocks; ++k) {
    __m256i after = neutral;
    __m256i after_centre = neutral;
    if (k + 1 < blocks) {
      after_centre = LoadWholeBlock(centre, k + 1);
      after = _mm256_shuffle_epi8(Combine<kErosion>(LoadWholeBlock(above, k + 1), after_centre,
                                                    LoadWholeBlock(below, k + 1)),
                                  swap);
    }
    const __m256i result = FilterWords<kErosion>(cur, after, middle, swap);
    any = _mm256_or_si256(any, _mm256_xor_si256(result, centre_bytes));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * k), result);
    cur = after;
    centre_bytes = after_centre;
  }
}

// The sweep's row filter on a row of whole blocks told against its centre row.
template <bool kErosion>
BITMORPH_AVX2 bool WholeBlockRow(const FilterSpace::RowPass& pass, int64_t width) {
  __m256i any = _mm256_setzero_si256();
  WholeBlocks<kErosion>(pass.above, pass.centre, pass.below, pass.out, width / 256, SwapIndex(),
                        any);
  return !_mm256_testz_si256(any, any);
}

// The sweep's general rows: whether anything changed. They lie apart, so that the common row of
// whole blocks does not pay for their frame.
template <bool kErosion>
BITMORPH_AVX2 __attribute__((noinline)) bool AnyRow(const FilterSpace::RowPass& row,
                                                    int64_t width) {
  return (row.reference != nullptr
              ? RowAvx2<kErosion, Write::replace, Measure::any, true, false>(row, width, nullptr)
              : RowAvx2<kErosion, Write::replace, Measure::any, false, false>(row, width,
                                                                              nullptr)) != 0;
}

template <bool kErosion>
BITMORPH_AVX2 inline bool SweepRow(const FilterSpace::RowPass& row, int64_t width) {
  if (width % 256 == 0 && row.reference == nullptr) return WholeBlockRow<kErosion>(row, width);
  return AnyRow<kErosion>(row, width);
}

// The rows of a plane: those of whole blocks told against their centre rows in one loop, the
// others row by row.
template <bool kErosion>
BITMORPH_AVX2 bool Plane(const FilterSpace::PlanePass& plane, int64_t width) {
  if (width % 256 != 0 || plane.reference != nullptr) {
    bool changed = false;
    for (int64_t y = plane.first; y < plane.end; ++y) {
      changed |= AnyRow<kErosion>(FilterSpace::RowOf(plane, y), width);
    }
    return changed;
  }
  const __m256i swap = SwapIndex();
  const int64_t blocks = width / 256;
  const int64_t last = plane.height - 1;
  const uint8_t* source = plane.source;
  const int64_t stride = plane.source_stride;
  __m256i any = _mm256_setzero_si256();
  for (int64_t y = plane.first; y < plane.end; ++y) {
    const uint8_t* centre = source + y * stride;
    WholeBlocks<kErosion>(y > 0 ? centre - stride : centre, centre,
                          y < last ? centre + stride : centre, plane.out + y * plane.out_stride,
                          blocks, swap, any);
  }
  return !_mm256_testz_si256(any, any);
}

}  // namespace

bool ErodeRowAvx2(const FilterSpace::RowPass& row, int32_t width) {
  return SweepRow<true>(row, width);
}

bool ErodePlaneAvx2(const FilterSpace::PlanePass& plane, int32_t width) {
  return Plane<true>(plane, width);
}

bool DilatePlaneAvx2(const FilterSpace::PlanePass& plane, int32_t width) {
  return Plane<false>(plane, width);
}

bool DilateRowAvx2(const FilterSpace::RowPass& row, int32_t width) {
  return SweepRow<false>(row, width);
}

int64_t CountRowAvx2(const FilterSpace::RowPass& row, int64_t width, bool erosion, Write write,
                     kernels::ChangeCarry& carry) {
  if (write == Write::replace) {
    return erosion ? CountRow<true, Write::replace>(row, width, carry)
                   : CountRow<false, Write::replace>(row, width, carry);
  }
  return erosion ? CountRow<true, Write::apply>(row, width, carry)
                 : CountRow<false, Write::apply>(row, width, carry);
}

}  // namespace bitmorph::whole_rows

#else

namespace bitmorph::whole_rows {

bool ErodeRowAvx2(const FilterSpace::RowPass& row, int32_t width) {
  return ErodeRowPortable(row, width);
}

bool DilateRowAvx2(const FilterSpace::RowPass& row, int32_t width) {
  return DilateRowPortable(row, width);
}

bool ErodePlaneAvx2(const FilterSpace::PlanePass& plane, int32_t width) {
  return ErodePlanePortable(plane, width);
}

bool DilatePlaneAvx2(const FilterSpace::PlanePass& plane, int32_t width) {
  return DilatePlanePortable(plane, width);
}

int64_t CountRowAvx2(const FilterSpace::RowPass& row, int64_t width, bool erosion, Write write,
                     kernels::ChangeCarry& /*carry*/) {
  return CountRowPortable(row, width, erosion, write);
}

}  // namespace bitmorph::whole_rows

#endif
