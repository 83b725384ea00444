// The iteration driver (see iteration_driver.h).
//
// Notes
//  1. Everything the run allocates (the working copy, the sweep's rings and counters) is
//     allocated before the first host byte is written, so that an allocation failure leaves the
//     host's memory as it was.
//  2. The first source is the host's input (stride_in); every other buffer has stride_out.
//  3. -2^31 cannot be negated; one pass less of 2^31 is no visible difference.
//  4. The workspace and the working copy share one RunMemory: a small run's come from the stack
//     or the pool of blocks kept between calls, so that such a run allocates nothing. Neither
//     holds anything a run reads before writing it.
//  5. The processors are asked for only when the image is large enough to share out: a run that
//     stays on the calling thread makes no system call for them and wakes no thread.
//  6. The request's element picks the sweep: the 3 x 3 square (a request without element keys)
//     runs the given row filters as it always has; the 3 x 3 cross runs the cross row filter
//     through the same sweep, row by row; every other element runs its erosion and dilation
//     (modules/morphology/kernels/element_operations.h) through the element sweep, one pass an
//     iteration of the element, with the same counters, cancel, early stop and alternation.
#include "modules/morphology/filter/iteration_driver.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>

#include "modules/core/engine/band_sweep.h"
#include "modules/core/engine/element_sweep.h"
#include "modules/core/engine/run_memory.h"
#include "modules/core/engine/team.h"
#include "modules/core/threads/processors.h"
#include "modules/morphology/kernels/element_cross.h"
#include "modules/morphology/kernels/element_operations.h"
#include "modules/morphology/kernels/row_filters.h"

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

// The geometry that the non-pixel bytes of a row depend on (iteration_driver.h, note 4).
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

// Gives `target` the input's bytes that are not wholly pixels (the passes overwrite the pixel
// bits among them) and, past the input's stride, the host output's own bytes.
void PrepareNonPixelBytes(const RowLayout& rows, Plane target, Plane input, Plane output) {
  CopyRowBytes(rows, target, input, rows.whole_bytes, rows.shared);
  if (target.data != output.data) CopyRowBytes(rows, target, output, rows.shared, rows.stride_out);
}

// Ends a run as the host contract says: both counters at width x height, the flag cleared.
void FinishCounters(filtersettings& f) {
  StoreHost(f.processing_ptr,
            f.processing_size != nullptr ? LoadHost(f.processing_size) : f.width * f.height);
  StoreHost(f.kill_signal, 0);
}

// What every run's sweep starts from: its pass sequence and the host's images.
struct RunStart {
  int32_t limit;  // the iteration count, -2^31 made -(2^31 - 1) (note 3)
  int64_t passes;
  bool pairs;  // alternating 1: the repeated-pair stop
  RowLayout rows;
  Plane input;
  Plane output;
};

// Readies the host's output and the working copy once the run's memory is had (note 1).
Plane PrepareImages(filtersettings& f, const RunStart& run, std::byte* working_bytes) {
  const Plane working{reinterpret_cast<uint8_t*>(working_bytes), f.stride_out};
  StoreHost(f.processing_size, f.width * f.height);
  PrepareNonPixelBytes(run.rows, run.output, run.input, run.output);
  if (working.data != nullptr) PrepareNonPixelBytes(run.rows, working, run.input, run.output);
  return working;
}

// Ends a run whose image may have stopped in the working copy.
bool FinishRun(filtersettings& f, const RunStart& run, const SweepOutcome& outcome) {
  if (!outcome.cancelled && outcome.image != nullptr && outcome.image != run.output.data) {
    std::memcpy(run.output.data, outcome.image,
                static_cast<size_t>(f.stride_out) * static_cast<size_t>(f.height));
  }
  FinishCounters(f);
  return true;
}

// The fields both sweeps' requests share.
template <typename Request>
void FillSweepRequest(Request& request, const filtersettings& f, const RunStart& run,
                      const Plane& working) {
  request.width = f.width;
  request.height = f.height;
  request.input = run.input.data;
  request.input_stride = run.input.stride;
  request.output = run.output.data;
  request.working = working.data;
  request.output_stride = f.stride_out;
  request.passes = run.passes;
  request.stop = run.pairs ? StopRule::repeated_pair : StopRule::unchanged_pass;
  request.progress = f.processing_ptr;
  request.passes_done = f.processing_passes;
  request.kill = f.kill_signal;
}

// The square and the cross: row filters through the band sweep.
bool RunBandPasses(filtersettings& f, const RunStart& run, const ProcessorCount& processors,
                   const PassFilters& filters, const BandTuning& tuning) {
  const bool counted_alternation = f.alternating != 0 && !run.pairs;
  BandPlanRequest wanted;
  wanted.width = f.width;
  wanted.height = f.height;
  wanted.passes = run.passes;
  wanted.even_groups = run.pairs;
  wanted.single_pass_groups = counted_alternation;
  wanted.tuning = tuning;
  wanted.processors = f.ncore_enabled != 0 && SharableMembers(wanted) > 1 ? processors() : 1;
  const BandPlan plan = PlanBands(wanted);

  // One piece of memory for the sweep's workspace and the working copy (note 4).
  const size_t workspace_bytes = SweepWorkspace::BytesFor(plan, f.width, f.height);
  const size_t working_bytes =
      plan.needs_working() ? static_cast<size_t>(f.stride_out) * static_cast<size_t>(f.height) : 0;
  const RunMemory memory(workspace_bytes + working_bytes);
  SweepWorkspace workspace(plan, f.width, f.height, memory.data());
  const Plane working =
      PrepareImages(f, run, working_bytes != 0 ? memory.data() + workspace_bytes : nullptr);

  const bool erodes = run.limit < 0;
  SweepRequest request;
  FillSweepRequest(request, f, run, working);
  request.filters[0] = erodes ? filters.erosion : filters.dilation;
  request.filters[1] = (erodes == (f.alternating != 0)) ? filters.dilation : filters.erosion;
  request.plane_filters[0] = erodes ? filters.erosion_plane : filters.dilation_plane;
  request.plane_filters[1] =
      (erodes == (f.alternating != 0)) ? filters.dilation_plane : filters.erosion_plane;
  return FinishRun(f, run, RunSweep(request, plan, workspace));
}

