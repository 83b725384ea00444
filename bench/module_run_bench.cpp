// The C++ side of the Python package's benchmark (bench/python_bench.py): one ExecuteFilter run as
// a C++ host makes it, the request built once with the host's own functions and both pins on
// buffers the host owns, so that the Python call's cost can be told against it in one run.
//
// Benchmarks
//   execute/threads:T   one ExecuteFilter on the image below, the module's threads off or on
//
// The image is the PBM file that the environment variable BITMORPH_BENCH_IMAGE names (the
// Python benchmark writes its own there), laid out as the Python package lays it out (a set bit
// is an object, black in the file), or, without it, 8192 x 8192 of sparse set dots. Either way
// every one of 10 passes changes pixels (no run stops early) with BITMORPH_BENCH_ITERATIONS, the
// module's signed count (default -10: ten erosions of the module's black, which grow the set
// bits: the Python package's dilations of its objects).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/image_io/bit_image.h"
#include "host/module_access/host_counters.h"
#include "host/module_access/image_file.h"
#include "host/module_access/module_loader.h"
#include "host/module_access/request.h"
#include "host/module_access/request_key.h"

namespace {

BitImage bench_image() {
  if (const char* path = std::getenv("BITMORPH_BENCH_IMAGE"); path != nullptr) {
    // The package's layout: a set bit is a black (object) pixel, where the reader sets white.
    BitImage image = load_image(path).image;
    for (uint8_t& byte : image.bits) byte = static_cast<uint8_t>(~byte);
    image.clear_padding();
    return image;
  }
  BitImage image = BitImage::make(8192, 8192);
  std::mt19937 random(7);
  std::uniform_int_distribution<int32_t> coordinate(0, 8191);
  for (int k = 0; k < 8192 * 8192 / 4096; ++k)
    image.set_pixel(coordinate(random), coordinate(random), true);
  return image;
}

int32_t bench_iterations() {
  const char* text = std::getenv("BITMORPH_BENCH_ITERATIONS");
  return text != nullptr ? static_cast<int32_t>(std::strtol(text, nullptr, 10)) : -10;
}

const FilterModule& bench_module() {
  static const FilterModule module = FilterModule::open(BITMORPH_MODULE_PATH);
  return module;
}

void execute(benchmark::State& state) {
  const bool threads = state.range(0) != 0;
  const BitImage input = bench_image();
  std::vector<uint8_t> output(input.bits.size());
  HostCounters counters;
  xml_node root(nullptr, u"", u"", u"");
  add_image_pin(root, request_key(BITMORPH_KEY_InputImage0), request_key(BITMORPH_PIN_NAME_INPUT),
                input.width, input.height, input.stride, input.bits.data());
  add_image_pin(root, request_key(BITMORPH_KEY_OutputImage0), request_key(BITMORPH_PIN_NAME_OUTPUT),
                input.width, input.height, input.stride, output.data());
  set_parameters(root, FilterParameters{bench_iterations(), 0, {}});
  set_run_hooks(root, counters, threads);
  const std::unique_ptr<uint8_t[]> block = marshal(root);
  const bitmorph_ExecuteFilter_fn execute_filter = bench_module().api().ExecuteFilter;
  for (auto _ : state) {
    if (!execute_filter(block.get())) state.SkipWithError("ExecuteFilter failed");
    benchmark::DoNotOptimize(output.data());
  }
  state.counters["pixels"] = static_cast<double>(input.width) * input.height;
}

BENCHMARK(execute)
    ->ArgName("threads")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
