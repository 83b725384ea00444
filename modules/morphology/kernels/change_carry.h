// The part of a pass's change count that its rows hand on to each other.
//
// Functions
//   ChangeCarry::Count
//
// Notes
//  1. The carry-save count of the AVX2 whole-row kernel
//     (modules/morphology/kernels/change_count_avx2.h) leaves its bit planes and the sixteens it
//     has counted here at the end of a row and takes them up again in the next, so that the
//     planes are counted once a pass instead of once a row: FilterCore adds Count() to the rows'
//     own counts when the pass ends.
//  2. A plane holds one binary digit of per-bit counts of a 256-bit vector: bit i of word w of
//     `fours` is the 4s digit of the count at bit i of lane w.
#pragma once

#include <bit>
#include <cstdint>

namespace bitmorph::kernels {

struct alignas(32) ChangeCarry {
  static constexpr int kLanes = 4;
  uint64_t ones[kLanes] = {};
  uint64_t twos[kLanes] = {};
  uint64_t fours[kLanes] = {};
  uint64_t eights[kLanes] = {};
  uint64_t sixteens[kLanes] = {};  // per lane, the set bits of the sixteens carried out

  // The changes all this stands for: 16 sixteens + 8 |eights| + 4 |fours| + 2 |twos| + |ones|.
  int64_t Count() const {
    int64_t n = 0;
    for (int w = 0; w < kLanes; ++w) {
      int64_t planes = std::popcount(eights[w]);
      planes = 2 * planes + std::popcount(fours[w]);
      planes = 2 * planes + std::popcount(twos[w]);
      planes = 2 * planes + std::popcount(ones[w]);
      n += 16 * static_cast<int64_t>(sixteens[w]) + planes;
    }
    return n;
  }
};

}  // namespace bitmorph::kernels
