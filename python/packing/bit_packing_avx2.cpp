// The AVX2 kernels.
//
// Notes
//  1. Pack: the bytes of each 8-pixel group are reversed (one in-lane shuffle), compared with
//     zero and their top bits gathered (movemask): bit j of mask byte k is then column
//     8k + 7 - j, i.e. MSB-first, with 1 for background; the complement is the packed row.
//  2. Unpack: eight packed bytes are broadcast to every 64-bit lane; an in-lane shuffle gives
//     each output byte its packed byte, the and with its own bit and the compare with that bit
//     gives 0xFF per set pixel, and the and with `one` the value.
//  3. Nothing past a row is touched. A row's last partial step reads the row's last 32 bytes
//     (pack) or the packed bits of its last 64 pixels (unpack) and writes only the bytes that
//     are left; rows narrower than one step go through zeroed buffers on the stack, whose zero
//     bytes read as background, so the padding bits come out 0.
//  4. Streaming packs store each 4-byte result with movnti (rows 4-byte aligned; the others and
//     the row tails store as usual) and end with an sfence, so that the rows are visible to the
//     thread that joins this one.
#include "python/packing/bit_packing_kernels.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#include <cstring>

namespace bitmorph_py::packing {
namespace {

BITMORPH_PY_AVX2 inline __m256i ReverseGroups() {
  return _mm256_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1,
                          0, 15, 14, 13, 12, 11, 10, 9, 8);
}

// The 32 pixels at `at`, packed: 4 bytes in memory order as a little-endian word.
BITMORPH_PY_AVX2 inline uint32_t Pack32(const uint8_t* at, __m256i reverse) {
  const __m256i v =
      _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at)), reverse);
  const auto background =
      static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_setzero_si256())));
  return ~background;
}

// Each byte of `v` with its bits in reverse order.
inline uint32_t ReverseBitsInBytes(uint32_t v) {
  v = ((v >> 1) & 0x55555555u) | ((v & 0x55555555u) << 1);
  v = ((v >> 2) & 0x33333333u) | ((v & 0x33333333u) << 2);
  return ((v >> 4) & 0x0F0F0F0Fu) | ((v & 0x0F0F0F0Fu) << 4);
}

// The pixels x .. width - 1 (fewer than 32; x a multiple of 32, width >= 32) of the row at
// `in`, packed to `out`: one load of the row's last 32 bytes, whose mask is LSB-first (bit i is
// pixel width - 32 + i), shifted down to pixel x and turned MSB-first byte by byte.
BITMORPH_PY_AVX2 inline void PackLast(const uint8_t* in, int64_t width, int64_t x, uint8_t* out) {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + width - 32));
  const auto background =
      static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_setzero_si256())));
  const uint32_t bits = ReverseBitsInBytes(~background >> (32 - (width - x)));
  const int64_t bytes = (width - x + 7) / 8;
  for (int64_t b = 0; b < bytes; ++b) out[b] = static_cast<uint8_t>(bits >> (8 * b));
}

// The packed bits of 32 output bytes from the broadcast packed word `word`: `pick` chooses
// which of its bytes each output byte takes.
BITMORPH_PY_AVX2 inline __m256i Unpack32(__m256i word, __m256i pick, __m256i bits, __m256i one) {
  const __m256i spread = _mm256_and_si256(_mm256_shuffle_epi8(word, pick), bits);
  return _mm256_and_si256(_mm256_cmpeq_epi8(spread, bits), one);
}