// Any other element: band filters through the element sweep (note 6).
bool RunElementPasses(filtersettings& f, const RunStart& run, const ProcessorCount& processors) {
  using bitmorph::elements::ElementOperation;
  const ElementOperation erosion = bitmorph::elements::ErosionOf(f.element);
  const ElementOperation dilation = bitmorph::elements::DilationOf(f.element);
  const bool erodes = run.limit < 0;
  const ElementOperation& first = erodes ? erosion : dilation;
  const ElementOperation& second = (erodes == (f.alternating != 0)) ? dilation : erosion;

  ElementPlanRequest wanted;
  wanted.width = f.width;
  wanted.height = f.height;
  wanted.passes = run.passes;
  wanted.reach = std::max(bitmorph::elements::OperationReach(first),
                          bitmorph::elements::OperationReach(second));
  wanted.cost =
      std::max(bitmorph::elements::OperationCost(first), bitmorph::elements::OperationCost(second));
  wanted.repeated_pairs = run.pairs;
  wanted.processors = f.ncore_enabled != 0 && SharableElementMembers(wanted) > 1 ? processors() : 1;
  const ElementPlan plan = PlanElementBands(wanted);

  const size_t scratch_bytes = bitmorph::elements::OperationScratchBytes(f.width, first, second);
  const size_t workspace_bytes = ElementWorkspace::BytesFor(plan, f.width, scratch_bytes);
  const size_t working_bytes =
      plan.needs_working() ? static_cast<size_t>(f.stride_out) * static_cast<size_t>(f.height) : 0;
  const RunMemory memory(workspace_bytes + working_bytes);
  ElementWorkspace workspace(plan, f.width, scratch_bytes, memory.data());
  const Plane working =
      PrepareImages(f, run, working_bytes != 0 ? memory.data() + workspace_bytes : nullptr);

  ElementSweepRequest request;
  FillSweepRequest(request, f, run, working);
  request.filters[0] = first.filter;
  request.filters[1] = second.filter;
  request.elements[0] = &first;
  request.elements[1] = &second;
  return FinishRun(f, run, RunElementSweep(request, plan, workspace));
}

}  // namespace

bool RunIterations(filtersettings& f, const ProcessorCount& processors, const PassFilters& filters,
                   const BandTuning& tuning) {
  f.execution_size = 2;
  const int32_t limit = std::max(f.iterations_limit, -std::numeric_limits<int32_t>::max());
  const int64_t magnitude = limit < 0 ? -int64_t{limit} : int64_t{limit};
  const int64_t passes = f.alternating != 0 ? 2 * magnitude : magnitude;

  const RunStart run{
      limit,
      passes,
      f.alternating == 1,
      RowLayout{f.height, f.width / 8, std::min(f.stride_in, f.stride_out), f.stride_out},
      Plane{f.data_in, f.stride_in},
      Plane{f.data_out, f.stride_out}};
  if (passes == 0 || f.width == 0 || f.height == 0) {
    StoreHost(f.processing_size, f.width * f.height);
    CopyRowBytes(run.rows, run.output, run.input, 0, run.rows.shared);
    if (passes > 0) StoreHost(f.processing_ptr, 0);
    // An empty image holds every pass asked for.
    StoreHost(f.processing_passes,
              static_cast<int32_t>(std::min<int64_t>(passes, std::numeric_limits<int32_t>::max())));
    FinishCounters(f);
    return passes > 0;
  }
  if (f.element.IsSquare()) return RunBandPasses(f, run, processors, filters, tuning);
  if (bitmorph::elements::IsCross(f.element)) {
    const PassFilters cross{bitmorph::elements::CrossRowFilter(bitmorph::elements::Combine::any),
                            bitmorph::elements::CrossRowFilter(bitmorph::elements::Combine::all)};
    return RunBandPasses(f, run, processors, cross, tuning);
  }
  return RunElementPasses(f, run, processors);
}

bool RunIterations(filtersettings& f, int32_t processors, const PassFilters& filters,
                   const BandTuning& tuning) {
  return RunIterations(
      f, [processors] { return std::max(processors, 1); }, filters, tuning);
}

PassFilters ModuleFilters() {
  return PassFilters{bitmorph::ErosionRowFilter(), bitmorph::DilationRowFilter(),
                     bitmorph::ErosionPlaneFilter(), bitmorph::DilationPlaneFilter()};
}

bool RunIterations(filtersettings& f, int32_t processors) {
  return RunIterations(f, processors, ModuleFilters());
}

bool RunIterations(filtersettings& f) {
  return RunIterations(
      f, [] { return AvailableMembers(UsableProcessors()); }, ModuleFilters());
}

}  // namespace FilterSpace
