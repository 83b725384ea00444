// One erosion pass over a square packed image: the threaded box pass (ExecuteFilterBox on a
// run-scoped WorkerPool), the block pass, the single whole-image FilterCore call, and a threaded
// memcpy of the same bytes; plus the engine's own overhead: a box pass whose kernel does
// nothing (partition, task hand-out, side-buffer fill and finalization) and the side-buffer
// copies alone.
//
// Notes
//  1. The picture is white with black discs and 0.5 % noise, built once per size from a fixed
//     seed; every pass reads the same input, so repeated passes do the same work.
//  2. The pool lives across the iterations, as it lives across the passes of one ExecuteFilter
//     run, and has one worker per logical processor.
//  3. Items per second are pixels per second; compare rows of one run only.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "engine/execute.h"
#include "engine/partition.h"
#include "engine/workers.h"
#include "morphology/filter_core.h"

namespace {

using FilterSpace::ExecuteFilterBlock;
using FilterSpace::ExecuteFilterBox;
using FilterSpace::WorkerPool;

struct Picture {
  int32_t side = 0;
  int32_t stride = 0;
  std::vector<uint8_t> bits;
};

const Picture& PictureOf(int32_t side) {
  static std::map<int32_t, std::unique_ptr<Picture>> cache;
  auto& slot = cache[side];
  if (slot) return *slot;
  slot = std::make_unique<Picture>();
  Picture& p = *slot;
  p.side = side;
  p.stride = (side + 7) / 8;
  p.bits.assign(static_cast<size_t>(p.stride) * side, 0xFF);
  std::mt19937 rng(static_cast<uint32_t>(side));
  auto clear = [&](int64_t x, int64_t y) {
    if (x < 0 || y < 0 || x >= side || y >= side) return;
    p.bits[y * p.stride + x / 8] &= static_cast<uint8_t>(~(0x80u >> (x % 8)));
  };
  const int discs = std::max(4, side / 64);
  for (int d = 0; d < discs; ++d) {
    const int64_t cx = rng() % side, cy = rng() % side, r = 4 + rng() % (side / 32 + 4);
    for (int64_t y = -r; y <= r; ++y) {
      for (int64_t x = -r; x <= r; ++x) {
        if (x * x + y * y <= r * r) clear(cx + x, cy + y);
      }
    }
  }
  const int64_t noise = int64_t{side} * side / 200;
  for (int64_t i = 0; i < noise; ++i) clear(rng() % side, rng() % side);
  return p;
}

// A run record over a copy of the picture: input, output and the driver's side fields.
struct Run {
  explicit Run(int32_t side) : picture(PictureOf(side)) {
    in = picture.bits;
    out = picture.bits;
    counts.assign(1024, 0);
    f.width = side;
    f.height = side;
    f.stride_in = picture.stride;
    f.stride_out = picture.stride;
    f.channels_in = f.channels_out = 1;
    f.pixelsize_in = f.pixelsize_out = 1;
    f.data_in = in.data();
    f.data_out = out.data();
    f.processing_ptr = &progress;
    f.ncore_enabled = 1;
    f.kill_signal = &kill;
    f.execution_size = 2;
    f.iterations_limit = -1;
    f.changed_counts = counts.data();
  }
  void ResetCounts() {
    std::fill(counts.begin(), counts.end(), 0);
    progress = 0;
  }
  const Picture& picture;
  std::vector<uint8_t> in, out;
  std::vector<int32_t> counts;
  int32_t progress = 0;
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

void SetPixels(benchmark::State& state, int32_t side) {
  state.SetItemsProcessed(state.iterations() * int64_t{side} * side);
  state.counters["workers"] = Pool().processors();
}

void BM_SingleCall(benchmark::State& state) {
  const auto side = static_cast<int32_t>(state.range(0));
  Run run(side);
  for (auto _ : state) {
    run.ResetCounts();
    benchmark::DoNotOptimize(FilterCore(&run.f, 0, 0, side, side, nullptr));
    benchmark::ClobberMemory();
  }
  SetPixels(state, side);
}

void BM_BoxPass(benchmark::State& state) {
  const auto side = static_cast<int32_t>(state.range(0));
  Run run(side);
  for (auto _ : state) {
    run.ResetCounts();
    benchmark::DoNotOptimize(ExecuteFilterBox(&run.f, FilterCore, &Pool()));
    benchmark::ClobberMemory();
  }
  SetPixels(state, side);
}

// The same pass for a host that gave no progress counter: the kernel's row reports never touch
// the updater, which shows the engine's own cost apart from progress locking.
void BM_BoxPassNoProgress(benchmark::State& state) {
  const auto side = static_cast<int32_t>(state.range(0));
  Run run(side);
  run.f.processing_ptr = nullptr;
  for (auto _ : state) {
    run.ResetCounts();
    benchmark::DoNotOptimize(ExecuteFilterBox(&run.f, FilterCore, &Pool()));
    benchmark::ClobberMemory();
  }
  SetPixels(state, side);
}

void BM_BlockPass(benchmark::State& state) {
  const auto side = static_cast<int32_t>(state.range(0));
  Run run(side);
  run.f.execution_size = 1;
  for (auto _ : state) {
    run.ResetCounts();
    benchmark::DoNotOptimize(ExecuteFilterBlock(&run.f, FilterCore, &Pool()));
    benchmark::ClobberMemory();
  }
  SetPixels(state, side);
}

void BM_ThreadedMemcpy(benchmark::State& state) {
  const auto side = static_cast<int32_t>(state.range(0));
  Run run(side);
  for (auto _ : state) {
    FilterSpace::ParallelCopy(&Pool(), run.out.data(), run.in.data(), run.in.size());
    benchmark::ClobberMemory();
  }
  SetPixels(state, side);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(run.in.size()));
}

bool EmptyKernel(filtersettings*, int32_t, int32_t, int32_t, int32_t, FilterSpace::Updater*) {
  return true;
}

// Everything a box pass costs besides the kernel: partition, hand-out, waits, side buffers.
void BM_BoxPassEmptyKernel(benchmark::State& state) {
  const auto side = static_cast<int32_t>(state.range(0));
  Run run(side);
  for (auto _ : state) {
    benchmark::DoNotOptimize(ExecuteFilterBox(&run.f, EmptyKernel, &Pool()));
    benchmark::ClobberMemory();
  }
  SetPixels(state, side);
}

// The side-buffer copies of a box pass alone: partition, fill and finalization in row bands.
void BM_SideBufferCopies(benchmark::State& state) {
  const auto side = static_cast<int32_t>(state.range(0));
  Run run(side);
  auto fill = [](void* p, int32_t y0, int32_t y1) {
    static_cast<FilterSpace::MultiThreadTaskVariables*>(p)->FillSideBuffers(y0, y1);
  };
  auto finalize = [](void* p, int32_t y0, int32_t y1) {
    static_cast<FilterSpace::MultiThreadTaskVariables*>(p)->FinalizeBoxFilterRows(y0, y1);
  };
  for (auto _ : state) {
    FilterSpace::MultiThreadTaskVariables part(&run.f, true, Pool().processors());
    FilterSpace::RunBands(&Pool(), side, 128, fill, &part);
    FilterSpace::RunBands(&Pool(), side, 128, finalize, &part);
    benchmark::ClobberMemory();
  }
  SetPixels(state, side);
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (int64_t side : {128, 256, 512, 1024, 2048, 8192, 16384}) b->Arg(side);
  b->UseRealTime()->Unit(benchmark::kMicrosecond);
}

void LargeSizes(benchmark::internal::Benchmark* b) {
  for (int64_t side : {2048, 8192, 16384}) b->Arg(side);
  b->UseRealTime()->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_SingleCall)->Apply(Sizes);
BENCHMARK(BM_BoxPass)->Apply(Sizes);
BENCHMARK(BM_BoxPassNoProgress)->Apply(Sizes);
BENCHMARK(BM_BlockPass)->Apply(Sizes);
BENCHMARK(BM_ThreadedMemcpy)->Apply(LargeSizes);
BENCHMARK(BM_BoxPassEmptyKernel)->Apply(Sizes);
BENCHMARK(BM_SideBufferCopies)->Apply(LargeSizes);

}  // namespace

BENCHMARK_MAIN();
