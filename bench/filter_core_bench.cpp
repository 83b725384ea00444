// One erosion or dilation pass over a whole packed image, single-threaded: the kernel (best path
// and every path this CPU has, both forms), the sweep's row filter row after row (best path and
// every path), the per-pixel
// reference, memcpy of the same bytes,
// and, when they were found at configure time, Leptonica's 1-bpp DWA 3 x 3 brick and OpenCV's
// 3 x 3 erode/dilate on the same picture as 8-bit 0/255.
//
// Notes
//  1. The pictures are white with black discs and strokes and 0.5 % salt-and-pepper noise,
//     built once per size from a fixed seed. Black (clear bits) are the objects.
//  2. "erosion" is this filter's erosion (black objects shrink). For the peers the same
//     operation is Leptonica's erosion of its foreground (black = 1) and OpenCV's dilate of the
//     0/255 picture (white grows); the reverse for "dilation".
//  3. Items per second are pixels per second. scripts/bench turns the JSON output into the
//     ratios against memcpy and against the peers.
//  4. The "8192x256" cases run the kernels on the first 256 rows of the 8192 picture: 256 KB in
//     and out, which stay in a core's cache, so that they show what a pass computes, without
//     the memory traffic that the whole images share with memcpy.
#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/morphology_picture.h"
#include "modules/morphology/kernels/filter_core.h"
#include "modules/morphology/kernels/filter_core_paths.h"
#include "tests/modules/morphology/kernels/filter_core_reference.h"

#ifdef BITMORPH_HAVE_LEPTONICA
#include <leptonica/allheaders.h>
#endif
#ifdef BITMORPH_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

using morphology_bench::Picture;
using morphology_bench::PictureOf;

constexpr int32_t kSizes[] = {2048, 8192, 16384, 32768};
// The in-cache cases: the first kCachedRows rows of the kCachedSide picture.
constexpr int32_t kCachedSide = 8192;
constexpr int32_t kCachedRows = 256;

int32_t IterationsLimit(bool erosion) {
  return erosion ? -1 : 1;
}

// The kernel over the whole image (rows 0) or its first `rows` rows, as the single-threaded
// driver calls it.
void Kernel(benchmark::State& state, bitmorph::RowPath path, bitmorph::PassForm form, int32_t side,
            bool erosion, int32_t rows) {
  const Picture& p = PictureOf(side);
  const int32_t height = rows == 0 ? side : rows;
  std::vector<uint8_t> out(p.bits.begin(), p.bits.begin() + int64_t{height} * p.stride);
  int32_t slot = 0, counter = 0, flag = 0;
  filtersettings f;
  f.width = side;
  f.height = height;
  f.stride_in = f.stride_out = p.stride;
  f.data_in = const_cast<uint8_t*>(p.bits.data());
  f.data_out = out.data();
  f.iterations_limit = IterationsLimit(erosion);
  f.changed_counts = &slot;
  f.processing_ptr = &counter;
  f.kill_signal = &flag;
  for (auto _ : state) {
    slot = 0;
    counter = 0;
    bitmorph::FilterCoreOnPath(path, form, &f, 0, 0, 0, 0, nullptr);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.counters["changed"] = slot;
  state.SetItemsProcessed(state.iterations() * int64_t{side} * height);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(out.size()));
}

