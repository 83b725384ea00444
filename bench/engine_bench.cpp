// One erosion pass over a packed image: the threaded box pass (ExecuteFilterBox on a run-scoped
// WorkerPool), the block pass, the single whole-image FilterCore call, and a threaded memcpy of
// the same bytes; plus the engine's own overhead: a box pass whose kernel does nothing
// (partition, task hand-out, side-buffer fill and finalization) and the side-buffer copies
// alone. Images are squares, and one wide image (65536 x 1024) whose grid is horizontal strips.
//
// Notes
//  1. The picture is white with black discs and 0.5 % noise, built once per size from a fixed
//     seed; every pass reads the same input, so repeated passes do the same work.
//  2. The pool lives across the iterations, as it lives across the passes of one ExecuteFilter
//     run, and has one worker per logical processor.
//  3. Items per second are pixels per second; compare rows of one run only.
//  4. The records carry no host progress counter, so the kernel's row reports never take the
//     pass's updater, except in BM_BoxPassWithHostCounter. BENCH_WORKERS=n sets the pool size.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "modules/core/engine/execute.h"
#include "modules/core/engine/partition.h"
#include "modules/core/engine/workers.h"
#include "modules/morphology/kernels/filter_core.h"

namespace {

using FilterSpace::ExecuteFilterBlock;
using FilterSpace::ExecuteFilterBox;
using FilterSpace::WorkerPool;

struct Picture {
  int32_t stride = 0;
  std::vector<uint8_t> bits;
};

const Picture& PictureOf(int32_t width, int32_t height) {
  static std::map<std::pair<int32_t, int32_t>, std::unique_ptr<Picture>> cache;
  auto& slot = cache[{width, height}];
  if (slot) return *slot;
  slot = std::make_unique<Picture>();
  Picture& p = *slot;
  p.stride = (width + 7) / 8;
  p.bits.assign(static_cast<size_t>(p.stride) * height, 0xFF);
  std::mt19937 rng(static_cast<uint32_t>(width * 31 + height));
  auto clear = [&](int64_t x, int64_t y) {
    if (x < 0 || y < 0 || x >= width || y >= height) return;
    p.bits[y * p.stride + x / 8] &= static_cast<uint8_t>(~(0x80u >> (x % 8)));
  };
  const int32_t side = std::min(width, height);
  const int64_t discs = std::max<int64_t>(4, int64_t{width} * height / side / 64);
  for (int64_t d = 0; d < discs; ++d) {
    const int64_t cx = rng() % width, cy = rng() % height, r = 4 + rng() % (side / 32 + 4);
    for (int64_t y = -r; y <= r; ++y) {
      for (int64_t x = -r; x <= r; ++x) {
        if (x * x + y * y <= r * r) clear(cx + x, cy + y);
      }
    }
  }
  const int64_t noise = int64_t{width} * height / 200;
  for (int64_t i = 0; i < noise; ++i) clear(rng() % width, rng() % height);
  return p;
}

// A run record over a copy of the picture: input, output and the driver's side fields.
struct Run {
  explicit Run(int32_t width, int32_t height) : picture(PictureOf(width, height)) {
    in = picture.bits;
    out = picture.bits;
    counts.assign(1024, 0);
    f.width = width;
    f.height = height;
    f.stride_in = picture.stride;
    f.stride_out = picture.stride;
    f.channels_in = f.channels_out = 1;
    f.pixelsize_in = f.pixelsize_out = 1;
    f.data_in = in.data();
    f.data_out = out.data();
    f.processing_ptr = nullptr;  // note 4
    f.ncore_enabled = 1;
    f.kill_signal = &kill;
    f.execution_size = 2;
    f.iterations_limit = -1;
    f.changed_counts = counts.data();
  }
  void ResetCounts() { std::fill(counts.begin(), counts.end(), 0); }
  const Picture& picture;
  std::vector<uint8_t> in, out;
  std::vector<int32_t> counts;
  int32_t kill = 0;
  filtersettings f;
};

int32_t DefaultWorkers() {
  return FilterSpace::DefaultProcessorCount();
}

WorkerPool& Pool() {
  static WorkerPool pool(getenv("BENCH_WORKERS") ? atoi(getenv("BENCH_WORKERS"))
                                                 : DefaultWorkers());
  return pool;
}

void SetPixels(benchmark::State& state, int32_t width, int32_t height) {
  state.SetItemsProcessed(state.iterations() * int64_t{width} * height);
  state.counters["workers"] = Pool().processors();
}

void BM_SingleCall(benchmark::State& state) {
  const auto width = static_cast<int32_t>(state.range(0));
  const auto height = static_cast<int32_t>(state.range(1));
  Run run(width, height);
  for (auto _ : state) {
    run.ResetCounts();
    benchmark::DoNotOptimize(FilterCore(&run.f, 0, 0, width, height, nullptr));
    benchmark::ClobberMemory();
  }
  SetPixels(state, width, height);
}

void BM_BoxPass(benchmark::State& state) {
  const auto width = static_cast<int32_t>(state.range(0));
  const auto height = static_cast<int32_t>(state.range(1));
  Run run(width, height);
  for (auto _ : state) {
    run.ResetCounts();
    benchmark::DoNotOptimize(ExecuteFilterBox(&run.f, FilterCore, &Pool()));
    benchmark::ClobberMemory();
  }
  SetPixels(state, width, height);
}

// The box pass as a host with a progress counter sees it: every row report of every task takes
// and gives back the pass's updater.
void BM_BoxPassWithHostCounter(benchmark::State& state) {
  const auto width = static_cast<int32_t>(state.range(0));
  const auto height = static_cast<int32_t>(state.range(1));
  Run run(width, height);
  int32_t progress = 0;
  run.f.processing_ptr = &progress;
  for (auto _ : state) {
    run.ResetCounts();
    progress = 0;
    benchmark::DoNotOptimize(ExecuteFilterBox(&run.f, FilterCore, &Pool()));
    benchmark::ClobberMemory();
  }
  SetPixels(state, width, height);
}

void BM_BlockPass(benchmark::State& state) {
  const auto width = static_cast<int32_t>(state.range(0));
  const auto height = static_cast<int32_t>(state.range(1));
  Run run(width, height);
  run.f.execution_size = 1;
  for (auto _ : state) {
    run.ResetCounts();
    benchmark::DoNotOptimize(ExecuteFilterBlock(&run.f, FilterCore, &Pool()));
    benchmark::ClobberMemory();
  }
  SetPixels(state, width, height);
}

void BM_ThreadedMemcpy(benchmark::State& state) {
  const auto width = static_cast<int32_t>(state.range(0));
  const auto height = static_cast<int32_t>(state.range(1));
  Run run(width, height);
  for (auto _ : state) {
    FilterSpace::ParallelCopy(&Pool(), run.out.data(), run.in.data(), run.in.size());
    benchmark::ClobberMemory();
  }
  SetPixels(state, width, height);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(run.in.size()));
}