// The unpacking constants, and the steps that use them.
struct Unpacker {
  BITMORPH_PY_AVX2 explicit Unpacker(uint8_t one)
      : pick_low(_mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2,
                                  2, 2, 3, 3, 3, 3, 3, 3, 3, 3)),
        pick_high(_mm256_setr_epi8(4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 5, 5, 5, 5, 5, 6, 6, 6, 6, 6, 6,
                                   6, 6, 7, 7, 7, 7, 7, 7, 7, 7)),
        bits(_mm256_set1_epi64x(0x0102040810204080)),
        ones(_mm256_set1_epi8(static_cast<char>(one))) {}

  // 64 pixels from 8 packed bytes (in memory order in `packed`).
  BITMORPH_PY_AVX2 void Whole(int64_t packed, uint8_t* out) const {
    const __m256i word = _mm256_set1_epi64x(packed);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), Unpack32(word, pick_low, bits, ones));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32),
                        Unpack32(word, pick_high, bits, ones));
  }

  BITMORPH_PY_AVX2 void Whole(const uint8_t* in, uint8_t* out) const {
    int64_t packed;
    std::memcpy(&packed, in, 8);
    Whole(packed, out);
  }

  // The last 64 pixels of a row of `width` >= 64: the 64 bits that end at the row's last one,
  // gathered from the 8 bytes that hold their start and the byte after them (which exists
  // when they do not start on a byte boundary), stored over pixels already written with the
  // same values.
  BITMORPH_PY_AVX2 void Last64(const uint8_t* in, uint8_t* out, int64_t width) const {
    const int64_t first = width - 64;
    const int64_t shift = first % 8;
    uint64_t bits_msb_first;
    std::memcpy(&bits_msb_first, in + first / 8, 8);
    bits_msb_first = __builtin_bswap64(bits_msb_first);
    if (shift != 0) {
      bits_msb_first = bits_msb_first << shift | uint64_t{in[first / 8 + 8]} >> (8 - shift);
    }
    Whole(static_cast<int64_t>(__builtin_bswap64(bits_msb_first)), out + first);
  }

  // A row of n (1 .. 63) pixels from its ceil(n / 8) packed bytes, through buffers on the stack.
  BITMORPH_PY_AVX2 void Short(const uint8_t* in, uint8_t* out, int64_t n) const {
    uint8_t packed[8] = {};
    std::memcpy(packed, in, static_cast<size_t>((n + 7) / 8));
    alignas(32) uint8_t last[64];
    Whole(packed, last);
    std::memcpy(out, last, static_cast<size_t>(n));
  }

  __m256i pick_low;
  __m256i pick_high;
  __m256i bits;
  __m256i ones;
};

}  // namespace

void PackRowsAvx2(const uint8_t* src, int64_t src_row_stride, int64_t width, int64_t height,
                  uint8_t* dst, int64_t dst_stride, Stores stores) {
  const __m256i reverse = ReverseGroups();
  for (int64_t y = 0; y < height; ++y) {
    const uint8_t* in = src + y * src_row_stride;
    uint8_t* out = dst + y * dst_stride;
    int64_t x = 0;
    if (stores == Stores::streaming && reinterpret_cast<uintptr_t>(out) % 4 == 0) {
      for (; x + 128 <= width; x += 128, out += 16) {
        for (int64_t k = 0; k < 4; ++k) {
          _mm_stream_si32(reinterpret_cast<int*>(out + 4 * k),
                          static_cast<int>(Pack32(in + x + 32 * k, reverse)));
        }
      }
    }
    for (; x + 128 <= width; x += 128, out += 16) {
      const uint64_t low = Pack32(in + x, reverse) | uint64_t{Pack32(in + x + 32, reverse)} << 32;
      const uint64_t high = Pack32(in + x + 64, reverse) | uint64_t{Pack32(in + x + 96, reverse)}
                                                               << 32;
      std::memcpy(out, &low, 8);
      std::memcpy(out + 8, &high, 8);
    }
    for (; x + 32 <= width; x += 32, out += 4) {
      const uint32_t bits = Pack32(in + x, reverse);
      std::memcpy(out, &bits, 4);
    }
    if (x < width && width >= 32) {
      PackLast(in, width, x, out);
    } else if (x < width) {
      alignas(32) uint8_t last[32] = {};
      std::memcpy(last, in, static_cast<size_t>(width));
      const uint32_t bits = Pack32(last, reverse);
      std::memcpy(out, &bits, static_cast<size_t>((width + 7) / 8));
    }
  }
  if (stores == Stores::streaming) _mm_sfence();
}

void UnpackRowsAvx2(const uint8_t* src, int64_t src_stride, int64_t width, int64_t height,
                    uint8_t* dst, int64_t dst_row_stride, uint8_t one) {
  const Unpacker u(one);
  for (int64_t y = 0; y < height; ++y) {
    const uint8_t* in = src + y * src_stride;
    uint8_t* out = dst + y * dst_row_stride;
    int64_t x = 0;
    for (; x + 64 <= width; x += 64) u.Whole(in + x / 8, out + x);
    if (x < width) {
      if (width >= 64) {
        u.Last64(in, out, width);
      } else {
        u.Short(in, out, width);
      }
    }
  }
}

}  // namespace bitmorph_py::packing

#else

namespace bitmorph_py::packing {

// Never called off x86 (KernelAvailable says no); the portable kernels stand in.
void PackRowsAvx2(const uint8_t* src, int64_t src_row_stride, int64_t width, int64_t height,
                  uint8_t* dst, int64_t dst_stride, Stores /*stores*/) {
  PackRowsPortable(src, src_row_stride, width, height, dst, dst_stride);
}

void UnpackRowsAvx2(const uint8_t* src, int64_t src_stride, int64_t width, int64_t height,
                    uint8_t* dst, int64_t dst_row_stride, uint8_t one) {
  UnpackRowsPortable(src, src_stride, width, height, dst, dst_row_stride, one);
}

}  // namespace bitmorph_py::packing

#endif
