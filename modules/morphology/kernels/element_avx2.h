// Vector helpers of the AVX2 element kernels (element_words_avx2.cpp, element_cross_avx2.cpp).
//
// Functions
//   ApplyAvx2, SwapIndexAvx2
#pragma once

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#include "modules/morphology/kernels/element_rows.h"

// Always inlined into the kernels, whose own target includes AVX2.
#define BITMORPH_ELEMENT_AVX2 __attribute__((target("avx2")))
#define BITMORPH_ELEMENT_AVX2_HELPER __attribute__((target("avx2"), always_inline)) inline

namespace bitmorph::elements {

template <Combine kOp>
BITMORPH_ELEMENT_AVX2_HELPER __m256i ApplyAvx2(__m256i a, __m256i b) {
  if constexpr (kOp == Combine::any) {
    return _mm256_or_si256(a, b);
  } else {
    return _mm256_and_si256(a, b);
  }
}

// The byte shuffle between memory order and MSB-first 64-bit lanes (either way).
BITMORPH_ELEMENT_AVX2_HELPER __m256i SwapIndexAvx2() {
  return _mm256_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1,
                          0, 15, 14, 13, 12, 11, 10, 9, 8);
}

}  // namespace bitmorph::elements

#endif
