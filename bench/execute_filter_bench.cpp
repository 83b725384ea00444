// Whole runs of the filter as a host sees them: ExecuteFilter through the module's C boundary
// with 10 erosions, threads off and on, on five shapes (a text-line strip, square, tall, wide and
// a 128 MiB square), and one erosion of an 8 x 8 glyph box, where the call's fixed cost is all
// there is; next to them, in the same run, a one-core and an all-core memcpy of the packed bytes
// and, when installed, Leptonica's DWA 3 x 3 brick erosion applied as often and OpenCV's 3 x 3
// erode with as many iterations (8-bit 0/255 image, OpenCV's own threading).
//
// Benchmarks (<shape> is tiny, strip, square, tall, wide or huge; <n> its passes, 1 for tiny and
// 10 for the others)
//   run/<shape>/threads:{0,1}   one ExecuteFilter of n passes, host counters on one cache line
//   memcpy_one_core/<shape>     memcpy of the packed bytes on one thread
//   memcpy_all_cores/<shape>    the same bytes split over one thread per usable processor,
//                               released by a barrier for each copy
//   memcpy_tight<n>/<shape>     the tight reference: n copies back to back (a run's worth) on
//                               persistent threads that spin between copies (large shapes only)
//   leptonica_dwa<n>/<shape>    n x pixErodeBrickDwa
//   opencv_erode<n>/<shape>     cv::erode(..., iterations = n)
//   cancel/threads:T/alternating:A
//                               8000 x 8000, a run far longer than the benchmark: the time from
//                               raising the kill flag (as soon as the counter shows progress)
//                               until ExecuteFilter returns. Alternating 1 fuses pairs of passes
//                               (and ends by itself after the first pair), alternating 2 runs one
//                               pass per group.
//
// Notes
//  1. The picture is white with large black blocks, strokes and sparse noise, so that none of
//     the 10 passes is the last one an early stop would allow: every run does 10 full passes.
//     The tiny box is noise alone, which its one pass changes.
//  2. scripts/bench turns the JSON output into the ratio table of the README.
//  3. The all-core memcpy keeps its threads across iterations (started once), as the module
//     keeps its parked workers.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "modules/core/settings_tree/xml_node.h"
#include "modules/core/threads/processors.h"

#ifdef BITMORPH_HAVE_LEPTONICA
#include <leptonica/allheaders.h>
#endif
#ifdef BITMORPH_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

struct Shape {
  const char* name;
  int32_t width, height;
  int32_t passes;
};

constexpr Shape kShapes[] = {
    {"tiny", 8, 8, 1},         {"strip", 768, 64, 10},    {"square", 8192, 8192, 10},
    {"tall", 4096, 16384, 10}, {"wide", 65536, 1024, 10}, {"huge", 32768, 32768, 10},
};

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
  int32_t width = 0, height = 0, stride = 0;
  std::vector<uint8_t> bits;  // set = white
};

void Paint(Picture& p, int32_t x0, int32_t y0, int32_t w, int32_t h) {
  for (int32_t y = std::max(0, y0); y < std::min(p.height, y0 + h); ++y) {
    for (int32_t x = std::max(0, x0); x < std::min(p.width, x0 + w); ++x) {
      p.bits[static_cast<size_t>(y) * p.stride + x / 8] &=
          static_cast<uint8_t>(~(0x80u >> (x % 8)));
    }
  }
}

const Picture& PictureOf(const Shape& shape) {
  static std::map<std::string, Picture> pictures;
  Picture& p = pictures[shape.name];
  if (!p.bits.empty()) return p;
  p.width = shape.width;
  p.height = shape.height;
  p.stride = shape.width / 8;
  p.bits.assign(static_cast<size_t>(p.stride) * p.height, 0xFF);
  std::mt19937 rng(static_cast<uint32_t>(shape.width * 31 + shape.height));
  if (shape.width < 64) {
    // A glyph box: noise, every byte of it random.
    for (uint8_t& b : p.bits) b = static_cast<uint8_t>(rng());
    return p;
  }
  std::uniform_int_distribution<int32_t> px(0, p.width - 1), py(0, p.height - 1), block(40, 400),
      stroke(2, 6);
  const int64_t area = int64_t{p.width} * p.height;
  for (int64_t k = 0; k < area / (1 << 20) + 2; ++k)
    Paint(p, px(rng), py(rng), block(rng), block(rng));
  for (int64_t k = 0; k < area / (1 << 18) + 8; ++k) {
    if (k % 2 == 0) {
      Paint(p, px(rng), py(rng), block(rng) * 3, stroke(rng));
    } else {
      Paint(p, px(rng), py(rng), stroke(rng), block(rng) * 3);
    }
  }
  std::uniform_int_distribution<size_t> byte(0, p.bits.size() - 1);
  for (size_t k = 0; k < p.bits.size() / 64; ++k) p.bits[byte(rng)] &= 0xF7;
  return p;
}