// The sweep's row filter of a path over every row, as a one-pass sweep on one core runs it.
void RowFilter(benchmark::State& state, bitmorph::RowPath path, int32_t side, bool erosion) {
  const Picture& p = PictureOf(side);
  std::vector<uint8_t> out(p.bits.size());
  const FilterSpace::RowFilter filter = bitmorph::RowFilterOnPath(path, erosion);
  const uint8_t* in = p.bits.data();
  const int64_t stride = p.stride;
  int64_t changed_rows = 0;
  for (auto _ : state) {
    changed_rows = 0;
    for (int32_t y = 0; y < side; ++y) {
      FilterSpace::RowPass row;
      row.above = in + (y > 0 ? y - 1 : 0) * stride;
      row.centre = in + y * stride;
      row.below = in + (y + 1 < side ? y + 1 : y) * stride;
      row.out = out.data() + y * stride;
      changed_rows += filter(row, side) ? 1 : 0;
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.counters["changed_rows"] = static_cast<double>(changed_rows);
  state.SetItemsProcessed(state.iterations() * int64_t{side} * side);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(p.bits.size()));
}

void Reference(benchmark::State& state, int32_t side, bool erosion) {
  const Picture& p = PictureOf(side);
  std::vector<uint8_t> out(p.bits);
  for (auto _ : state) {
    benchmark::DoNotOptimize(reference::reference_pass(
        p.bits.data(), side, side, p.stride, out.data(), p.stride, erosion, 0, 0, side, side));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * int64_t{side} * side);
}

void Memcpy(benchmark::State& state, int32_t side, int32_t rows) {
  const Picture& p = PictureOf(side);
  const int32_t height = rows == 0 ? side : rows;
  std::vector<uint8_t> out(static_cast<size_t>(height) * static_cast<size_t>(p.stride));
  for (auto _ : state) {
    std::memcpy(out.data(), p.bits.data(), out.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * int64_t{side} * height);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(out.size()));
}

#ifdef BITMORPH_HAVE_LEPTONICA
struct PixDeleter {
  void operator()(PIX* pix) const { pixDestroy(&pix); }
};
using PixPtr = std::unique_ptr<PIX, PixDeleter>;

// The picture with black as Leptonica's foreground (1).
PixPtr ToPix(const Picture& p) {
  PixPtr pix(pixCreate(p.side, p.side, 1));
  l_uint32* data = pixGetData(pix.get());
  const int32_t wpl = pixGetWpl(pix.get());
  for (int32_t y = 0; y < p.side; ++y) {
    const uint8_t* row = p.bits.data() + int64_t{y} * p.stride;
    for (int32_t k = 0; k < p.side / 32; ++k) {
      const uint8_t* b = row + 4 * k;
      data[int64_t{y} * wpl + k] = ~((l_uint32{b[0]} << 24) | (l_uint32{b[1]} << 16) |
                                     (l_uint32{b[2]} << 8) | l_uint32{b[3]});
    }
  }
  return pix;
}

void LeptonicaDwa(benchmark::State& state, int32_t side, bool erosion) {
  PixPtr source = ToPix(PictureOf(side));
  PixPtr dest(pixCreateTemplate(source.get()));
  for (auto _ : state) {
    if (erosion) {
      pixErodeBrickDwa(dest.get(), source.get(), 3, 3);
    } else {
      pixDilateBrickDwa(dest.get(), source.get(), 3, 3);
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * int64_t{side} * side);
}
#endif

#ifdef BITMORPH_HAVE_OPENCV
void OpenCv(benchmark::State& state, int32_t side, bool erosion) {
  const Picture& p = PictureOf(side);
  cv::Mat source(side, side, CV_8UC1);
  for (int32_t y = 0; y < side; ++y) {
    uint8_t* row = source.ptr<uint8_t>(y);
    for (int32_t x = 0; x < side; ++x) {
      row[x] = reference::ReferenceBit(p.bits.data(), p.stride, x, y) ? 255 : 0;
    }
  }
  cv::Mat dest(side, side, CV_8UC1);
  const cv::Mat brick = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(3, 3));
  for (auto _ : state) {
    if (erosion) {
      cv::dilate(source, dest, brick, cv::Point(-1, -1), 1, cv::BORDER_REPLICATE);
    } else {
      cv::erode(source, dest, brick, cv::Point(-1, -1), 1, cv::BORDER_REPLICATE);
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * int64_t{side} * side);
}
#endif

void RegisterAll() {
  using bitmorph::PassForm;
  using bitmorph::RowPath;
  const RowPath best = bitmorph::BestRowPath();
  for (int32_t side : kSizes) {
    const std::string size = std::to_string(side);
    benchmark::RegisterBenchmark(("memcpy/" + size).c_str(), Memcpy, side, 0)
        ->Unit(benchmark::kMillisecond);
    for (bool erosion : {true, false}) {
      const std::string op = erosion ? "erosion/" : "dilation/";
      benchmark::RegisterBenchmark(("kernel/" + op + size).c_str(), Kernel, best, PassForm::apply,
                                   side, erosion, 0)
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(("kernel_replace/" + op + size).c_str(), Kernel, best,
                                   PassForm::replace, side, erosion, 0)
          ->Unit(benchmark::kMillisecond);
      for (RowPath path : bitmorph::kAllRowPaths) {
        if (!bitmorph::RowPathAvailable(path)) continue;
        benchmark::RegisterBenchmark(
            ("path_" + std::string(bitmorph::RowPathName(path)) + "/" + op + size).c_str(), Kernel,
            path, PassForm::apply, side, erosion, 0)
            ->Unit(benchmark::kMillisecond);
      }
      benchmark::RegisterBenchmark(("row_filter/" + op + size).c_str(), RowFilter, best, side,
                                   erosion)
          ->Unit(benchmark::kMillisecond);
      for (RowPath path : bitmorph::kAllRowPaths) {
        if (!bitmorph::RowPathAvailable(path)) continue;
        benchmark::RegisterBenchmark(
            ("row_filter_" + std::string(bitmorph::RowPathName(path)) + "/" + op + size).c_str(),
            RowFilter, path, side, erosion)
            ->Unit(benchmark::kMillisecond);
      }
      if (side <= 16384) {  // seconds a pass; a larger one tells nothing more
        auto* reference = benchmark::RegisterBenchmark(("reference/" + op + size).c_str(),
                                                       Reference, side, erosion)
                              ->Unit(benchmark::kMillisecond);
        if (side > 2048) reference->Iterations(1);
      }
#ifdef BITMORPH_HAVE_LEPTONICA
      benchmark::RegisterBenchmark(("leptonica_dwa/" + op + size).c_str(), LeptonicaDwa, side,
                                   erosion)
          ->Unit(benchmark::kMillisecond);
#endif
#ifdef BITMORPH_HAVE_OPENCV
      benchmark::RegisterBenchmark(("opencv/" + op + size).c_str(), OpenCv, side, erosion)
          ->Unit(benchmark::kMillisecond);
#endif
    }
  }
  const std::string cached = std::to_string(kCachedSide) + "x" + std::to_string(kCachedRows);
  benchmark::RegisterBenchmark(("memcpy/" + cached).c_str(), Memcpy, kCachedSide, kCachedRows)
      ->Unit(benchmark::kMicrosecond);
  for (bool erosion : {true, false}) {
    const std::string op = erosion ? "erosion/" : "dilation/";
    benchmark::RegisterBenchmark(("kernel/" + op + cached).c_str(), Kernel, best, PassForm::apply,
                                 kCachedSide, erosion, kCachedRows)
        ->Unit(benchmark::kMicrosecond);
    for (RowPath path : bitmorph::kAllRowPaths) {
      if (!bitmorph::RowPathAvailable(path)) continue;
      benchmark::RegisterBenchmark(
          ("path_" + std::string(bitmorph::RowPathName(path)) + "/" + op + cached).c_str(), Kernel,
          path, PassForm::apply, kCachedSide, erosion, kCachedRows)
          ->Unit(benchmark::kMicrosecond);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
#ifdef BITMORPH_HAVE_OPENCV
  cv::setNumThreads(1);
#endif
  RegisterAll();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::AddCustomContext("kernel path", bitmorph::RowPathName(bitmorph::BestRowPath()));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
