// The iteration driver (see iteration_driver.h).
//
// Notes
//  1. Pass k reads `source` and writes `target`; the next pass reads what this one wrote. Only
//     the first source is the host's input (stride_in); every other buffer has stride_out, so
//     the record's stride_in follows the source.
//  2. The number of passes of a run that is not stopped early is |L| (2 |L| when alternating);
//     when it is even the first pass writes the working copy, so the last one writes the
//     host's output.
//  3. The kill flag is read after every pass: once it is raised the run ends there, so a
//     cancelled run costs at most the rest of one (already cut short) pass.
//  4. Threads are used only where they pay (ThreadingPays). A pass is memory-bound: one call
//     over the whole image already streams at about memcpy speed. Measured with 2 to 15
//     workers on 2048^2 to 16384^2 pixels, every box pass whose grid has several columns (the
//     full-height strips that square and tall images get) was slower than that one call:
//     strips read their rows a whole stride apart and hardly speed up with more workers, and
//     the column seams must finish before the strips start. Grids of full-width strips (wide
//     images) were several times faster.
//  5. A pass that throws (a worker that cannot start) leaves the host's output incomplete; the
//     entry point reports false. Everything owned here is freed by its destructor.
#include "plugin/iteration_driver.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "engine/execute.h"
#include "engine/partition.h"
#include "engine/workers.h"
#include "morphology/filter_core.h"

namespace FilterSpace {
namespace {

void StoreHost(int32_t* address, int32_t value) {
  if (address != nullptr)
    std::atomic_ref<int32_t>(*address).store(value, std::memory_order_relaxed);
}

int32_t LoadHost(int32_t* address) {
  return std::atomic_ref<int32_t>(*address).load(std::memory_order_relaxed);
}

// Where one image lives during the run.
struct Plane {
  uint8_t* data;
  int32_t stride;
};

// The geometry that the non-pixel bytes of a row depend on (iteration_driver.h, note 3).
struct RowLayout {
  int32_t height;
  int32_t whole_bytes;  // bytes whose eight bits are all pixels: floor(width / 8)
  int32_t shared;       // bytes of a row that both strides reach: min(stride_in, stride_out)
  int32_t stride_out;
};

// Copies bytes [begin, end) of every row from `src` to `dst`.
void CopyRowBytes(const RowLayout& rows, Plane dst, Plane src, int32_t begin, int32_t end) {
  if (end <= begin) return;
  for (int32_t y = 0; y < rows.height; ++y) {
    std::memcpy(dst.data + static_cast<size_t>(y) * static_cast<size_t>(dst.stride) + begin,
                src.data + static_cast<size_t>(y) * static_cast<size_t>(src.stride) + begin,
                static_cast<size_t>(end - begin));
  }
}

// Gives `target` the input's bytes that are not wholly pixels (the kernel overwrites the pixel
// bits among them) and, past the input's stride, the host output's own bytes.
void PrepareNonPixelBytes(const RowLayout& rows, Plane target, Plane input, Plane output) {
  CopyRowBytes(rows, target, input, rows.whole_bytes, rows.shared);
  if (target.data != output.data) CopyRowBytes(rows, target, output, rows.shared, rows.stride_out);
}

// Sums the positive entries and clears every entry.
int32_t TakeChangedTotal(std::vector<int32_t>& changed_counts) {
  int64_t total = 0;
  for (int32_t& entry : changed_counts) {
    if (entry > 0) total += entry;
    entry = 0;
  }
  return static_cast<int32_t>(std::min<int64_t>(total, std::numeric_limits<int32_t>::max()));
}

}  // namespace

bool ThreadingPays(const filtersettings& f, int32_t processors) {
  if (processors < 2 || !PartitionGeometryFits(f) || !PartitionUsable(f)) return false;
  if (int64_t{f.width} * f.height < kSingleCallPixels) return false;
  filtersettings probe = f;
  probe.execution_size = 2;
  const MultiThreadTaskVariables plan(&probe, true, processors);
  return plan.task_columns == 1 && plan.task_rows > 1;
}

bool RunIterations(filtersettings& f, int32_t processors, Kernel kernel) {
  f.execution_size = 2;
  // A record the engine cannot partition (pixel sizes it cannot plan with), or whose grid
  // would not pay (note 4), runs on this thread, which gives the same image.
  const bool threaded = f.ncore_enabled != 0 && ThreadingPays(f, processors);
  const int32_t workers = threaded ? processors : 1;
  // -2^31 cannot be negated when alternating; one pass less of 2^31 is no visible difference.
  f.iterations_limit = std::max(f.iterations_limit, -std::numeric_limits<int32_t>::max());

  const RowLayout rows{f.height, f.width / 8, std::min(f.stride_in, f.stride_out), f.stride_out};
  const Plane input{f.data_in, f.stride_in};
  const Plane output{f.data_out, f.stride_out};
  const int64_t magnitude =
      f.iterations_limit < 0 ? -int64_t{f.iterations_limit} : int64_t{f.iterations_limit};
  const int64_t planned_passes = f.alternating != 0 ? 2 * magnitude : magnitude;

  std::vector<int32_t> changed_counts(static_cast<size_t>(workers), 0);
  std::unique_ptr<uint8_t[]> working_bytes;
  if (planned_passes >= 2) {
    working_bytes = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(f.stride_out) *
                                                              static_cast<size_t>(f.height));
  }
  const Plane working{working_bytes.get(), f.stride_out};
  std::optional<WorkerPool> pool;
  if (threaded) pool.emplace(processors);

