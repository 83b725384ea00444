// Packing and unpacking of byte-per-pixel rows: the kernel choice and the split into bands.
//
// Notes
//  1. The bands go to the calling thread and to the package's band threads, a ParkedTeam of its
//     own (modules/core/threads/parked_team.h: started on the first large call, joined at exit,
//     none in a fork child; calls at once share them, each taking the idle ones), and only
//     when the image is large enough that waking them is small against the work; a small image
//     costs one size check and one kernel call. Waking a parked thread costs a few microseconds
//     where starting one costs 30 to 50.
//  2. The kernel is chosen once, from the CPU's features.
#include "python/packing/bit_packing.h"

#include <algorithm>
#include <chrono>

#include "modules/core/threads/parked_team.h"
#include "modules/core/threads/processors.h"
#include "python/packing/bit_packing_kernels.h"

namespace bitmorph_py {

namespace packing {

bool KernelAvailable(Kernel kernel) {
  switch (kernel) {
    case Kernel::portable:
      return true;
    case Kernel::avx2:
#if defined(__x86_64__) || defined(__i386__)
      __builtin_cpu_init();  // in case this runs before the constructors that would
      return __builtin_cpu_supports("avx2") != 0;
#else
      return false;
#endif
  }
  return false;
}

Kernel BestKernel() {
  static const Kernel best = KernelAvailable(Kernel::avx2) ? Kernel::avx2 : Kernel::portable;
  return best;
}

const char* KernelName(Kernel kernel) {
  return kernel == Kernel::avx2 ? "avx2" : "portable";
}

void PackRowsWith(Kernel kernel, const uint8_t* src, int64_t src_row_stride, int64_t width,
                  int64_t height, uint8_t* dst, int64_t dst_stride, Stores stores) {
  if (kernel == Kernel::avx2) {
    PackRowsAvx2(src, src_row_stride, width, height, dst, dst_stride, stores);
  } else {
    PackRowsPortable(src, src_row_stride, width, height, dst, dst_stride);
  }
}

void UnpackRowsWith(Kernel kernel, const uint8_t* src, int64_t src_stride, int64_t width,
                    int64_t height, uint8_t* dst, int64_t dst_row_stride, uint8_t one) {
  if (kernel == Kernel::avx2) {
    UnpackRowsAvx2(src, src_stride, width, height, dst, dst_row_stride, one);
  } else {
    UnpackRowsPortable(src, src_stride, width, height, dst, dst_row_stride, one);
  }
}

}  // namespace packing

namespace {

using packing::BestKernel;
using packing::Stores;

// Each thread of the automatic count gets at least this many bytes (source and destination
// together), so images below twice that run on the calling thread alone. Starting a thread
// costs 30 to 50 microseconds on a virtual machine, about the time to convert a megabyte: on
// the development VM a second thread starts to pay off between 2.4 and 4.7 MB.
constexpr int64_t kBytesPerThread = int64_t{2} << 20;
// From this many bytes on, the image cannot stay in the caches anyway: the packed rows are
// written with non-temporal stores.
constexpr int64_t kStreamingBytes = int64_t{32} << 20;

int64_t BandCount(int64_t bytes, int64_t height, int threads) {
  int64_t n = threads;
  if (threads <= 0) {
    if (bytes < 2 * kBytesPerThread) return 1;  // no affinity query either
    n = std::min<int64_t>(FilterSpace::UsableProcessors(), bytes / kBytesPerThread);
  }
  return std::clamp<int64_t>(n, 1, std::max<int64_t>(height, 1));
}

// The band threads (note 1): the platform's stack, asleep as soon as a conversion has handed
// out its bands (a caller converts an image at a time, not in a tight loop).
constinit FilterSpace::ParkedTeam band_team(FilterSpace::TeamOptions{
    .max_workers = 127, .awake = std::chrono::microseconds(0)});

// Runs rows(first, count) over `bands` contiguous bands of [0, height). The members of the team
// take bands from a counter, so a thread that could not start leaves none undone.
template <typename Rows>
void InBands(int64_t height, int64_t bands, const Rows& rows) {
  if (bands <= 1) {
    rows(0, height);
    return;
  }
  const int64_t per_band = height / bands;
  const int64_t longer = height % bands;  // the first `longer` bands take one row more
  auto first_of = [=](int64_t band) { return band * per_band + std::min(band, longer); };
  auto band_rows = [&](int64_t band) {
    const int64_t first = first_of(band);
    rows(first, first_of(band + 1) - first);
  };
  band_team.RunEach(
      static_cast<int32_t>(bands), bands,
      [](void* context, int64_t band) { (*static_cast<decltype(band_rows)*>(context))(band); },
      &band_rows);
}

}  // namespace

void pack_rows(const uint8_t* src, int64_t src_row_stride, int64_t width, int64_t height,
               uint8_t* dst, int64_t dst_stride, int threads) {
  if (width <= 0 || height <= 0) return;
  const int64_t bytes = (width + (width + 7) / 8) * height;
  const packing::Kernel kernel = BestKernel();
  const Stores stores = bytes >= kStreamingBytes ? Stores::streaming : Stores::cached;
  InBands(height, BandCount(bytes, height, threads), [=](int64_t first, int64_t count) {
    packing::PackRowsWith(kernel, src + first * src_row_stride, src_row_stride, width, count,
                          dst + first * dst_stride, dst_stride, stores);
  });
}

void unpack_rows(const uint8_t* src, int64_t src_stride, int64_t width, int64_t height,
                 uint8_t* dst, int64_t dst_row_stride, uint8_t one, int threads) {
  if (width <= 0 || height <= 0) return;
  const int64_t bytes = (width + (width + 7) / 8) * height;
  const packing::Kernel kernel = BestKernel();
  InBands(height, BandCount(bytes, height, threads), [=](int64_t first, int64_t count) {
    packing::UnpackRowsWith(kernel, src + first * src_stride, src_stride, width, count,
                            dst + first * dst_row_stride, dst_row_stride, one);
  });
}

}  // namespace bitmorph_py
