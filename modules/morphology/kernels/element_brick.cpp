// The brick: the vertical combine of a band, each finished row then combined along its own
// row in place (modules/morphology/kernels/element_line.h allows out == in).
//
// Functions
//   CombineBrick, BrickScratchWords
#include "modules/morphology/kernels/element_columns.h"
#include "modules/morphology/kernels/element_line.h"

namespace bitmorph::elements {
namespace {

struct LineStep {
  int64_t width;
  RowRun run;
  Combine op;
  uint64_t* scratch;
  RowPath path;
};

void LineInPlace(void* context, uint8_t* row, int64_t /*y*/) {
  const auto& step = *static_cast<const LineStep*>(context);
  CombineLine(row, row, step.width, step.run, step.op, step.scratch, step.path);
}

}  // namespace

int64_t BrickScratchWords(int64_t width) {
  return ColumnScratchWords(width) + LineScratchWords(width);
}

void CombineBrick(const SourceRows& in, const BandRows& out, int64_t width, int64_t height,
                  Reach reach, Combine op, uint64_t* scratch, RowPath path) {
  LineStep step{width, RowRun{-reach.left, reach.right}, op, scratch + ColumnScratchWords(width),
                path};
  CombineColumnsThen(in, out, width, height, reach.up, reach.down, op, scratch, path,
                     reach.left == 0 && reach.right == 0 ? nullptr : LineInPlace, &step);
}

}  // namespace bitmorph::elements