void AddPin(xml_node& root, const char16_t* name, const Picture& p, void* data) {
  root.XmlAddTag(name);
  xml_node& pin = *root.children.back();
  pin.XmlSetChildValueByName(u"Width", p.width);
  pin.XmlSetChildValueByName(u"Height", p.height);
  pin.XmlSetChildValueByName(u"Stride", p.stride);
  pin.XmlSetChildValueByName(u"Packed", 1);
  pin.XmlSetChildValueByName(u"Interleaved", 1);
  pin.XmlSetChildValueByName(u"ChannelCount", 1);
  pin.XmlSetChildValueByName(u"PixelSize", 1);
  pin.XmlSetChildAddressByName(u"Data", data, false);
}

// A host's counters and flag, next to each other as a host would keep them.
struct HostWords {
  int32_t size = 0, done = 0, kill = 0;
};

void Run(benchmark::State& state, const Shape& shape, bool threads) {
  const Picture& p = PictureOf(shape);
  std::vector<uint8_t> input = p.bits, output(p.bits.size());
  HostWords host;
  xml_node root(nullptr, u"", u"", u"");
  AddPin(root, u"InputImage0", p, input.data());
  AddPin(root, u"OutputImage0", p, output.data());
  root.XmlSetChildAddressByName(u"Processing_Size", &host.size, false);
  root.XmlSetChildAddressByName(u"Processing_Ptr", &host.done, false);
  root.XmlSetChildAddressByName(u"nCore!KillSignal", &host.kill, false);
  root.XmlSetChildValueByName(u"nCore!Enabled", threads ? 1 : 0);
  root.XmlSetChildValueByName(u"FilteringIterationsLimit", -shape.passes);
  const std::unique_ptr<uint8_t[]> request(root.XML_Tree_Marshal());
  const ExecuteFilterFn execute = ModuleExecuteFilter();
  for (auto _ : state) {
    if (!execute(request.get())) state.SkipWithError("ExecuteFilter failed");
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * int64_t{p.width} * p.height * shape.passes);
}

// Black but for one white pixel: erosions grow the white by a pixel per pass and alternating
// passes keep undoing each other, so no run stops early.
void Cancel(benchmark::State& state, bool threads, int32_t alternating) {
  Picture p;
  p.width = p.height = 8000;
  p.stride = 1000;
  p.bits.assign(static_cast<size_t>(p.stride) * p.height, 0);
  p.bits[static_cast<size_t>(p.height / 2) * p.stride + 500] = 0x80;
  std::vector<uint8_t> output(p.bits.size());
  HostWords host;
  xml_node root(nullptr, u"", u"", u"");
  AddPin(root, u"InputImage0", p, p.bits.data());
  AddPin(root, u"OutputImage0", p, output.data());
  root.XmlSetChildAddressByName(u"Processing_Size", &host.size, false);
  root.XmlSetChildAddressByName(u"Processing_Ptr", &host.done, false);
  root.XmlSetChildAddressByName(u"nCore!KillSignal", &host.kill, false);
  root.XmlSetChildValueByName(u"nCore!Enabled", threads ? 1 : 0);
  root.XmlSetChildValueByName(u"FilteringIterationsLimit", -100000);
  root.XmlSetChildValueByName(u"Alternating", alternating);
  const std::unique_ptr<uint8_t[]> request(root.XML_Tree_Marshal());
  const ExecuteFilterFn execute = ModuleExecuteFilter();
  using Clock = std::chrono::steady_clock;
  int64_t ended_first = 0;
  for (auto _ : state) {
    std::atomic_ref<int32_t>(host.done).store(0);
    Clock::time_point raised;
    std::thread raiser([&] {
      while (std::atomic_ref<int32_t>(host.done).load() == 0) std::this_thread::yield();
      raised = Clock::now();
      std::atomic_ref<int32_t>(host.kill).store(1);
    });
    execute(request.get());
    const Clock::time_point returned = Clock::now();
    raiser.join();
    state.SetIterationTime(std::max(0.0, std::chrono::duration<double>(returned - raised).count()));
    if (returned < raised) ++ended_first;
  }
  state.counters["ended_before_the_flag"] = static_cast<double>(ended_first);
}

