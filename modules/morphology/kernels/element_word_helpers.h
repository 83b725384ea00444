// Scalar word helpers of the element word steps (modules/morphology/kernels/element_words.h):
// the portable steps are made of them, the AVX2 steps use them at a row's ends.
//
// Functions
//   Apply, Shifted, RowWords::At, StorePixelWord, and the two step tables kPortableWords and
//   kAvx2Words
#pragma once

#include <cstdint>

#include "modules/morphology/kernels/element_words.h"
#include "modules/morphology/kernels/row_kernel.h"

namespace bitmorph::elements {

template <Combine kOp>
BITMORPH_WORD_HELPER uint64_t Apply(uint64_t a, uint64_t b) {
  if constexpr (kOp == Combine::any) {
    return a | b;
  } else {
    return a & b;
  }
}

// The 64 positions that start r (0 .. 63) into the pair lo:hi. (hi >> 1) >> (63 - r) is
// hi >> (64 - r) without the undefined shift by 64 when r is 0.
BITMORPH_WORD_HELPER uint64_t Shifted(uint64_t lo, uint64_t hi, unsigned r) {
  return (lo << r) | ((hi >> 1) >> (63 - r));
}

// Word i of a row's pixels, neutral outside the row and in its padding.
struct RowWords {
  const uint8_t* row;
  int64_t bytes;  // ceil(width / 8)
  int64_t words;  // ceil(width / 64)
  uint64_t last;  // the pixels of the last word
  uint64_t neutral;

  RowWords(const uint8_t* r, int64_t width, Combine op)
      : row(r),
        bytes((width + 7) / 8),
        words(WordsOf(width)),
        last(~uint64_t{0} << ((64 - width % 64) % 64)),
        neutral(NeutralWord(op)) {}

  BITMORPH_WORD_HELPER uint64_t At(int64_t i) const {
    if (i < 0 || i >= words) return neutral;
    const uint64_t v = rows::LoadWord(row, 8 * i, bytes);
    return i == words - 1 ? (v & last) | (neutral & ~last) : v;
  }
};

// Word j (pixels 64 j .. 64 j + 63) of a row of `width` pixels into its bytes: whole bytes
// stored, the row's last byte merged so that its padding bits keep what they held.
BITMORPH_WORD_HELPER void StorePixelWord(uint8_t* out, int64_t width, int64_t j, uint64_t v) {
  const int64_t pixels = width - 64 * j;
  if (pixels >= 64) {
    const uint64_t raw = rows::FromBigEndian(v);
    std::memcpy(out + 8 * j, &raw, 8);
    return;
  }
  uint8_t* at = out + 8 * j;
  const int64_t whole = pixels / 8;
  for (int64_t i = 0; i < whole; ++i) at[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
  const int64_t rest = pixels % 8;
  if (rest != 0) {
    const auto mask = static_cast<uint8_t>(0xFF00u >> rest);
    const auto bits = static_cast<uint8_t>(v >> (56 - 8 * whole));
    at[whole] = static_cast<uint8_t>((at[whole] & ~mask) | (bits & mask));
  }
}

// The last byte of a row of `width` pixels: its pixel bits (the padding bits clear).
constexpr uint8_t LastByteMask(int64_t width) {
  return static_cast<uint8_t>(0xFF00u >> (width % 8 == 0 ? 8 : width % 8));
}

extern const ElementWords kPortableWords;
extern const ElementWords kAvx2Words;

}  // namespace bitmorph::elements
