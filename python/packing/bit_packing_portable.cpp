// The portable kernels: one 64-bit word of bytes (8 pixels) per step.
//
// Notes
//  1. Pack: a byte's top bit after ((b & 0x7F) + 0x7F) | b tells whether it is non-zero; the
//     multiply by 0x8040201008040201 gathers the eight top bits (shifted to bit 0 of their
//     bytes) into the word's top byte, byte i of the word (column i) landing on bit 7 - i. No
//     two partial products share a bit, so nothing carries into that byte.
//  2. Unpack: the packed byte copied into every byte of a word, byte i keeping bit 7 - i, gives
//     a non-zero byte for each set pixel; that again turns into 0 / 1 per byte, times `one`.
//  3. Words are read and written in memory order (little-endian lanes; swapped on a big-endian
//     machine). A row's last partial group goes through a zeroed word on the stack, so nothing
//     past the row is touched and the padding bits come out 0.
#include <bit>
#include <cstring>

#include "python/packing/bit_packing_kernels.h"

namespace bitmorph_py::packing {
namespace {

constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
constexpr uint64_t kTop = 0x8080808080808080ull;
constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kGather = 0x8040201008040201ull;
constexpr uint64_t kSpread = 0x0102040810204080ull;  // byte i: bit 7 - i

uint64_t InMemoryOrder(uint64_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

uint64_t Load(const uint8_t* at) {
  uint64_t v;
  std::memcpy(&v, at, 8);
  return InMemoryOrder(v);
}

void Store(uint8_t* at, uint64_t v) {
  v = InMemoryOrder(v);
  std::memcpy(at, &v, 8);
}

// 0x01 in each byte of `v` that is not zero, 0x00 elsewhere.
uint64_t NonZeroBytes(uint64_t v) {
  return ((((v & kLow7) + kLow7) | v) & kTop) >> 7;
}

uint8_t PackWord(uint64_t v) {
  return static_cast<uint8_t>((NonZeroBytes(v) * kGather) >> 56);
}

uint64_t UnpackByte(uint8_t bits, uint8_t one) {
  return NonZeroBytes((bits * kOnes) & kSpread) * one;
}

}  // namespace

void PackRowsPortable(const uint8_t* src, int64_t src_row_stride, int64_t width, int64_t height,
                      uint8_t* dst, int64_t dst_stride) {
  const int64_t whole = width / 8;
  const int64_t tail = width % 8;
  for (int64_t y = 0; y < height; ++y) {
    const uint8_t* in = src + y * src_row_stride;
    uint8_t* out = dst + y * dst_stride;
    for (int64_t i = 0; i < whole; ++i) out[i] = PackWord(Load(in + 8 * i));
    if (tail != 0) {
      uint8_t last[8] = {};
      std::memcpy(last, in + 8 * whole, static_cast<size_t>(tail));
      out[whole] = PackWord(Load(last));
    }
  }
}

void UnpackRowsPortable(const uint8_t* src, int64_t src_stride, int64_t width, int64_t height,
                        uint8_t* dst, int64_t dst_row_stride, uint8_t one) {
  const int64_t whole = width / 8;
  const int64_t tail = width % 8;
  for (int64_t y = 0; y < height; ++y) {
    const uint8_t* in = src + y * src_stride;
    uint8_t* out = dst + y * dst_row_stride;
    for (int64_t i = 0; i < whole; ++i) Store(out + 8 * i, UnpackByte(in[i], one));
    if (tail != 0) {
      uint8_t last[8];
      Store(last, UnpackByte(in[whole], one));
      std::memcpy(out + 8 * whole, last, static_cast<size_t>(tail));
    }
  }
}

}  // namespace bitmorph_py::packing