  StoreHost(f.processing_size, f.width * f.height);
  f.worker_index = 0;
  f.changed_counts = changed_counts.data();

  PrepareNonPixelBytes(rows, output, input, output);
  if (working.data != nullptr) PrepareNonPixelBytes(rows, working, input, output);

  int32_t positive_step = -1;
  int32_t negative_step = +1;
  if (f.alternating != 0) {
    if (f.iterations_limit < 0) {
      negative_step = 0;
    } else {
      positive_step = 0;
    }
  }

  Plane source = input;
  Plane target = planned_passes % 2 == 0 && working.data != nullptr ? working : output;
  Plane newest = input;
  bool result = false;
  while (f.iterations_limit != 0) {
    StoreHost(f.processing_ptr, 0);
    f.data_in = source.data;
    f.stride_in = source.stride;
    f.data_out = target.data;
    result = threaded ? ExecuteFilterBox(&f, kernel, &*pool) : kernel(&f, 0, 0, 0, 0, nullptr);
    newest = target;

    int32_t total_changed = TakeChangedTotal(changed_counts);
    if (f.alternating == 1) total_changed = 1;  // alternating runs never stop early
    f.iterations_limit += f.iterations_limit > 0 ? positive_step : negative_step;
    if (f.alternating != 0) f.iterations_limit = -f.iterations_limit;
    if (total_changed <= 0) break;
    // A cancelled run ends with the pass that saw the flag; the passes after it would each
    // filter one row per rectangle and are of no use to anyone.
    if (f.kill_signal != nullptr && LoadHost(f.kill_signal) != 0) break;

    source = target;
    target = target.data == output.data ? working : output;
  }

  if (newest.data == input.data) {
    CopyRowBytes(rows, output, input, 0, rows.shared);
  } else if (newest.data != output.data) {
    ParallelCopy(pool ? &*pool : nullptr, output.data, newest.data,
                 static_cast<size_t>(f.stride_out) * static_cast<size_t>(f.height));
  }
  f.data_in = input.data;
  f.stride_in = input.stride;
  f.data_out = output.data;
  f.changed_counts = nullptr;

  StoreHost(f.processing_ptr,
            f.processing_size != nullptr ? LoadHost(f.processing_size) : f.width * f.height);
  StoreHost(f.kill_signal, 0);
  return result;
}

bool RunIterations(filtersettings& f, int32_t processors) {
  return RunIterations(f, processors, &FilterCoreReplace);
}

}  // namespace FilterSpace
