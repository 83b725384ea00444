// Fuzz target: a run's request read straight from arbitrary block bytes (ReadRunRequest) against
// the tree reader it stands in for (ReadRequestTree as ExecuteFilter called it, and the output
// pin's "Height"): the same status, failing step and record on every block, damaged ones
// included. The block's byte count is pulled inside the input (request_honesty.h), whose copy
// is exactly as long, so ASan sees any read past it. Nothing is run: no address is followed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>

#include "fuzz/request_honesty.h"
#include "modules/core/settings_tree/xml_node.h"
#include "modules/morphology/filter/image_filter.h"
#include "modules/morphology/filter/run_request.h"
#include "tests/modules/morphology/filter/tree_answer.h"

namespace {

using FilterSpace::RunRequest;
using FilterSpace::RunRequestStatus;

bool same(const RunRequest& a, const RunRequest& b) {
  if (a.status != b.status || a.failed_step != b.failed_step) return false;
  if (a.status != RunRequestStatus::read) return true;
  const filtersettings& x = a.record;
  const filtersettings& y = b.record;
  return a.output_height == b.output_height && x.width == y.width && x.height == y.height &&
         x.stride_in == y.stride_in && x.stride_out == y.stride_out &&
         x.channels_in == y.channels_in && x.channels_out == y.channels_out &&
         x.pixelsize_in == y.pixelsize_in && x.pixelsize_out == y.pixelsize_out &&
         x.mask == y.mask && x.data_in == y.data_in && x.data_out == y.data_out &&
         x.processing_ptr == y.processing_ptr && x.processing_size == y.processing_size &&
         x.processing_passes == y.processing_passes && x.ncore_enabled == y.ncore_enabled &&
         x.kill_signal == y.kill_signal && x.execution_size == y.execution_size &&
         x.worker_index == y.worker_index && x.pending_pixels == y.pending_pixels &&
         x.iterations_limit == y.iterations_limit && x.alternating == y.alternating &&
         x.changed_counts == y.changed_counts && x.element == y.element;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const std::unique_ptr<uint8_t[]> block = fuzz::BlockOf(data, size);
  RunRequest reference;
  try {
    reference = tree_answer::TreeAnswer(block.get());
  } catch (const std::bad_alloc&) {
    return 0;  // a block the tree cannot hold in memory
  }
  if (!same(FilterSpace::ReadRunRequest(block.get()), reference)) std::abort();
  return 0;
}