bool EmptyKernel(filtersettings*, int32_t, int32_t, int32_t, int32_t, FilterSpace::Updater*) {
  return true;
}

// Everything a box pass costs besides the kernel: partition, hand-out, waits, side buffers.
void BM_BoxPassEmptyKernel(benchmark::State& state) {
  const auto width = static_cast<int32_t>(state.range(0));
  const auto height = static_cast<int32_t>(state.range(1));
  Run run(width, height);
  for (auto _ : state) {
    benchmark::DoNotOptimize(ExecuteFilterBox(&run.f, EmptyKernel, &Pool()));
    benchmark::ClobberMemory();
  }
  SetPixels(state, width, height);
}

// The side-buffer copies of a box pass alone: partition, fill and finalization in row bands.
void BM_SideBufferCopies(benchmark::State& state) {
  const auto width = static_cast<int32_t>(state.range(0));
  const auto height = static_cast<int32_t>(state.range(1));
  Run run(width, height);
  auto fill = [](void* p, int32_t y0, int32_t y1) {
    static_cast<FilterSpace::MultiThreadTaskVariables*>(p)->FillSideBuffers(y0, y1);
  };
  auto finalize = [](void* p, int32_t y0, int32_t y1) {
    static_cast<FilterSpace::MultiThreadTaskVariables*>(p)->FinalizeBoxFilterRows(y0, y1);
  };
  for (auto _ : state) {
    FilterSpace::MultiThreadTaskVariables part(&run.f, true, Pool().processors());
    FilterSpace::RunBands(&Pool(), height, 128, fill, &part);
    FilterSpace::RunBands(&Pool(), height, 128, finalize, &part);
    benchmark::ClobberMemory();
  }
  SetPixels(state, width, height);
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (int64_t side : {128, 256, 512, 1024, 2048, 8192, 16384}) b->Args({side, side});
  b->Args({65536, 1024});
  b->UseRealTime()->Unit(benchmark::kMicrosecond);
}

void LargeSizes(benchmark::internal::Benchmark* b) {
  for (int64_t side : {2048, 8192, 16384}) b->Args({side, side});
  b->Args({65536, 1024});
  b->UseRealTime()->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_SingleCall)->Apply(Sizes);
BENCHMARK(BM_BoxPass)->Apply(Sizes);
BENCHMARK(BM_BoxPassWithHostCounter)->Apply(LargeSizes);
BENCHMARK(BM_BlockPass)->Apply(Sizes);
BENCHMARK(BM_ThreadedMemcpy)->Apply(LargeSizes);
BENCHMARK(BM_BoxPassEmptyKernel)->Apply(Sizes);
BENCHMARK(BM_SideBufferCopies)->Apply(LargeSizes);

}  // namespace

BENCHMARK_MAIN();
