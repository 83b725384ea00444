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
//  3. The tree lives only while the record is read; the record until the run returns.
#include "modules/core/plugin/run_geometry.h"
#include "modules/core/settings_tree/xml_node.h"
#include "modules/core/threads/processors.h"
#include "modules/morphology/filter/image_filter.h"
#include "modules/morphology/filter/iteration_driver.h"

namespace FilterSpace {

namespace {

// The "Height" of the output pin, which the record does not keep; -1 where it does not read.
int32_t OutputHeight(const xml_node& root) {
  xml_node* pin = nullptr;
  int32_t height = -1;
  if (root.XmlGetChildByName(pin, u"OutputImage0")) pin->XmlGetChildValueByName(u"Height", height);
  return height;
}

}  // namespace

bool ImageFilter::ExecuteFilter(const void* fs) {
  if (fs == nullptr) return false;
  std::unique_ptr<filtersettings> record;
  int32_t output_height = -1;
  {
    const xml_node root(fs);
    record = XmlToMyStruct(&root, false);
    if (record != nullptr) output_height = OutputHeight(root);
  }
  if (record == nullptr || output_height < record->height) return false;

  const RunGeometry geometry = MeasureRunGeometry(*record);
  if (!geometry.usable || record->data_in == nullptr || record->data_out == nullptr ||
      !BuffersSeparate(record->data_in, geometry.input_bytes, record->data_out,
                       geometry.output_bytes)) {
    return false;
  }
  return RunIterations(*record, UsableProcessors());
}

}  // namespace FilterSpace
