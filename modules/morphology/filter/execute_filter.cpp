// ExecuteFilter: the host's run request, checked, then handed to the iteration driver.
//
// Notes
//  1. Refused with false before any host byte or counter is written: no record, a pin "Data"
//     of 0, negative sizes or sizes whose products leave 32 bits, a stride shorter than a
//     row's bytes, an output pin with fewer rows than the input (the run writes stride_out x
//     the input's height bytes of it), or input and output byte ranges (stride x height each)
//     that share a byte.
//  2. The output may have its own stride: rows are copied with each side's stride and no byte
//     past stride_out x height of the output is written.
//  3. The request is read straight from the block (run_request.h), with XmlToMyStruct's answers
//     and messages, but without the tree and its allocation per node and per text.
#include "modules/core/plugin/run_geometry.h"
#include "modules/morphology/filter/image_filter.h"
#include "modules/morphology/filter/iteration_driver.h"
#include "modules/morphology/filter/run_request.h"

namespace FilterSpace {

bool ImageFilter::ExecuteFilter(const void* fs) {
  if (fs == nullptr) return false;
  RunRequest request = ReadRunRequest(fs);
  if (request.status == RunRequestStatus::missing_key ||
      request.status == RunRequestStatus::bad_element) {
    ShowRequestMessage(request.failed_step, false);
  }
  filtersettings& record = request.record;
  if (request.status != RunRequestStatus::read || request.output_height < record.height) {
    return false;
  }

  const RunGeometry geometry = MeasureRunGeometry(record);
  if (!geometry.usable || record.data_in == nullptr || record.data_out == nullptr ||
      !BuffersSeparate(record.data_in, geometry.input_bytes, record.data_out,
                       geometry.output_bytes)) {
    return false;
  }
  return RunIterations(record);
}

}  // namespace FilterSpace