void MemcpyOneCore(benchmark::State& state, const Shape& shape) {
  const Picture& p = PictureOf(shape);
  std::vector<uint8_t> copy(p.bits.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), p.bits.data(), copy.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(copy.size()));
}

void Pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

// Threads started once; each iteration releases them through a barrier and waits at another, so
// on small images this measures mostly the barrier (see MemcpyTight for the tight reference).
void MemcpyAllCores(benchmark::State& state, const Shape& shape) {
  const Picture& p = PictureOf(shape);
  std::vector<uint8_t> copy(p.bits.size());
  const int32_t n = FilterSpace::UsableProcessors();
  bool stop = false;
  std::barrier start(n), end(n);
  auto slice = [&](int32_t k) {
    const size_t begin = copy.size() * static_cast<size_t>(k) / static_cast<size_t>(n);
    const size_t finish = copy.size() * static_cast<size_t>(k + 1) / static_cast<size_t>(n);
    std::memcpy(copy.data() + begin, p.bits.data() + begin, finish - begin);
  };
  std::vector<std::thread> helpers;
  for (int32_t k = 1; k < n; ++k) {
    helpers.emplace_back([&, k] {
      for (;;) {
        start.arrive_and_wait();
        if (stop) return;
        slice(k);
        end.arrive_and_wait();
      }
    });
  }
  for (auto _ : state) {
    start.arrive_and_wait();
    slice(0);
    end.arrive_and_wait();
    benchmark::ClobberMemory();
  }
  stop = true;
  start.arrive_and_wait();
  for (std::thread& t : helpers) t.join();
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(copy.size()));
}

// The tight reference: threads started once that spin between copies (no barrier, no sleep),
// warm buffers, and one iteration is the shape's passes of copies back to back, a run's worth,
// alternating between two buffers as the passes of a run do. Each thread copies its own 64-byte
// aligned slice, so the copies need no hand-over between threads; only the iteration's start and
// end are shared. What the machine's memory and cores allow at best for a run's traffic.
void MemcpyTight(benchmark::State& state, const Shape& shape) {
  const Picture& p = PictureOf(shape);
  std::vector<uint8_t> first = p.bits, second(p.bits.size());
  const int32_t n = FilterSpace::UsableProcessors();
  const size_t lines = (first.size() + 63) / 64;
  auto copies = [&](int32_t k) {
    const size_t begin = std::min(first.size(), 64 * (lines * static_cast<size_t>(k) / n));
    const size_t end = std::min(first.size(), 64 * (lines * static_cast<size_t>(k + 1) / n));
    for (int32_t c = 0; c < shape.passes; ++c) {
      uint8_t* to = (c % 2 == 0 ? second : first).data();
      const uint8_t* from = (c % 2 == 0 ? first : second).data();
      std::memcpy(to + begin, from + begin, end - begin);
    }
  };
  alignas(64) std::atomic<int32_t> generation{0};
  alignas(64) std::atomic<int32_t> finished{0};
  alignas(64) std::atomic<bool> stop{false};
  std::vector<std::thread> helpers;
  for (int32_t k = 1; k < n; ++k) {
    helpers.emplace_back([&, k] {
      for (int32_t seen = 0;; ++seen) {
        while (generation.load(std::memory_order_acquire) == seen) {
          if (stop.load(std::memory_order_relaxed)) return;
          Pause();
        }
        copies(k);
        finished.fetch_add(1, std::memory_order_release);
      }
    });
  }
  for (auto _ : state) {
    finished.store(0, std::memory_order_relaxed);
    generation.fetch_add(1, std::memory_order_release);
    copies(0);
    while (finished.load(std::memory_order_acquire) != n - 1) Pause();
    benchmark::ClobberMemory();
  }
  stop.store(true, std::memory_order_relaxed);
  for (std::thread& t : helpers) t.join();
  state.SetBytesProcessed(state.iterations() * shape.passes * static_cast<int64_t>(first.size()));
}

