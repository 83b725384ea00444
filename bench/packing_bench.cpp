// Packing and unpacking of byte-per-pixel images (what the Python package does to NumPy arrays)
// on a large square and a small strip:
//   pack/<w>x<h>/threads:<n>, unpack/<w>x<h>/threads:<n>   the public calls; n = 0 is automatic
//   pack_kernel/<w>x<h>/<kernel>/<stores>  one kernel on one thread, storing through the caches
//                                or (AVX2, large image) non-temporally
//   unpack_kernel/<w>x<h>/<kernel>         one kernel on one thread
//   memcpy/<w>x<h>/threads:<n>   memcpy of the w x h bytes, on one thread or (large image) split
//                                into bands over the usable processors, threads started per call
//
// Notes
//  1. The destination is allocated and touched once, then reused, as for a Python caller that
//     passes its own output array.
//  2. Times are wall-clock (UseRealTime). Bytes per second count the w x h byte image.
//  3. The pictures are random, a third of the pixels set, with bytes 0 and 1 (NumPy bool).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "modules/core/threads/processors.h"
#include "python/packing/bit_packing.h"
#include "python/packing/bit_packing_kernels.h"

namespace {

using bitmorph_py::packing::Kernel;
using bitmorph_py::packing::Stores;

struct Shape {
  int64_t width;
  int64_t height;
};

constexpr Shape kShapes[] = {{8192, 8192}, {768, 64}};

struct Images {
  std::vector<uint8_t> bytes;   // width x height, one byte per pixel
  std::vector<uint8_t> packed;  // ceil(width / 8) x height
  std::vector<uint8_t> out_bytes;
  std::vector<uint8_t> out_packed;
};

int64_t Packed(int64_t width) {
  return (width + 7) / 8;
}

Images Make(const Shape& s) {
  Images im;
  const auto n = static_cast<size_t>(s.width * s.height);
  im.bytes.resize(n);
  std::mt19937 random(42);
  for (auto& b : im.bytes) b = random() % 3 == 0 ? 1 : 0;
  im.packed.resize(static_cast<size_t>(Packed(s.width) * s.height));
  bitmorph_py::pack_rows(im.bytes.data(), s.width, s.width, s.height, im.packed.data(),
                         Packed(s.width), 1);
  im.out_bytes.assign(n, 0);
  im.out_packed.assign(im.packed.size(), 0);
  return im;
}

void Finish(benchmark::State& state, const Shape& s) {
  state.SetBytesProcessed(state.iterations() * s.width * s.height);
}

void BM_Pack(benchmark::State& state, Shape s, int threads) {
  Images im = Make(s);
  for (auto _ : state) {
    bitmorph_py::pack_rows(im.bytes.data(), s.width, s.width, s.height, im.out_packed.data(),
                           Packed(s.width), threads);
    benchmark::ClobberMemory();
  }
  Finish(state, s);
}

void BM_Unpack(benchmark::State& state, Shape s, int threads) {
  Images im = Make(s);
  for (auto _ : state) {
    bitmorph_py::unpack_rows(im.packed.data(), Packed(s.width), s.width, s.height,
                             im.out_bytes.data(), s.width, 1, threads);
    benchmark::ClobberMemory();
  }
  Finish(state, s);
}

void BM_PackKernel(benchmark::State& state, Shape s, Kernel k, Stores stores) {
  Images im = Make(s);
  for (auto _ : state) {
    bitmorph_py::packing::PackRowsWith(k, im.bytes.data(), s.width, s.width, s.height,
                                       im.out_packed.data(), Packed(s.width), stores);
    benchmark::ClobberMemory();
  }
  Finish(state, s);
}

void BM_UnpackKernel(benchmark::State& state, Shape s, Kernel k) {
  Images im = Make(s);
  for (auto _ : state) {
    bitmorph_py::packing::UnpackRowsWith(k, im.packed.data(), Packed(s.width), s.width, s.height,
                                         im.out_bytes.data(), s.width, 1);
    benchmark::ClobberMemory();
  }
  Finish(state, s);
}

void BM_Memcpy(benchmark::State& state, Shape s, int threads) {
  Images im = Make(s);
  const auto n = static_cast<int64_t>(im.bytes.size());
  const int64_t bands = threads == 1 ? 1 : FilterSpace::UsableProcessors();
  for (auto _ : state) {
    std::vector<std::jthread> workers;
    auto copy = [&](int64_t band) {
      const int64_t first = n * band / bands;
      const int64_t last = n * (band + 1) / bands;
      std::memcpy(im.out_bytes.data() + first, im.bytes.data() + first,
                  static_cast<size_t>(last - first));
    };
    for (int64_t band = 1; band < bands; ++band) workers.emplace_back(copy, band);
    copy(0);
    workers.clear();
    benchmark::ClobberMemory();
  }
  Finish(state, s);
}

std::string Name(const char* what, const Shape& s, const std::string& suffix = "") {
  return std::string(what) + "/" + std::to_string(s.width) + "x" + std::to_string(s.height) +
         suffix;
}

int Register() {
  for (const Shape& s : kShapes) {
    const bool large = s.width * s.height >= (int64_t{1} << 20);
    for (int threads : {1, 0}) {
      const std::string t = "/threads:" + std::to_string(threads);
      benchmark::RegisterBenchmark(Name("pack", s, t).c_str(), BM_Pack, s, threads)->UseRealTime();
      benchmark::RegisterBenchmark(Name("unpack", s, t).c_str(), BM_Unpack, s, threads)
          ->UseRealTime();
      // A small image is converted on one thread: its memcpy too.
      if (threads == 1 || large) {
        benchmark::RegisterBenchmark(Name("memcpy", s, t).c_str(), BM_Memcpy, s, threads)
            ->UseRealTime();
      }
    }
    for (Kernel k : bitmorph_py::packing::kKernels) {
      if (!bitmorph_py::packing::KernelAvailable(k)) continue;
      const std::string kernel = std::string("/") + bitmorph_py::packing::KernelName(k);
      for (Stores stores : {Stores::cached, Stores::streaming}) {
        // Only the AVX2 pack kernel streams, and only large images are meant to.
        if (stores == Stores::streaming && (k != Kernel::avx2 || !large)) continue;
        const std::string how = kernel + (stores == Stores::streaming ? "/streaming" : "/cached");
        benchmark::RegisterBenchmark(Name("pack_kernel", s, how).c_str(), BM_PackKernel, s, k,
                                     stores)
            ->UseRealTime();
        if (stores == Stores::cached) {
          benchmark::RegisterBenchmark(Name("unpack_kernel", s, kernel).c_str(), BM_UnpackKernel, s,
                                       k)
              ->UseRealTime();
        }
      }
    }
  }
  return 0;
}

const int kRegistered = Register();

}  // namespace

BENCHMARK_MAIN();
