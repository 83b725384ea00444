// Row kernels of the erosion/dilation pass: one rectangle row at a time, 64 pixels per word.
//
// Functions
//   FilterRowPortable, FilterRowAvx2, FilterRowAvx512 (one per instruction set),
//   CopyRowPixels, and the shared word helpers below (LoadWord, Funnel, BitRange,
//   FilterWordEdge, FilterWordInterior, InteriorWords)
//
// Notes
//  1. Words are MSB-first: bit 63 is the leftmost pixel, as in the packed bytes read big-endian.
//     Output word j holds rectangle pixels 64 j .. 64 j + 63, i.e. image columns c .. c + 63 with
//     c = sx + 64 j; bit i of every word below stands for column c + i.
//  2. For the columns of the image a pass is a 3 x 3 OR (erosion) or AND (dilation) of the
//     clamped neighbourhood: the clamped copies repeat the pixel itself or its neighbours, and
//     the pixel's own value never decides its fate (an erosion only looks at clear pixels, for
//     which OR-ing themselves in is harmless; dilation likewise). Columns outside the image are
//     made neutral (0 for OR, 1 for AND) before the horizontal step, which is the same clamp.
//  3. The row padding follows its own rule: the first padding column (x = width) sees the
//     vertical combination of column width - 1 only, and a pixel further right sees clear
//     neighbours (erosion leaves it, dilation clears it).
//  4. A window is the vertical combination of two words loaded at byte q and q + 8 with
//     q = floor((c - 1) / 8), then shifted by t = (c - 1) - 8 q (left), t + 1 (centre) or t + 2
//     (right). Bytes outside a row's `readable` bytes are read as 0 and always masked off:
//     nothing reads past them, not even at a row's end.
//  5. Only the first ceil(w / 8) bytes of an output row belong to the rectangle, and no kernel
//     accesses another output byte. Apply rows set (erosion) or clear (dilation) the changed
//     bits only (a word of the rectangle may be stored back unchanged); Replace rows write every
//     bit of the rectangle; neither changes the bits after pixel w - 1 of the last byte.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "modules/morphology/kernels/change_carry.h"

// Word helpers are always inlined, so that inside an AVX2 or AVX-512 row kernel they are
// compiled for that instruction set (popcount among it) instead of being called.
#define BITMORPH_WORD_HELPER [[gnu::always_inline]] inline

namespace bitmorph::rows {

enum class RowWrite {
  apply,    // set or clear the changed pixels of the output, leave the rest
  replace,  // write every pixel of the rectangle with its new value
};

// One row of a rectangle. The three row pointers address whole image rows of the input.
struct RowJob {
  const uint8_t* above = nullptr;
  const uint8_t* centre = nullptr;
  const uint8_t* below = nullptr;
  int64_t readable = 0;  // bytes of each input row that may be read
  int64_t width = 0;     // image width, above 0
  int64_t sx = 0;        // first column of the rectangle
  int64_t w = 0;         // pixels in the rectangle row, above 0
  bool erosion = false;
  RowWrite write = RowWrite::apply;
  uint8_t* out = nullptr;  // first byte of the output row
  // The pass's carried count: a kernel may leave some of the row's changes here instead of
  // returning them (the AVX2 whole-row kernel does; modules/morphology/kernels/change_carry.h).
  kernels::ChangeCarry* carry = nullptr;
};

// A row kernel filters one row and returns the number of changed pixels, less those it leaves
// in job.carry.
using RowKernel = int64_t (*)(const RowJob& job);

int64_t FilterRowPortable(const RowJob& job);
int64_t FilterRowAvx2(const RowJob& job);
int64_t FilterRowAvx512(const RowJob& job);

// Replace form without filtering: the rectangle's input pixels, unchanged, into the output row.
void CopyRowPixels(const RowJob& job);

BITMORPH_WORD_HELPER uint64_t FromBigEndian(uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) return __builtin_bswap64(v);
  return v;
}

// Bytes i .. i + 7 of a row as an MSB-first word; bytes outside 0 .. readable - 1 read as 0.
BITMORPH_WORD_HELPER uint64_t LoadWord(const uint8_t* row, int64_t i, int64_t readable) {
  if (i >= 0 && i + 8 <= readable) {
    uint64_t v;
    std::memcpy(&v, row + i, 8);
    return FromBigEndian(v);
  }
  if (i >= readable || i <= -8) return 0;
  // Partly outside: one whole-word load inside the row, shifted into place, when the row has
  // 8 readable bytes; otherwise byte by byte.
  if (readable >= 8 && i > -8 && i < readable) {
    uint64_t v;
    if (i < 0) {
      std::memcpy(&v, row, 8);
      return FromBigEndian(v) >> (8 * -i);
    }
    std::memcpy(&v, row + readable - 8, 8);
    return FromBigEndian(v) << (8 * (i + 8 - readable));
  }
  uint64_t v = 0;
  for (int64_t k = 0; k < 8; ++k) {
    const int64_t at = i + k;
    v = (v << 8) | ((at >= 0 && at < readable) ? row[at] : 0u);
  }
  return v;
}

