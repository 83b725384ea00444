// Whole runs of the filter as a host sees them: ExecuteFilter through the module's C boundary
// with 10 erosions, threads off and on, on square packed images of 8192 and 16384 pixels a side;
// next to them, in the same run, memcpy of the packed bytes (one pass's worth of memory
// traffic) and, when installed, Leptonica's DWA 3 x 3 brick erosion applied 10 times and
// OpenCV's 3 x 3 erode with iterations = 10 (8-bit 0/255 image, OpenCV's own threading).
//
// Benchmarks
//   BM_ExecuteFilter/<side>/<threads>/<progress>
//                                       one run of 10 passes (threads: 0 off, 1 on; progress 0:
//                                       no "Processing_Ptr", so no progress reports)
//   BM_Memcpy/<side>                    one memcpy of side x side / 8 bytes
//   BM_LeptonicaDwa10/<side>            10 x pixErodeBrickDwa
//   BM_OpenCvErode10/<side>             cv::erode(..., iterations = 10)
//
// Notes
//  1. The picture is white with large black blocks, strokes and sparse noise, so that none of
//     the 10 passes is the last one an early stop would allow: every run does 10 full passes.
//  2. A pass of a run costs the run's time / 10; compare it with BM_Memcpy of the same side.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

#include "settings_tree/xml_node.h"

#ifdef BITMORPH_HAVE_LEPTONICA
#include <leptonica/allheaders.h>
#endif
#ifdef BITMORPH_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

constexpr int32_t kPasses = 10;

using ExecuteFilterFn = bool (*)(const void*);

ExecuteFilterFn ModuleExecuteFilter() {
  static const ExecuteFilterFn fn = [] {
    void* handle = dlopen(BITMORPH_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) throw std::runtime_error(dlerror());
    return reinterpret_cast<ExecuteFilterFn>(dlsym(handle, "ExecuteFilter"));
  }();
  return fn;
}

struct Picture {
  int32_t side = 0;
  int32_t stride = 0;
  std::vector<uint8_t> bits;  // set = white
};

void Paint(Picture& p, int32_t x0, int32_t y0, int32_t w, int32_t h) {
  for (int32_t y = std::max(0, y0); y < std::min(p.side, y0 + h); ++y) {
    for (int32_t x = std::max(0, x0); x < std::min(p.side, x0 + w); ++x) {
      p.bits[static_cast<size_t>(y) * p.stride + x / 8] &=
          static_cast<uint8_t>(~(0x80u >> (x % 8)));
    }
  }
}

const Picture& PictureOf(int32_t side) {
  static std::map<int32_t, Picture> pictures;
  Picture& p = pictures[side];
  if (!p.bits.empty()) return p;
  p.side = side;
  p.stride = side / 8;
  p.bits.assign(static_cast<size_t>(p.stride) * side, 0xFF);
  std::mt19937 rng(static_cast<uint32_t>(side));
  std::uniform_int_distribution<int32_t> at(0, side - 1), block(40, 400), stroke(2, 6);
  for (int k = 0; k < side / 64; ++k) Paint(p, at(rng), at(rng), block(rng), block(rng));
  for (int k = 0; k < side / 16; ++k) {
    if (k % 2 == 0) {
      Paint(p, at(rng), at(rng), block(rng) * 3, stroke(rng));
    } else {
      Paint(p, at(rng), at(rng), stroke(rng), block(rng) * 3);
    }
  }
  std::uniform_int_distribution<size_t> byte(0, p.bits.size() - 1);
  for (size_t k = 0; k < p.bits.size() / 64; ++k) p.bits[byte(rng)] &= 0xF7;
  return p;
}

void AddPin(xml_node& root, const char16_t* name, int32_t side, int32_t stride, void* data) {
  root.XmlAddTag(name);
  xml_node& pin = *root.children.back();
  pin.XmlSetChildValueByName(u"Width", side);
  pin.XmlSetChildValueByName(u"Height", side);
  pin.XmlSetChildValueByName(u"Stride", stride);
  pin.XmlSetChildValueByName(u"Packed", 1);
  pin.XmlSetChildValueByName(u"Interleaved", 1);
  pin.XmlSetChildValueByName(u"ChannelCount", 1);
  pin.XmlSetChildValueByName(u"PixelSize", 1);
  pin.XmlSetChildAddressByName(u"Data", data, false);
}

