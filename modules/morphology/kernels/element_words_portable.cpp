// The portable element word steps: one 64-bit word per step.
//
// Functions
//   kPortableWords, ElementWordsOn
#include <cstring>

#include "modules/morphology/kernels/element_word_helpers.h"

namespace bitmorph::elements {
namespace {

// floor(v / 64) and v mod 64 for any sign of v.
struct WordBit {
  int64_t word;
  unsigned bit;
};

// Division in C++ truncates toward zero, so negative offsets are rounded down by hand to keep
// `bit` in 0 .. 63. For v = -3 the word is -((3 + 63) / 64) = -1 and the bit is -3 + 64 = 61.
WordBit Split(int64_t v) {
  const int64_t word = v >= 0 ? v / 64 : -((-v + 63) / 64);
  return {word, static_cast<unsigned>(v - 64 * word)};
}

// With from = -3 the first pair is word -1, which At gives as neutral, and word 0. Shifted by 61,
// s[0] holds three neutral positions followed by pixels 0 .. 60.
void Load(const uint8_t* row, int64_t width, int64_t from, uint64_t* s, int64_t count, Combine op) {
  const RowWords words(row, width, op);
  const auto [q, r] = Split(from);
  uint64_t lo = words.At(q);
  for (int64_t j = 0; j < count; ++j) {
    const uint64_t hi = words.At(q + j + 1);
    s[j] = Shifted(lo, hi, r);
    // The high word of this pair is the low word of the next, so each row word is fetched once.
    lo = hi;
  }
}

// k must not be negative, since plain / and % do the split here. Ascending j is what lets dst be
// src: a word is overwritten only after its last read.
template <Combine kOp>
void TwiceWith(const uint64_t* src, uint64_t* dst, int64_t count, int64_t k) {
  const int64_t m = k / 64;
  const auto r = static_cast<unsigned>(k % 64);
  for (int64_t j = 0; j < count; ++j) {
    // src[j + m + 1] is loaded even when r is 0 and it adds nothing, so that word has to exist in
    // the buffer.
    dst[j] = Apply<kOp>(src[j], Shifted(src[j + m], src[j + m + 1], r));
  }
}

void Twice(const uint64_t* src, uint64_t* dst, int64_t count, int64_t k, Combine op) {
  if (op == Combine::any) {
    TwiceWith<Combine::any>(src, dst, count, k);
  } else {
    TwiceWith<Combine::all>(src, dst, count, k);
  }
}

// Word j of level(s + a) op level(s + b).
template <Combine kOp>
BITMORPH_WORD_HELPER uint64_t RunWord(const uint64_t* level, int64_t qa, unsigned ra, int64_t qb,
                                      unsigned rb, int64_t j) {
  // The two windows may overlap, because OR and AND ignore repeats. A run of 5 from the level of 4
  // takes b = a + 1: s + a .. s + a + 3 and s + a + 1 .. s + a + 4.
  return Apply<kOp>(Shifted(level[qa + j], level[qa + j + 1], ra),
                    Shifted(level[qb + j], level[qb + j + 1], rb));
}

template <Combine kOp>
void StoreRunWith(const uint64_t* level, int64_t a, int64_t b, uint8_t* out, int64_t width) {
  const auto [qa, ra] = Split(a);
  const auto [qb, rb] = Split(b);
  const int64_t words = WordsOf(width);
  for (int64_t j = 0; j < words; ++j) {
    StorePixelWord(out, width, j, RunWord<kOp>(level, qa, ra, qb, rb, j));
  }
}

void StoreRun(const uint64_t* level, int64_t a, int64_t b, uint8_t* out, int64_t width,
              Combine op) {
  if (op == Combine::any) {
    StoreRunWith<Combine::any>(level, a, b, out, width);
  } else {
    StoreRunWith<Combine::all>(level, a, b, out, width);
  }
}

template <Combine kOp>
void AddRunWith(const uint64_t* level, int64_t a, int64_t b, uint64_t* acc, int64_t count) {
  const auto [qa, ra] = Split(a);
  const auto [qb, rb] = Split(b);
  for (int64_t j = 0; j < count; ++j) {
    // acc is read first, so it must already hold the neutral value or earlier runs.
    acc[j] = Apply<kOp>(acc[j], RunWord<kOp>(level, qa, ra, qb, rb, j));
  }
}

void AddRun(const uint64_t* level, int64_t a, int64_t b, uint64_t* acc, int64_t count, Combine op) {
  if (op == Combine::any) {
    AddRunWith<Combine::any>(level, a, b, acc, count);
  } else {
    AddRunWith<Combine::all>(level, a, b, acc, count);
  }
}

void StoreWords(const uint64_t* words, uint8_t* out, int64_t width) {
  const int64_t count = WordsOf(width);
  // A width of 0, as the AVX2 step passes when its vectors covered the row, gives no words and
  // stores nothing.
  for (int64_t j = 0; j < count; ++j) StorePixelWord(out, width, j, words[j]);
}

template <Combine kOp>
void CombineRowsWith(const uint8_t* const* rows, int64_t count, uint8_t* out, int64_t width) {
  const int64_t bytes = (width + 7) / 8;
  const int64_t last = bytes - 1;
  int64_t i = 0;
  // Stops short of the last byte, whose padding needs the merge below. At width 128 (16 bytes) one
  // word is combined and bytes 8 .. 15 go singly.
  for (; i + 8 <= last; i += 8) {
    uint64_t v;
    std::memcpy(&v, rows[0] + i, 8);
    for (int64_t k = 1; k < count; ++k) {
      uint64_t w;
      std::memcpy(&w, rows[k] + i, 8);
      v = Apply<kOp>(v, w);
    }
    std::memcpy(out + i, &v, 8);
  }
  for (; i <= last; ++i) {
    uint64_t v = rows[0][i];
    for (int64_t k = 1; k < count; ++k) v = Apply<kOp>(v, uint64_t{rows[k][i]});
    if (i < last) {
      out[i] = static_cast<uint8_t>(v);
    } else {
      const uint8_t mask = LastByteMask(width);
      out[i] = static_cast<uint8_t>((out[i] & ~mask) | (v & mask));
    }
  }
}

void CombineRows(const uint8_t* const* rows, int64_t count, uint8_t* out, int64_t width,
                 Combine op) {
  if (op == Combine::any) {
    CombineRowsWith<Combine::any>(rows, count, out, width);
  } else {
    CombineRowsWith<Combine::all>(rows, count, out, width);
  }
}

}  // namespace

const ElementWords kPortableWords = {Load, Twice, StoreRun, AddRun, StoreWords, CombineRows};

const ElementWords& ElementWordsOn(RowPath path) {
#if defined(__x86_64__) || defined(__i386__)
  // The CPU is not tested here, so the caller must pass an available path.
  if (path != RowPath::portable) return kAvx2Words;
#endif
  (void)path;
  return kPortableWords;
}

}  // namespace bitmorph::elements
