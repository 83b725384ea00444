// The structuring-element kernels on one core over the 8192 x 8192 picture
// (bench/morphology_picture.h; every case's name leaves out the size): horizontal and vertical
// lines of 21, 101 and 301 pixels, bricks of 3 x 3, 21 x 21 and 51 x 51, the 3 x 3 cross and a disk
// of radius 10, beside a memcpy of the image and today's 3 x 3 pass (the sweep's row filter row
// after row).
//
// Notes
//  1. Every case is an erosion (Combine::any) over the whole image as one band. The lines and
//     bricks run on the best path and on the portable one, to show what AVX2 gains.
//  2. Items per second are pixels per second; compare the cases of one run by their times.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench/morphology_picture.h"
#include "modules/morphology/kernels/element_columns.h"
#include "modules/morphology/kernels/element_cross.h"
#include "modules/morphology/kernels/element_footprint.h"
#include "modules/morphology/kernels/element_line.h"
#include "modules/morphology/kernels/row_filters.h"

namespace {

using bitmorph::RowPath;
using bitmorph::elements::BandRows;
using bitmorph::elements::Combine;
using bitmorph::elements::SourceRows;

constexpr int32_t kSide = 8192;

struct Run {
  const morphology_bench::Picture& p = morphology_bench::PictureOf(kSide);
  std::vector<uint8_t> out = std::vector<uint8_t>(p.bits.size());
  SourceRows in() const { return SourceRows{p.bits.data(), p.stride, 0}; }
  BandRows band() { return BandRows{out.data(), p.stride, 0, p.side}; }
  void Done(benchmark::State& state) {
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
    state.SetItemsProcessed(state.iterations() * int64_t{kSide} * kSide);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(p.bits.size()));
  }
};

void Memcpy(benchmark::State& state) {
  Run run;
  for (auto _ : state) {
    std::memcpy(run.out.data(), run.p.bits.data(), run.out.size());
    benchmark::DoNotOptimize(run.out.data());
    benchmark::ClobberMemory();
  }
  run.Done(state);
}

// A sweep-style row filter (3 rows in, one out) over every row.
void RowFilter(benchmark::State& state, FilterSpace::RowFilter filter) {
  Run run;
  const int64_t stride = run.p.stride;
  const uint8_t* in = run.p.bits.data();
  for (auto _ : state) {
    for (int32_t y = 0; y < kSide; ++y) {
      FilterSpace::RowPass row;
      row.above = in + (y > 0 ? y - 1 : 0) * stride;
      row.centre = in + y * stride;
      row.below = in + (y + 1 < kSide ? y + 1 : y) * stride;
      row.out = run.out.data() + y * stride;
      benchmark::DoNotOptimize(filter(row, kSide));
    }
  }
  run.Done(state);
}

void Horizontal(benchmark::State& state, int32_t length, RowPath path) {
  Run run;
  std::vector<uint64_t> scratch(static_cast<size_t>(bitmorph::elements::LineScratchWords(kSide)));
  const bitmorph::elements::RowRun line{-(length / 2), length / 2};
  for (auto _ : state) {
    for (int64_t y = 0; y < kSide; ++y) {
      bitmorph::elements::CombineLine(run.p.bits.data() + y * run.p.stride,
                                      run.out.data() + y * run.p.stride, kSide, line, Combine::any,
                                      scratch.data(), path);
    }
  }
  run.Done(state);
}

void Vertical(benchmark::State& state, int32_t length, RowPath path) {
  Run run;
  std::vector<uint64_t> scratch(static_cast<size_t>(bitmorph::elements::ColumnScratchWords(kSide)));
  for (auto _ : state) {
    bitmorph::elements::CombineColumns(run.in(), run.band(), kSide, kSide, length / 2, length / 2,
                                       Combine::any, scratch.data(), path);
  }
  run.Done(state);
}

void Brick(benchmark::State& state, int32_t side, RowPath path) {
  Run run;
  std::vector<uint64_t> scratch(static_cast<size_t>(bitmorph::elements::BrickScratchWords(kSide)));
  const int32_t r = side / 2;
  for (auto _ : state) {
    bitmorph::elements::CombineBrick(run.in(), run.band(), kSide, kSide, {r, r, r, r}, Combine::any,
                                     scratch.data(), path);
  }
  run.Done(state);
}

void Disk(benchmark::State& state, int32_t radius, RowPath path) {
  Run run;
  const int32_t side = 2 * radius + 1;
  std::vector<uint8_t> cells;
  for (int32_t i = 0; i < side; ++i) {
    for (int32_t j = 0; j < side; ++j) {
      cells.push_back((i - radius) * (i - radius) + (j - radius) * (j - radius) <= radius * radius);
    }
  }
  const bitmorph::elements::Footprint footprint =
      bitmorph::elements::FootprintOf(cells.data(), side, side, radius, radius);
  std::vector<uint64_t> scratch(
      static_cast<size_t>(bitmorph::elements::FootprintScratchWords(kSide, footprint)));
  for (auto _ : state) {
    bitmorph::elements::CombineFootprint(run.in(), run.band(), kSide, kSide, footprint,
                                         Combine::any, scratch.data(), path);
  }
  run.Done(state);
}

// "kind/size/path" (appended piece by piece: gcc 12 warns wrongly about operator+ here).
std::string Name(const char* kind, const std::string& size, RowPath path) {
  std::string name = kind;
  name += '/';
  name += size;
  name += '/';
  name += bitmorph::RowPathName(path);
  return name;
}

void RegisterAll() {
  auto ms = [](benchmark::internal::Benchmark* b) { b->Unit(benchmark::kMillisecond); };
  ms(benchmark::RegisterBenchmark("memcpy", Memcpy));
  ms(benchmark::RegisterBenchmark("square_3x3", RowFilter, bitmorph::ErosionRowFilter()));
  std::vector<RowPath> paths = {bitmorph::BestRowPath()};
  if (paths.front() != RowPath::portable) paths.push_back(RowPath::portable);
  for (RowPath path : paths) {
    for (int32_t length : {21, 101, 301}) {
      const std::string n = std::to_string(length);
      ms(benchmark::RegisterBenchmark(Name("horizontal", n, path).c_str(), Horizontal, length,
                                      path));
      ms(benchmark::RegisterBenchmark(Name("vertical", n, path).c_str(), Vertical, length, path));
    }
    for (int32_t brick : {3, 21, 51}) {
      std::string n = std::to_string(brick);
      n += 'x';
      n += std::to_string(brick);
      ms(benchmark::RegisterBenchmark(Name("brick", n, path).c_str(), Brick, brick, path));
    }
    ms(benchmark::RegisterBenchmark(Name("cross", "3x3", path).c_str(), RowFilter,
                                    bitmorph::elements::CrossRowFilter(Combine::any, path)));
    ms(benchmark::RegisterBenchmark(Name("disk", "r10", path).c_str(), Disk, 10, path));
  }
}

}  // namespace

int main(int argc, char** argv) {
  RegisterAll();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