#ifdef BITMORPH_HAVE_LEPTONICA
void LeptonicaDwa(benchmark::State& state, const Shape& shape) {
  const Picture& p = PictureOf(shape);
  PIX* a = pixCreate(p.width, p.height, 1);
  l_uint32* data = pixGetData(a);
  const int32_t wpl = pixGetWpl(a);
  for (int32_t y = 0; y < p.height; ++y) {
    for (int32_t k = 0; k < wpl; ++k) {
      l_uint32 word = 0;
      for (int32_t i = 0; i < 4; ++i) {
        const int32_t x = 4 * k + i;  // a row of fewer than 4 bytes ends inside its word
        const l_uint32 b = x < p.stride ? p.bits[static_cast<size_t>(y) * p.stride + x] : 0xFF;
        word |= b << (24 - 8 * i);
      }
      data[static_cast<size_t>(y) * wpl + k] = ~word;
    }
  }
  PIX* b = pixCreateTemplate(a);
  for (auto _ : state) {
    PIX* from = a;
    PIX* to = b;
    for (int32_t k = 0; k < shape.passes; ++k) {
      pixErodeBrickDwa(to, from, 3, 3);
      std::swap(from, to);
    }
    benchmark::ClobberMemory();
  }
  pixDestroy(&a);
  pixDestroy(&b);
  state.SetItemsProcessed(state.iterations() * int64_t{p.width} * p.height * shape.passes);
}
#endif

#ifdef BITMORPH_HAVE_OPENCV
void OpenCvErode(benchmark::State& state, const Shape& shape) {
  const Picture& p = PictureOf(shape);
  cv::Mat source(p.height, p.width, CV_8UC1);
  for (int32_t y = 0; y < p.height; ++y) {
    uint8_t* row = source.ptr<uint8_t>(y);
    for (int32_t x = 0; x < p.width; ++x) {
      row[x] = (p.bits[static_cast<size_t>(y) * p.stride + x / 8] >> (7 - x % 8)) & 1 ? 255 : 0;
    }
  }
  cv::Mat dest(p.height, p.width, CV_8UC1);
  const cv::Mat brick = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(3, 3));
  for (auto _ : state) {
    cv::erode(source, dest, brick, cv::Point(-1, -1), shape.passes, cv::BORDER_REPLICATE);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * int64_t{p.width} * p.height * shape.passes);
}
#endif

void RegisterAll() {
  for (const Shape& shape : kShapes) {
    const std::string name = shape.name;
    const std::string passes = std::to_string(shape.passes);
    const int64_t area = int64_t{shape.width} * shape.height;
    auto tune = [area](benchmark::internal::Benchmark* b) {
      b->Unit(area < (int64_t{1} << 20) ? benchmark::kMicrosecond : benchmark::kMillisecond)
          ->UseRealTime();
      if (area > (int64_t{1} << 28)) b->MinTime(2.0);
    };
    for (bool threads : {false, true}) {
      tune(benchmark::RegisterBenchmark(
          ("run/" + name + "/threads:" + (threads ? "1" : "0")).c_str(), Run, shape, threads));
    }
    tune(benchmark::RegisterBenchmark(("memcpy_one_core/" + name).c_str(), MemcpyOneCore, shape));
    tune(benchmark::RegisterBenchmark(("memcpy_all_cores/" + name).c_str(), MemcpyAllCores, shape));
    // Spinning threads on a few KiB measure the machine's scheduler, not its memory.
    if (int64_t{shape.width} * shape.height >= (int64_t{1} << 23)) {
      tune(benchmark::RegisterBenchmark(("memcpy_tight" + passes + "/" + name).c_str(), MemcpyTight,
                                        shape));
    }
#ifdef BITMORPH_HAVE_LEPTONICA
    tune(benchmark::RegisterBenchmark(("leptonica_dwa" + passes + "/" + name).c_str(), LeptonicaDwa,
                                      shape));
#endif
#ifdef BITMORPH_HAVE_OPENCV
    tune(benchmark::RegisterBenchmark(("opencv_erode" + passes + "/" + name).c_str(), OpenCvErode,
                                      shape));
#endif
  }
  for (bool threads : {false, true}) {
    for (int32_t alternating : {0, 1, 2}) {
      benchmark::RegisterBenchmark(("cancel/threads:" + std::string(threads ? "1" : "0") +
                                    "/alternating:" + std::to_string(alternating))
                                       .c_str(),
                                   Cancel, threads, alternating)
          ->Unit(benchmark::kMillisecond)
          ->UseManualTime()
          ->Iterations(20);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  RegisterAll();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::AddCustomContext("processors", std::to_string(FilterSpace::UsableProcessors()));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