// Cache hints for the bytes kPrefetchBytes past `at`, on the rows that a pass streams through
// (the row below, the output). A prefetch never faults and reads nothing the program sees, so
// it may point past a row's end.
inline constexpr uintptr_t kPrefetchBytes = 2048;

BITMORPH_WORD_HELPER void Prefetch(const uint8_t* at) {
  __builtin_prefetch(
      reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(at) + kPrefetchBytes));
}

BITMORPH_WORD_HELPER void PrefetchForWrite(const uint8_t* at) {
  __builtin_prefetch(
      reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(at) + kPrefetchBytes), 1);
}

// The 64 bits that start k bits into the 128-bit pair lo:hi (k from 0 to 9).
BITMORPH_WORD_HELPER uint64_t Funnel(uint64_t lo, uint64_t hi, unsigned k) {
  return k == 0 ? lo : (lo << k) | (hi >> (64 - k));
}

// MSB-first mask of the bits i with lo <= i < hi, limited to 0 .. 63.
BITMORPH_WORD_HELPER uint64_t BitRange(int64_t lo, int64_t hi) {
  if (lo < 0) lo = 0;
  if (hi > 64) hi = 64;
  if (hi <= lo) return 0;
  const uint64_t from = lo == 0 ? ~uint64_t{0} : ~uint64_t{0} >> lo;
  const uint64_t to = hi == 64 ? 0 : ~uint64_t{0} >> hi;
  return from & ~to;
}

