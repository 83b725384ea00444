// Packing and unpacking of byte-per-pixel rows: the kernel choice and the split into bands.
//
// Notes
//  1. The bands after the first go to threads parked between calls (started on the first large
//     call, joined at exit, none in a fork child), and only when the image is large enough
//     that waking them is small against the work; a small image costs one size check and one
//     kernel call. Waking a parked thread costs a few microseconds where starting one costs
//     30 to 50.
//  2. The kernel is chosen once, from the CPU's features.
#include "python/packing/bit_packing.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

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

int UsableProcessors() {
#ifdef __linux__
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (sched_getaffinity(0, sizeof(mask), &mask) == 0) {
    const int count = CPU_COUNT(&mask);
    if (count > 0) return count;
  }
#endif
  const auto machine = static_cast<int>(std::thread::hardware_concurrency());
  return machine > 0 ? machine : 1;
}

int64_t BandCount(int64_t bytes, int64_t height, int threads) {
  int64_t n = threads;
  if (threads <= 0) {
    if (bytes < 2 * kBytesPerThread) return 1;  // no affinity query either
    n = std::min<int64_t>(UsableProcessors(), bytes / kBytesPerThread);
  }
  return std::clamp<int64_t>(n, 1, std::max<int64_t>(height, 1));
}

// Threads parked between calls for the bands after the first (note 1). One call at a time has
// them; a call that finds them busy (another thread's conversion), or one during exit, starts
// threads of its own. A fork child starts with none.
class ParkedBands {
 public:
  static constexpr int32_t kMaxWorkers = 127;
  using Body = void (*)(const void* context, int64_t band);

  ParkedBands() { pthread_atfork(nullptr, nullptr, &ParkedBands::AfterForkInChild); }
  ~ParkedBands() {
    gone_.store(true, std::memory_order_release);
    while (busy_.exchange(true, std::memory_order_acquire)) std::this_thread::yield();
    stopping_.store(true, std::memory_order_relaxed);
    Publish(0);
    for (int32_t i = 0; i < started_; ++i) pthread_join(threads_[i], nullptr);
  }
  ParkedBands(const ParkedBands&) = delete;
  ParkedBands& operator=(const ParkedBands&) = delete;

  static ParkedBands& Instance() {
    static ParkedBands bands;
    return bands;
  }
  static bool Gone() { return gone_.load(std::memory_order_acquire); }

  bool TryAcquire() { return !busy_.exchange(true, std::memory_order_acquire); }
  void Release() { busy_.store(false, std::memory_order_release); }

  // The caller holds them. Runs body(context, b) for b in [1, bands) on parked workers (as
  // many as start; the caller does the others) and band 0 on the calling thread.
  void Run(int64_t bands, Body body, const void* context) {
    Grow(static_cast<int32_t>(std::min<int64_t>(bands - 1, kMaxWorkers)));
    const int32_t workers = static_cast<int32_t>(std::min<int64_t>(bands - 1, started_));
    body_ = body;
    context_ = context;
    remaining_.store(workers, std::memory_order_relaxed);
    Publish(workers);
    body(context, 0);
    for (int64_t band = workers + 1; band < bands; ++band) body(context, band);
    for (int32_t left = remaining_.load(std::memory_order_acquire); left != 0;
         left = remaining_.load(std::memory_order_acquire)) {
      remaining_.wait(left, std::memory_order_acquire);
    }
  }

 private:
  static constexpr int kCountBits = 8;

  void Publish(int32_t workers) {
    const uint32_t previous = job_.load(std::memory_order_relaxed);
    const uint32_t next = ((previous >> kCountBits) + 1) << kCountBits;
    job_.store(next | static_cast<uint32_t>(workers), std::memory_order_release);
    job_.notify_all();
  }

  void Grow(int32_t workers) {
    while (started_ < workers) {
      const int32_t member = started_ + 1;
      first_job_[member] = job_.load(std::memory_order_relaxed);
      // Workers block every signal: the host's handlers run on its own threads.
      sigset_t all;
      sigset_t previous;
      sigfillset(&all);
      pthread_sigmask(SIG_SETMASK, &all, &previous);
      const int failed = pthread_create(&threads_[started_], nullptr, &ParkedBands::Entry,
                                        reinterpret_cast<void*>(static_cast<intptr_t>(member)));
      pthread_sigmask(SIG_SETMASK, &previous, nullptr);
      if (failed != 0) return;
      ++started_;
    }
  }

  static void* Entry(void* member_arg) {
    const auto member = static_cast<int32_t>(reinterpret_cast<intptr_t>(member_arg));
    ParkedBands& bands = Instance();
    bands.Work(member, bands.first_job_[member]);
    return nullptr;
  }

  void Work(int32_t member, uint32_t seen) {
    for (;;) {
      job_.wait(seen, std::memory_order_acquire);
      seen = job_.load(std::memory_order_acquire);
      if (stopping_.load(std::memory_order_relaxed)) return;
      if (member > static_cast<int32_t>(seen & ((1u << kCountBits) - 1))) continue;
      body_(context_, member);
      if (remaining_.fetch_sub(1, std::memory_order_acq_rel) == 1) remaining_.notify_all();
    }
  }

  static void AfterForkInChild() {
    ParkedBands& bands = Instance();
    bands.started_ = 0;
    bands.busy_.store(false, std::memory_order_relaxed);
    bands.remaining_.store(0, std::memory_order_relaxed);
  }

  static inline std::atomic<bool> gone_{false};
  // Written by the holder only; fixed arrays, so that keeping workers allocates nothing.
  pthread_t threads_[kMaxWorkers] = {};
  uint32_t first_job_[kMaxWorkers + 1] = {};
  int32_t started_ = 0;
  Body body_ = nullptr;
  const void* context_ = nullptr;
  std::atomic<bool> stopping_{false};
  alignas(64) std::atomic<bool> busy_{false};
  alignas(64) std::atomic<uint32_t> job_{0};
  alignas(64) std::atomic<int32_t> remaining_{0};
};

// Runs rows(first, count) over `bands` contiguous bands of [0, height).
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
  if (!ParkedBands::Gone()) {
    ParkedBands& parked = ParkedBands::Instance();
    if (parked.TryAcquire()) {
      parked.Run(
          bands,
          [](const void* context, int64_t band) {
            (*static_cast<const decltype(band_rows)*>(context))(band);
          },
          &band_rows);
      parked.Release();
      return;
    }
  }
  std::vector<std::jthread> workers;
  workers.reserve(static_cast<size_t>(bands - 1));
  for (int64_t band = 1; band < bands; ++band) {
    try {
      workers.emplace_back([&band_rows, band] { band_rows(band); });
    } catch (const std::system_error&) {
      band_rows(band);  // no thread to be had: this one does the band
    }
  }
  band_rows(0);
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
