// The word steps the structuring-element kernels are built from: a row as native 64-bit words
// at any bit offset, the doubling of runs, and rows combined with each other, on the portable
// path and on AVX2.
//
// Functions
//   ElementWordsOn (the steps of a path), WordsOf, NeutralWord
//
// Notes
//  1. A word buffer holds pixel positions MSB first, as the packed rows do: position s is bit
//     63 - s % 64 of word s / 64, one native uint64_t a word (no byte order to undo).
//  2. A run level is a word buffer L_k with L_k(s) = the combine of S(s) .. S(s + k - 1) for a
//     loaded row S. `twice` makes L_2k from L_k: L_2k(s) = L_k(s) op L_k(s + k); a run of any
//     length n then is L_p(s) op L_p(s + n - p) with p the largest power of two <= n. So a run
//     of n pixels takes log2(n) passes over the row, each a shift and a combine per word.
//  3. Reads: `twice` reads src words 0 .. count + k / 64 and writes dst words 0 .. count - 1;
//     dst may be src (each pass goes from low to high words and reads only words at or after
//     the one it writes). `store_run` and `add_run` read words up to (width + 63) / 64 +
//     b / 64 of the level. Row bytes are read and written as element_rows.h, note 1 says.
//  4. The AVX2 steps carry their instruction set on their own functions; take them only where
//     RowPathAvailable(RowPath::avx2) (modules/morphology/kernels/filter_core_paths.h).
#pragma once

#include <cstdint>

#include "modules/morphology/kernels/element_rows.h"
#include "modules/morphology/kernels/filter_core_paths.h"

namespace bitmorph::elements {

struct ElementWords {
  // s[j] = bits 64 j + from .. 64 j + from + 63 of the row (from may be negative), pixels
  // outside 0 .. width - 1 neutral, for j < count.
  void (*load)(const uint8_t* row, int64_t width, int64_t from, uint64_t* s, int64_t count,
               Combine op);
  // dst[j] = the words of src(s) op src(s + k), for j < count (note 3).
  void (*twice)(const uint64_t* src, uint64_t* dst, int64_t count, int64_t k, Combine op);
  // Row pixel x = level(x + a) op level(x + b), for x < width, into the row's bytes.
  void (*store_run)(const uint64_t* level, int64_t a, int64_t b, uint8_t* out, int64_t width,
                    Combine op);
  // acc[j] op= the words of level(s + a) op level(s + b), for j < count.
  void (*add_run)(const uint64_t* level, int64_t a, int64_t b, uint64_t* acc, int64_t count,
                  Combine op);
  // The first `width` positions of a word buffer into a row's bytes.
  void (*store_words)(const uint64_t* words, uint8_t* out, int64_t width);
  // out = the combine of `count` (>= 1) rows, byte by byte; out may be one of them.
  void (*combine_rows)(const uint8_t* const* rows, int64_t count, uint8_t* out, int64_t width,
                       Combine op);
};

// The steps of `path`; AVX-512 machines take the AVX2 steps.
const ElementWords& ElementWordsOn(RowPath path);

// Words that hold `bits` positions.
constexpr int64_t WordsOf(int64_t bits) {
  return (bits + 63) / 64;
}

constexpr uint64_t NeutralWord(Combine op) {
  return op == Combine::any ? uint64_t{0} : ~uint64_t{0};
}

}  // namespace bitmorph::elements