// Set bits of v. Without a popcount instruction in the baseline, std::popcount would be a
// library call per word; the SWAR sum keeps it inline.
BITMORPH_WORD_HELPER int64_t CountBits(uint64_t v) {
#if defined(__POPCNT__)
  return std::popcount(v);
#else
  v = v - ((v >> 1) & 0x5555555555555555u);
  v = (v & 0x3333333333333333u) + ((v >> 2) & 0x3333333333333333u);
  v = (v + (v >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
  return static_cast<int64_t>((v * 0x0101010101010101u) >> 56);
#endif
}

// Output bytes of word j that belong to the rectangle (1 to 8).
BITMORPH_WORD_HELPER int64_t WordBytes(const RowJob& job, int64_t j) {
  const int64_t left = (job.w + 7) / 8 - 8 * j;
  return left < 8 ? left : 8;
}

BITMORPH_WORD_HELPER uint64_t LoadOut(const uint8_t* at, int64_t bytes) {
  if (bytes == 8) return LoadWord(at, 0, 8);
  uint64_t v = 0;
  for (int64_t k = 0; k < bytes; ++k) v |= uint64_t{at[k]} << (56 - 8 * k);
  return v;
}

BITMORPH_WORD_HELPER void StoreOut(uint8_t* at, int64_t bytes, uint64_t v) {
  if (bytes == 8) {
    const uint64_t raw = FromBigEndian(v);
    std::memcpy(at, &raw, 8);
    return;
  }
  for (int64_t k = 0; k < bytes; ++k) at[k] = static_cast<uint8_t>(v >> (56 - 8 * k));
}

// Writes word j given its new pixels, its old pixels and the rectangle's bits; returns the
// number of changed pixels.
BITMORPH_WORD_HELPER int64_t WriteWord(const RowJob& job, int64_t j, uint64_t next, uint64_t self,
                                       uint64_t rect) {
  const uint64_t changed = (next ^ self) & rect;
  uint8_t* at = job.out + 8 * j;
  const int64_t bytes = WordBytes(job, j);
  if (job.write == RowWrite::apply) {
    if (changed == 0) return 0;
    const uint64_t held = LoadOut(at, bytes);
    StoreOut(at, bytes, job.erosion ? held | changed : held & ~changed);
  } else {
    const uint64_t held = rect == ~uint64_t{0} ? 0 : LoadOut(at, bytes);
    StoreOut(at, bytes, (held & ~rect) | (next & rect));
  }
  return CountBits(changed);
}

// The 64 pixels from column c on: the column OR (erosion) or AND (dilation) of the three rows
// shifted to each pixel's left, centre and right neighbour, and the pixels themselves.
struct Windows {
  uint64_t left, mid, right, self;
};

BITMORPH_WORD_HELPER Windows GatherWindows(const RowJob& job, int64_t c) {
  const int64_t q = (c - 1) >> 3;
  const auto t = static_cast<unsigned>((c - 1) - 8 * q);
  const uint64_t a_lo = LoadWord(job.above, q, job.readable);
  const uint64_t a_hi = LoadWord(job.above, q + 8, job.readable);
  const uint64_t c_lo = LoadWord(job.centre, q, job.readable);
  const uint64_t c_hi = LoadWord(job.centre, q + 8, job.readable);
  const uint64_t b_lo = LoadWord(job.below, q, job.readable);
  const uint64_t b_hi = LoadWord(job.below, q + 8, job.readable);
  const uint64_t v_lo = job.erosion ? a_lo | c_lo | b_lo : a_lo & c_lo & b_lo;
  const uint64_t v_hi = job.erosion ? a_hi | c_hi | b_hi : a_hi & c_hi & b_hi;
  const uint64_t left = Funnel(v_lo, v_hi, t);
  const uint64_t mid = Funnel(v_lo, v_hi, t + 1);
  const uint64_t right = Funnel(v_lo, v_hi, t + 2);
  const uint64_t self = Funnel(c_lo, c_hi, t + 1);
  return {left, mid, right, self};
}

// Word j with every border rule: image edges, padding, row ends, rectangle end.
BITMORPH_WORD_HELPER int64_t FilterWordEdge(const RowJob& job, int64_t j) {
  const int64_t c = job.sx + 64 * j;
  const auto [left, mid, right, self] = GatherWindows(job, c);
  const int64_t edge = job.width - c;  // bit of the first padding column
  const uint64_t inside = BitRange(0, edge);
  const uint64_t left_ok = BitRange(1 - c, edge + 1);
  const uint64_t right_ok = BitRange(-1 - c, edge - 1);
  const uint64_t pad = BitRange(edge, edge + 1);
  uint64_t next;
  if (job.erosion) {
    const uint64_t h = (left & left_ok) | mid | (right & right_ok);
    next = (h & inside) | ((self | left) & pad) | (self & BitRange(edge + 1, 64));
  } else {
    const uint64_t h = (left | ~left_ok) & mid & (right | ~right_ok);
    next = (h & inside) | (self & left & pad);
  }
  return WriteWord(job, j, next, self, BitRange(0, job.w - 64 * j));
}

// Word j when its windows lie wholly inside the image and the readable bytes, and the
// rectangle covers all 64 pixels (see InteriorWords).
BITMORPH_WORD_HELPER int64_t FilterWordInterior(const RowJob& job, int64_t j) {
  const int64_t c = job.sx + 64 * j;
  const auto [left, mid, right, self] = GatherWindows(job, c);
  const uint64_t next = job.erosion ? left | mid | right : left & mid & right;
  return WriteWord(job, j, next, self, ~uint64_t{0});
}

// Number of j >= 0 with 64 j <= limit.
BITMORPH_WORD_HELPER int64_t WordsUpTo(int64_t limit) {
  return limit < 0 ? 0 : limit / 64 + 1;
}

// The words first .. end - 1 of a row that FilterWordInterior may take: column c - 1 >= 0,
// column c + 64 < width, bytes q .. q + 16 readable (so the next word's 8 bytes are too, which
// the SIMD kernels load as the right neighbour), and 64 rectangle pixels.
struct WordRange {
  int64_t first = 0;
  int64_t end = 0;
};

BITMORPH_WORD_HELPER WordRange InteriorWords(const RowJob& job) {
  const int64_t words = (job.w + 63) / 64;
  int64_t end = WordsUpTo(job.w - 64);
  end = std::min(end, WordsUpTo(job.width - 65 - job.sx));
  end = std::min(end, WordsUpTo(8 * job.readable - 128 - job.sx));
  const int64_t first = std::min<int64_t>(job.sx >= 1 ? 0 : 1, words);
  return {first, end < first ? first : end};
}

// A whole row: edge words at both ends, `bulk(job, first, end)` for the interior.
template <typename Bulk>
BITMORPH_WORD_HELPER int64_t FilterRowWith(const RowJob& job, Bulk bulk) {
  const int64_t words = (job.w + 63) / 64;
  const WordRange interior = InteriorWords(job);
  int64_t changed = 0;
  for (int64_t j = 0; j < interior.first; ++j) changed += FilterWordEdge(job, j);
  changed += bulk(job, interior.first, interior.end);
  for (int64_t j = interior.end; j < words; ++j) changed += FilterWordEdge(job, j);
  return changed;
}

}  // namespace bitmorph::rows