void BM_ExecuteFilter(benchmark::State& state) {
  const auto side = static_cast<int32_t>(state.range(0));
  const bool threads = state.range(1) != 0;
  const bool progress = state.range(2) != 0;
  const Picture& p = PictureOf(side);
  std::vector<uint8_t> input = p.bits, output(p.bits.size());
  int32_t size = 0, done = 0, kill = 0;
  xml_node root(nullptr, u"", u"", u"");
  AddPin(root, u"InputImage0", side, p.stride, input.data());
  AddPin(root, u"OutputImage0", side, p.stride, output.data());
  root.XmlSetChildAddressByName(u"Processing_Size", &size, false);
  if (progress) root.XmlSetChildAddressByName(u"Processing_Ptr", &done, false);
  root.XmlSetChildAddressByName(u"nCore!KillSignal", &kill, false);
  root.XmlSetChildValueByName(u"nCore!Enabled", threads ? 1 : 0);
  root.XmlSetChildValueByName(u"FilteringIterationsLimit", -kPasses);
  const std::unique_ptr<uint8_t[]> request(root.XML_Tree_Marshal());
  const ExecuteFilterFn execute = ModuleExecuteFilter();
  for (auto _ : state) {
    if (!execute(request.get())) state.SkipWithError("ExecuteFilter failed");
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * int64_t{side} * side * kPasses);
}

void BM_Memcpy(benchmark::State& state) {
  const Picture& p = PictureOf(static_cast<int32_t>(state.range(0)));
  std::vector<uint8_t> copy(p.bits.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), p.bits.data(), copy.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(copy.size()));
}

#ifdef BITMORPH_HAVE_LEPTONICA
void BM_LeptonicaDwa10(benchmark::State& state) {
  const Picture& p = PictureOf(static_cast<int32_t>(state.range(0)));
  PIX* a = pixCreate(p.side, p.side, 1);
  l_uint32* data = pixGetData(a);
  const int32_t wpl = pixGetWpl(a);
  for (int32_t y = 0; y < p.side; ++y) {
    for (int32_t k = 0; k < wpl; ++k) {
      const uint8_t* b = p.bits.data() + static_cast<size_t>(y) * p.stride + 4 * k;
      data[static_cast<size_t>(y) * wpl + k] =
          ~((l_uint32{b[0]} << 24) | (l_uint32{b[1]} << 16) | (l_uint32{b[2]} << 8) | b[3]);
    }
  }
  PIX* b = pixCreateTemplate(a);
  for (auto _ : state) {
    PIX* from = a;
    PIX* to = b;
    for (int32_t k = 0; k < kPasses; ++k) {
      pixErodeBrickDwa(to, from, 3, 3);
      std::swap(from, to);
    }
    benchmark::ClobberMemory();
  }
  pixDestroy(&a);
  pixDestroy(&b);
  state.SetItemsProcessed(state.iterations() * int64_t{p.side} * p.side * kPasses);
}
#endif

#ifdef BITMORPH_HAVE_OPENCV
void BM_OpenCvErode10(benchmark::State& state) {
  const Picture& p = PictureOf(static_cast<int32_t>(state.range(0)));
  cv::Mat source(p.side, p.side, CV_8UC1);
  for (int32_t y = 0; y < p.side; ++y) {
    uint8_t* row = source.ptr<uint8_t>(y);
    for (int32_t x = 0; x < p.side; ++x) {
      row[x] = (p.bits[static_cast<size_t>(y) * p.stride + x / 8] >> (7 - x % 8)) & 1 ? 255 : 0;
    }
  }
  cv::Mat dest(p.side, p.side, CV_8UC1);
  const cv::Mat brick = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(3, 3));
  for (auto _ : state) {
    cv::erode(source, dest, brick, cv::Point(-1, -1), kPasses, cv::BORDER_REPLICATE);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * int64_t{p.side} * p.side * kPasses);
}
#endif

}  // namespace

BENCHMARK(BM_ExecuteFilter)
    ->ArgsProduct({{8192, 16384}, {0, 1}, {1, 0}})
    ->ArgNames({"side", "threads", "progress"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Memcpy)->Arg(8192)->Arg(16384)->ArgName("side")->Unit(benchmark::kMillisecond);
#ifdef BITMORPH_HAVE_LEPTONICA
BENCHMARK(BM_LeptonicaDwa10)->Arg(8192)->Arg(16384)->ArgName("side")->Unit(benchmark::kMillisecond);
#endif
#ifdef BITMORPH_HAVE_OPENCV
BENCHMARK(BM_OpenCvErode10)
    ->Arg(8192)
    ->Arg(16384)
    ->ArgName("side")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
#endif

BENCHMARK_MAIN();
