// MultiThreadTaskVariables: the grid that one threaded pass cuts the image into.
//
//   PartitionGeometryFits      - does the record's geometry fit in 32-bit arithmetic
//   PartitionUsable            - can the record be cut into a grid at all
//   DefaultProcessorCount      - logical processors of the machine, at least 1
//   MultiThreadTaskVariables   - grid search, bounds, offsets, side buffers, record copies
//     CalculateLKKT            - least common multiple of two positive numbers
//     Init_BlockMatrixTasks    - record copies of the block tiles
//     Init_BoxRowTasks         - record copies of the row seams
//     Init_BoxColumnTasks      - record copies of the column seams
//     Init_BoxMatrixTasks      - record copies of the box tiles
//     BlockTile, RowSeam, ColumnSeam, BoxTile - the rectangle each task hands to the kernel
//     FillSideBuffers          - preload the side buffers from the destination (rows y0..y1)
//     FinalizeBoxFilter(Rows)  - copy the side buffers into the destination
//
// Notes
//  1. All geometry is signed 32-bit with truncating division, in the order of operations the
//     grid search defines; the search itself runs on 64-bit values so that a candidate that
//     would overflow is left out instead of wrapping. For every grid that fits, the figures are
//     the 32-bit ones.
//  2. A grid whose regular tiles would be less than one granule wide or one row high (so that
//     a rectangle collapses to width or height 0, which a kernel reads as "whole image", or a
//     seam leaves the image) is never chosen: such candidates are left out of the search, and
//     when no candidate for n workers is usable the search is repeated for n - 1. One worker
//     always gives the 1 x 1 grid. Whenever the unrestricted search picks a usable grid, the
//     result is the same grid.
//  3. The side buffers have no defined contents until FillSideBuffers copies the destination
//     into them. The engine does that before the seam phases, so that every byte a seam's
//     kernel call leaves alone (row padding, the unchanged bits of a partly covered byte, rows
//     a cancelled call never reached) goes back into the destination unchanged.
//  4. Row bands: FillSideBuffers and FinalizeBoxFilterRows work on rows y0..y1 of the image,
//     so disjoint bands may run on different threads. Within a band the row seams are copied
//     before the column seams, so where the two cross the column seam's bytes stand, as in a
//     whole-image FinalizeBoxFilter.
//  5. The object owns its arrays, side buffers and record copies; it never owns the run's
//     record or an image buffer. A byte size that does not fit in 32 bits fails like an
//     allocation (std::bad_alloc).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "modules/core/base/filtersettings.h"

namespace FilterSpace {

// A task's rectangle: left column, top row, width in pixels, height in rows.
struct TaskRect {
  int32_t x = 0;
  int32_t y = 0;
  int32_t w = 0;
  int32_t h = 0;
  friend bool operator==(const TaskRect&, const TaskRect&) = default;
};

// True when width x height, both strides x height and width x both pixel sizes fit in int32.
// A pass refuses any other record before it calls a kernel or builds a partition.
bool PartitionGeometryFits(const filtersettings& f);

// True when the record can be cut into a grid at all: width, height and both pixel sizes at
// least 1, and the block granule's bit count (8 x execution_size x pixel size) fits in int32.
// A pass runs any other record as one kernel call.
bool PartitionUsable(const filtersettings& f);

// std::thread::hardware_concurrency(), or 1 when the platform does not know.
int32_t DefaultProcessorCount();

// The per-task record copies, each on cache lines of its own: a kernel call updates its copy's
// pending_pixels after every row, and copies sharing a line would make the tasks of a phase
// trade that line row by row.
class TaskRecords {
 public:
  void resize(size_t n) {
    slots_ = std::make_unique<Slot[]>(n);
    size_ = n;
  }
  size_t size() const { return size_; }
  filtersettings& operator[](size_t i) { return slots_[i].record; }
  const filtersettings& operator[](size_t i) const { return slots_[i].record; }

 private:
  struct alignas(64) Slot {
    filtersettings record;
  };
  std::unique_ptr<Slot[]> slots_;
  size_t size_ = 0;
};

class MultiThreadTaskVariables {
 public:
  // f must satisfy PartitionGeometryFits and PartitionUsable and have at least 10000 pixels; a
  // box object also
  // needs execution_size >= 1. processors is the machine's processor count (injectable).
  MultiThreadTaskVariables(filtersettings* f, bool box_filtering,
                           int32_t processors = DefaultProcessorCount());
  MultiThreadTaskVariables(const MultiThreadTaskVariables&) = delete;
  MultiThreadTaskVariables& operator=(const MultiThreadTaskVariables&) = delete;

  void Init_Filter();
  // a and b positive, their least common multiple fits in int32.
  static int32_t CalculateLKKT(int32_t a, int32_t b);

  void Init_BlockMatrixTasks();
  void Init_BoxRowTasks();
  void Init_BoxColumnTasks();
  void Init_BoxMatrixTasks();
  void FinalizeBoxFilter();

  TaskRect BlockTile(int32_t r, int32_t c) const;
  TaskRect RowSeam(int32_t i) const;
  TaskRect ColumnSeam(int32_t i) const;
  TaskRect BoxTile(int32_t r, int32_t c) const;

  // Box objects only; 0 <= y0 <= y1 <= image_height.
  void FillSideBuffers(int32_t y0, int32_t y1);
  void FinalizeBoxFilterRows(int32_t y0, int32_t y1);

  int32_t task_rows = 0;
  int32_t task_columns = 0;
  int32_t image_width = 0;
  int32_t image_height = 0;
  int32_t dest_stride = 0;
  int32_t seam_width = 0;
  int32_t seam_height = 0;
  int32_t seam_bytes = 0;
  int32_t seam_buffer_stride = 0;
  int32_t tile_width = 0;
  int32_t tile_height = 0;
  int32_t granule = 0;
  int32_t execution_size = 0;
  int32_t tile_bytes = 0;
  int32_t granule_src_bytes = 0;
  int32_t granule_dest_bytes = 0;
  std::vector<int32_t> tile_row_end;
  std::vector<int32_t> tile_column_end;
  std::vector<int32_t> column_seam_offset;
  std::vector<int32_t> tile_row_start;
  std::vector<int32_t> tile_column_start;
  std::vector<int32_t> tile_row_offset;
  std::vector<int32_t> tile_column_offset;
  std::unique_ptr<uint8_t[]> row_seam_buffer;
  std::unique_ptr<uint8_t[]> column_seam_buffer;
  int32_t row_seam_buffer_bytes = 0;
  int32_t column_seam_buffer_bytes = 0;
  TaskRecords task_settings;
  int32_t thread_count = 0;
  filtersettings* settings = nullptr;
  bool box_filtering = false;

 private:
  void ComputeGranule();
  void InitBlockGrid();
  void InitBoxGrid();
};

}  // namespace FilterSpace
