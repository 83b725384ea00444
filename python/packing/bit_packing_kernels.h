// The row kernels behind pack_rows and unpack_rows: each converts a band of rows on the calling
// thread. pack_rows and unpack_rows pick the best one the CPU has; tests and benchmarks call
// each one directly.
//
// Notes
//  1. The arguments are those of pack_rows / unpack_rows (bit_packing.h), without the thread
//     count; width and height are positive.
//  2. The AVX2 kernels carry their instruction set in their declaration (the library is built
//     for the baseline), so call them only where KernelAvailable(Kernel::avx2) is true.
#pragma once

#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#define BITMORPH_PY_AVX2 __attribute__((target("avx2")))
#else
#define BITMORPH_PY_AVX2
#endif

namespace bitmorph_py::packing {

enum class Kernel { portable, avx2 };

inline constexpr Kernel kKernels[] = {Kernel::portable, Kernel::avx2};

// How a pack kernel writes its destination: through the caches, or, for images far larger than
// the caches, with non-temporal stores, which spare the reads of the lines they overwrite whole.
// The portable kernel always stores through the caches. (Unpacking gains nothing from them on
// one thread, and too little to tell on several.)
enum class Stores { cached, streaming };

bool KernelAvailable(Kernel kernel);
Kernel BestKernel();
const char* KernelName(Kernel kernel);

// 64-bit words, 8 pixels per step.
void PackRowsPortable(const uint8_t* src, int64_t src_row_stride, int64_t width, int64_t height,
                      uint8_t* dst, int64_t dst_stride);
void UnpackRowsPortable(const uint8_t* src, int64_t src_stride, int64_t width, int64_t height,
                        uint8_t* dst, int64_t dst_row_stride, uint8_t one);

// 256-bit vectors, 128 (pack) or 64 (unpack) pixels per step.
BITMORPH_PY_AVX2 void PackRowsAvx2(const uint8_t* src, int64_t src_row_stride, int64_t width,
                                   int64_t height, uint8_t* dst, int64_t dst_stride, Stores stores);
BITMORPH_PY_AVX2 void UnpackRowsAvx2(const uint8_t* src, int64_t src_stride, int64_t width,
                                     int64_t height, uint8_t* dst, int64_t dst_row_stride,
                                     uint8_t one);

// Either kernel by name, on the calling thread.
void PackRowsWith(Kernel kernel, const uint8_t* src, int64_t src_row_stride, int64_t width,
                  int64_t height, uint8_t* dst, int64_t dst_stride, Stores stores);
void UnpackRowsWith(Kernel kernel, const uint8_t* src, int64_t src_stride, int64_t width,
                    int64_t height, uint8_t* dst, int64_t dst_row_stride, uint8_t one);

}  // namespace bitmorph_py::packing
