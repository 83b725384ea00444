// The exact change count of the AVX2 whole-row kernel: a carry-save (Harley-Seal) population
// count.
//
// Functions
//   CarrySaveAvx2 (Add, Leave), SingleCountAvx2 (Add, Total), BytePopCountsAvx2
//
// Notes
//  1. AVX2 has no vector popcount. The nibble table (two vpshufb and a shift a vector) runs on
//     the ports that the kernel's own byte swaps, permutes and shifts keep busy, so the bulk of
//     a row stays off it: vectors come in groups of 16 through carry-save adders (5 bitwise ops
//     each, on any port) into bit planes of per-bit counts (ones, twos, fours, eights), and
//     only the sixteens the planes carry out are popcounted, once a group. The planes go on
//     from row to row in a ChangeCarry (modules/morphology/kernels/change_carry.h), counted
//     once when the pass ends.
//  2. Exact: a carry-save adder turns three vectors into sum + 2 carry, bit by bit, so after
//     each whole group the vectors added hold 16 S + 8 |eights| + 4 |fours| + 2 |twos| + |ones|
//     set bits (S the sixteens' set bits, |x| those of x). A group's 16 vectors are added at
//     positions 0 .. 15 in order; the partial sums a group holds between its positions are all
//     used up at position 15. Vectors outside whole groups (a row's last few) are counted one
//     by one with the nibble table (SingleCountAvx2).
//  3. Nothing overflows: lane sums are 64-bit, and the single vectors' byte counts (at most 8 a
//     vector) are widened by vpsadbw after at most 31 vectors.
//  4. The planes are held in registers only between CarrySaveAvx2's construction and Leave, so
//     that the loops around a row's groups do not carry them.
#pragma once

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#include <cstdint>

#include "modules/morphology/kernels/change_carry.h"

// Always inlined into the kernel, whose own target includes AVX2.
#define BITMORPH_CHANGE_COUNT_AVX2 __attribute__((target("avx2"), always_inline)) inline

namespace bitmorph::kernels {

// Set bits per byte, from the nibble table.
BITMORPH_CHANGE_COUNT_AVX2 __m256i BytePopCountsAvx2(__m256i v) {
  const __m256i nibbles = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1, 1,
                                           2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
  const __m256i low = _mm256_set1_epi8(0x0F);
  return _mm256_add_epi8(
      _mm256_shuffle_epi8(nibbles, _mm256_and_si256(v, low)),
      _mm256_shuffle_epi8(nibbles, _mm256_and_si256(_mm256_srli_epi16(v, 4), low)));
}

// Whole groups of 16 vectors, on the planes a ChangeCarry holds.
class CarrySaveAvx2 {
 public:
  BITMORPH_CHANGE_COUNT_AVX2 explicit CarrySaveAvx2(const ChangeCarry& carry)
      : ones_(Load(carry.ones)),
        twos_(Load(carry.twos)),
        fours_(Load(carry.fours)),
        eights_(Load(carry.eights)),
        sixteens_(Load(carry.sixteens)),
        held_(_mm256_setzero_si256()),
        held_twos_(_mm256_setzero_si256()),
        held_fours_(_mm256_setzero_si256()),
        held_eights_(_mm256_setzero_si256()) {}

  // Vector `position` (0 .. 15) of a group. Called in a loop of 16 that the compiler unrolls,
  // the tests on the position fold away and leave the adder tree.
  BITMORPH_CHANGE_COUNT_AVX2 void Add(__m256i v, int position) {
    if (position % 2 == 0) {
      held_ = v;
      return;
    }
    const __m256i twos = CarrySave(ones_, held_, v);
    if (position % 4 == 1) {
      held_twos_ = twos;
      return;
    }
    const __m256i fours = CarrySave(twos_, held_twos_, twos);
    if (position % 8 == 3) {
      held_fours_ = fours;
      return;
    }
    const __m256i eights = CarrySave(fours_, held_fours_, fours);
    if (position == 7) {
      held_eights_ = eights;
      return;
    }
    const __m256i sixteens = CarrySave(eights_, held_eights_, eights);
    sixteens_ = _mm256_add_epi64(
        sixteens_, _mm256_sad_epu8(BytePopCountsAvx2(sixteens), _mm256_setzero_si256()));
  }

  // Hands the planes and the sixteens on, after whole groups only.
  BITMORPH_CHANGE_COUNT_AVX2 void Leave(ChangeCarry& carry) const {
    Store(carry.ones, ones_);
    Store(carry.twos, twos_);
    Store(carry.fours, fours_);
    Store(carry.eights, eights_);
    Store(carry.sixteens, sixteens_);
  }

 private:
  BITMORPH_CHANGE_COUNT_AVX2 static __m256i Load(const uint64_t* words) {
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(words));
  }

  BITMORPH_CHANGE_COUNT_AVX2 static void Store(uint64_t* words, __m256i v) {
    _mm256_store_si256(reinterpret_cast<__m256i*>(words), v);
  }

  // plane + a + b = sum + 2 carry, bit by bit: the plane takes the sum, the carry is returned.
  BITMORPH_CHANGE_COUNT_AVX2 static __m256i CarrySave(__m256i& plane, __m256i a, __m256i b) {
    const __m256i half = _mm256_xor_si256(plane, a);
    const __m256i carry = _mm256_or_si256(_mm256_and_si256(plane, a), _mm256_and_si256(half, b));
    plane = _mm256_xor_si256(half, b);
    return carry;
  }

  __m256i ones_, twos_, fours_, eights_;
  __m256i sixteens_;  // per lane, the set bits of the sixteens carried out
  // A group's partial sums, each waiting for its partner: the vector at the last even position,
  // the twos of the last pair, the fours of the last four, the eights of positions 0 .. 7.
  __m256i held_, held_twos_, held_fours_, held_eights_;
};

// Vectors one by one, with the nibble table.
class SingleCountAvx2 {
 public:
  BITMORPH_CHANGE_COUNT_AVX2 SingleCountAvx2()
      : lanes_(_mm256_setzero_si256()), bytes_(_mm256_setzero_si256()) {}

  BITMORPH_CHANGE_COUNT_AVX2 void Add(__m256i v) {
    bytes_ = _mm256_add_epi8(bytes_, BytePopCountsAvx2(v));
    if (++since_widened_ == 31) Widen();
  }

  // The set bits of every vector added.
  BITMORPH_CHANGE_COUNT_AVX2 int64_t Total() {
    Widen();
    const __m128i halves =
        _mm_add_epi64(_mm256_castsi256_si128(lanes_), _mm256_extracti128_si256(lanes_, 1));
    return _mm_cvtsi128_si64(halves) + _mm_extract_epi64(halves, 1);
  }

 private:
  BITMORPH_CHANGE_COUNT_AVX2 void Widen() {
    lanes_ = _mm256_add_epi64(lanes_, _mm256_sad_epu8(bytes_, _mm256_setzero_si256()));
    bytes_ = _mm256_setzero_si256();
    since_widened_ = 0;
  }

  __m256i lanes_;  // per lane, the set bits widened so far
  __m256i bytes_;  // per byte, those since
  int since_widened_ = 0;
};

}  // namespace bitmorph::kernels

#endif
