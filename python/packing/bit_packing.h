// Conversions between byte-per-pixel images (NumPy bool / uint8 arrays) and packed 1-bit rows,
// MSB-first as np.packbits(a, axis=1) lays them out: bit 7 of a row's byte 0 is column 0.
//
// Functions
//   pack_rows, unpack_rows
//
// Notes
//  1. Nothing outside the given rows is read or written: a source row is `width` bytes
//     (pack) or ceil(width / 8) bytes (unpack), a destination row the same the other way round.
//     Strides may be larger than a row; they are never negative.
//  2. pack_rows writes the padding bits of each row's last byte as 0, and no destination byte
//     past ceil(width / 8); unpack_rows writes no destination byte past `width`.
//  3. threads == 0 picks the count from the size: the calling thread alone below 4 MB (source
//     and destination together; starting a thread costs tens of microseconds), then one thread
//     per 2 MB up to the usable cores of the process's affinity mask, so all of them for a
//     64-Mpixel image. threads == 1 is the calling thread only; more split the rows into that
//     many contiguous bands (never more bands than rows), which the calling thread and the
//     other threads take in turn. The threads are parked between calls and shared by calls at
//     once (a concurrent one takes those that are idle, down to the calling thread alone).
//  4. A width or height of 0 converts nothing. The rows go through the AVX2 kernels where the
//     CPU has AVX2, through portable 64-bit code elsewhere (bit_packing_kernels.h).
//  5. Standard library, intrinsics and the core's threads (modules/core/threads) only, so that
//  every
//     build (the sanitizer ones too) has it.
#pragma once

#include <cstdint>

namespace bitmorph_py {

// Rows of `width` bytes (0 = background, any other value = object), `src_row_stride` bytes apart
// -> MSB-first packed rows (1 = object), `dst_stride` bytes apart (>= ceil(width / 8)).
void pack_rows(const uint8_t* src, int64_t src_row_stride, int64_t width, int64_t height,
               uint8_t* dst, int64_t dst_stride, int threads = 0);

// The inverse: each of the first `width` bits of a row -> `one` (1 for bool, 255 for uint8) or 0,
// written to rows `dst_row_stride` bytes apart.
void unpack_rows(const uint8_t* src, int64_t src_stride, int64_t width, int64_t height,
                 uint8_t* dst, int64_t dst_row_stride, uint8_t one, int threads = 0);

}  // namespace bitmorph_py
