// MultiThreadTaskVariables: grid search, bounds, record copies and side buffers (partition.h).
#include "modules/core/engine/partition.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <thread>

namespace FilterSpace {
namespace {

// Held as 64 bits, so comparisons and minimums against it are done in 64-bit arithmetic.
constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();
constexpr int32_t kPixelsPerWorker = 10000;

struct GridShape {
  int32_t rows;
  int32_t columns;
};

// The search both schemes share. For c = n, n - 1, ..., 1 with r = n / c, the candidate that
// is strictly smallest wins (the first of equals); `candidate(c, r)` gives nothing for an
// unusable grid (note 2). When no grid of n workers is usable, n - 1 is tried, down to the
// 1 x 1 grid, which is always usable. `above_all` exceeds every candidate.
template <class Candidate>
GridShape SearchGrid(int64_t workers, int64_t above_all, Candidate candidate) {
  // Since r is n / c truncated, a candidate may use fewer than n tasks: with n = 5 and c = 3, r is
  // 1 and the grid has three tiles.
  for (int64_t n = workers; n > 1; --n) {
    int64_t best = above_all;
    int64_t best_c = 0;
    for (int64_t c = n; c >= 1; --c) {
      const std::optional<int64_t> size = candidate(c, n / c);
      // Because c counts down and the test is strict, a tie goes to the grid with more columns.
      if (size && *size < best) {
        best = *size;
        best_c = c;
      }
    }
    if (best_c > 0) return {static_cast<int32_t>(n / best_c), static_cast<int32_t>(best_c)};
  }
  return {1, 1};
}

bool FitsInt32(int64_t v) {
  return v >= 0 && v <= kInt32Max;
}

// Byte sizes are 32-bit quantities; one that does not fit is an allocation that fails.
int32_t CheckedBytes(int64_t bytes) {
  // Negative sizes are refused too, since a cast to size_t would turn them into huge requests.
  if (!FitsInt32(bytes)) throw std::bad_alloc();
  return static_cast<int32_t>(bytes);
}

// Zero bytes is an ordinary request here: a grid with one row or one column has no seams in that
// direction.
std::unique_ptr<uint8_t[]> AllocateBuffer(int32_t bytes) {
  return std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(bytes));
}

// Doubles until the count divides by 8, at most three times: 1 becomes 8, 12 becomes 24, and 24
// stays. The result remains a multiple of the input, so ComputeGranule can divide it by the pixel
// size without a remainder.
int32_t BitsToWholeBytes(int32_t bits) {
  while (bits % 8 != 0) bits *= 2;
  return bits;
}

}  // namespace

bool PartitionGeometryFits(const filtersettings& f) {
  // Widened before abs, because the lowest int32 has no positive counterpart in 32 bits.
  const int64_t w = std::abs(int64_t{f.width});
  const int64_t h = std::abs(int64_t{f.height});
  const int64_t widest_pixel =
      std::max(std::abs(int64_t{f.pixelsize_in}), std::abs(int64_t{f.pixelsize_out}));
  return FitsInt32(w * h) && FitsInt32(std::abs(int64_t{f.stride_in}) * h) &&
         FitsInt32(std::abs(int64_t{f.stride_out}) * h) && FitsInt32(w * widest_pixel);
}

bool PartitionUsable(const filtersettings& f) {
  if (f.width < 1 || f.height < 1 || f.pixelsize_in < 1 || f.pixelsize_out < 1) return false;
  // The granule doubles execution_size x pixel size up to three times before it divides.
  const int64_t e = std::abs(int64_t{f.execution_size});
  return FitsInt32(8 * e * std::max(f.pixelsize_in, f.pixelsize_out));
}

int32_t DefaultProcessorCount() {
  const unsigned n = std::thread::hardware_concurrency();
  if (n == 0) return 1;
  return static_cast<int32_t>(std::min<int64_t>(n, kInt32Max));
}

MultiThreadTaskVariables::MultiThreadTaskVariables(filtersettings* f, bool box, int32_t processors)
    : settings(f), box_filtering(box) {
  // This 32-bit product relies on PartitionGeometryFits having held for the record. An image of
  // 200 x 200 gives 40000 / 10000 = 4, so eight processors would still mean four workers.
  const int32_t by_area = f->width * f->height / kPixelsPerWorker;
  thread_count = std::max(1, std::min(std::max(processors, 1), by_area));
  image_width = f->width;
  image_height = f->height;
  dest_stride = f->stride_out;
  Init_Filter();
}

// Advances whichever multiple is smaller until the two meet: for 8 and 3, x goes 8, 16, 24 while y
// climbs in threes to 24. Both inputs must be positive, as a zero would never advance and the loop
// would not end.
int32_t MultiThreadTaskVariables::CalculateLKKT(int32_t a, int32_t b) {
  if (a == b) return a;
  int64_t x = a;
  int64_t y = b;
  while (x != y) {
    if (x < y) {
      x += a;
    } else {
      y += b;
    }
  }
  return static_cast<int32_t>(x);
}

// The granule is the smallest step in pixels at which tiles are cut, chosen to fill whole bytes in
// both images. For a box pass from 1 bit to 24 bits, a / pin = 8 and b / pout = 1, so it is 8
// pixels: 1 source byte and 24 destination bytes. A block pass also makes it a multiple of
// execution_size: size 3 at 1 bit gives 24 pixels.
void MultiThreadTaskVariables::ComputeGranule() {
  const int32_t pin = settings->pixelsize_in;
  const int32_t pout = settings->pixelsize_out;
  const int32_t a = BitsToWholeBytes(box_filtering ? pin : execution_size * pin);
  const int32_t b = BitsToWholeBytes(box_filtering ? pout : execution_size * pout);
  granule = CalculateLKKT(a / pin, b / pout);
  granule_src_bytes = (granule * pin) >> 3;
  granule_dest_bytes = (pout * granule) >> 3;
}

void MultiThreadTaskVariables::Init_Filter() {
  execution_size = settings->execution_size;
  // Must run before either grid is built, as both divide the image width by the granule.
  ComputeGranule();
  if (box_filtering) {
    InitBoxGrid();
  } else {
    InitBlockGrid();
  }
}

void MultiThreadTaskVariables::InitBlockGrid() {
  const int64_t gx = image_width / granule;
  const int64_t uy = image_height / execution_size;
  // The cost is the size of a regular tile, ignoring the remainder the last row and column take.
  // For 400 x 100 pixels with granule 1, execution_size 1 and four workers, c = 4, 2 and 1 all
  // cost 10000, so the first, four columns in one row, is kept.
  const GridShape grid =
      SearchGrid(thread_count, gx * uy + 1, [&](int64_t c, int64_t r) -> std::optional<int64_t> {
        // A single column or row is exempt, because its bounds come from the image size even when
        // no whole granule or block fits.
        if ((c > 1 && gx / c < 1) || (r > 1 && uy / r < 1)) return std::nullopt;  // note 2
        return (uy / r) * (gx / c);
      });
  task_rows = grid.rows;
  task_columns = grid.columns;
  tile_width = static_cast<int32_t>(gx / task_columns) * granule;
  tile_height = static_cast<int32_t>(uy / task_rows) * execution_size;
  tile_bytes = (tile_width / granule) * granule_dest_bytes;

  task_settings.resize(static_cast<size_t>(task_rows) * task_columns);
  tile_column_start.resize(task_columns + 1);
  tile_row_start.resize(task_rows + 1);
  for (int32_t j = 0; j < task_columns; ++j) tile_column_start[j] = j * tile_width;
  // The extra last entry closes the final tile at the image edge, so it absorbs the remainder.
  // With width 1003, granule 8 and two columns, the tiles are 496 and 507 pixels wide.
  tile_column_start[task_columns] = image_width;
  for (int32_t i = 0; i < task_rows; ++i) tile_row_start[i] = i * tile_height;
  tile_row_start[task_rows] = image_height;
}

void MultiThreadTaskVariables::InitBoxGrid() {
  const int64_t e = execution_size;
  const int64_t g = granule;
  // Seam width in granules, rounded up so that a seam is at least execution_size pixels wide: size
  // 3 with granule 8 gives one granule, 8 pixels.
  const int64_t sg = (e + g - 1) / g;
  const int64_t gx = image_width / g;
  const int64_t height = image_height;
  const GridShape grid = SearchGrid(thread_count, int64_t{image_width} * height + 1,
                                    [&](int64_t c, int64_t r) -> std::optional<int64_t> {
                                      // The seams are taken out before the rest is shared among
                                      // the tiles. If they need more than the image has, the
                                      // result is zero or negative and the test below drops the
                                      // grid.
                                      const int64_t tile_granules = (gx - (c - 1) * sg) / c;
                                      const int64_t rows = (height - (r - 1) * e) / r;
                                      if ((c > 1 && tile_granules < 1) || (r > 1 && rows < 1))
                                        return std::nullopt;  // note 2
                                      // Tile pixels plus a charge per seam. For 400 x 100 with
                                      // granule 1, execution_size 3 and four workers, c = 4 costs
                                      // 9709, c = 2 costs 9510 and c = 1 costs 8809, so four rows
                                      // of full-width tiles win.
                                      return tile_granules * rows * g + (c - 1) * sg + (r - 1) * e;
                                    });
  task_rows = grid.rows;
  task_columns = grid.columns;
  tile_width = static_cast<int32_t>((gx - (task_columns - 1) * sg) / task_columns) * granule;
  tile_height = static_cast<int32_t>((height - (task_rows - 1) * e) / task_rows);
  seam_width = static_cast<int32_t>(sg) * granule;
  seam_height = execution_size;
  seam_bytes = granule_dest_bytes * static_cast<int32_t>(sg);
  // Each buffer row holds that image row's piece of every column seam, side by side.
  seam_buffer_stride = (task_columns - 1) * seam_bytes;
  tile_bytes = (tile_width / granule) * granule_dest_bytes;

  const int32_t rows = task_rows;
  const int32_t cols = task_columns;
  task_settings.resize(static_cast<size_t>(rows) * cols);
  // Row seams are kept at the destination's stride, so whole rows can be copied in one block.
  row_seam_buffer_bytes = CheckedBytes(int64_t{rows - 1} * dest_stride * seam_height);
  column_seam_buffer_bytes = CheckedBytes(int64_t{seam_buffer_stride} * image_height);
  row_seam_buffer = AllocateBuffer(row_seam_buffer_bytes);
  column_seam_buffer = AllocateBuffer(column_seam_buffer_bytes);
  tile_row_end.assign(rows, 0);
  tile_column_end.assign(cols, 0);
  column_seam_offset.assign(cols, 0);
  tile_row_start.assign(rows, 0);
  tile_column_start.assign(cols, 0);
  tile_row_offset.assign(rows, 0);
  tile_column_offset.assign(cols, 0);

  const int32_t pout = settings->pixelsize_out;
  for (int32_t i = 0; i < cols - 1; ++i) {
    tile_column_end[i] = (i + 1) * tile_width + i * seam_width;
    // The shift loses nothing: tile and seam widths are multiples of the granule, so each seam
    // starts on a byte boundary.
    column_seam_offset[i] = (tile_column_end[i] * pout) >> 3;
  }
  tile_column_end[cols - 1] = image_width;
  for (int32_t i = 0; i < rows - 1; ++i) tile_row_end[i] = (i + 1) * tile_height + i * seam_height;
  tile_row_end[rows - 1] = image_height;
  for (int32_t i = 0; i < cols; ++i) {
    tile_column_start[i] = (tile_width + seam_width) * i;
    tile_column_offset[i] = (tile_column_start[i] * pout) >> 3;
  }
  for (int32_t i = 0; i < rows; ++i) {
    // Each tile starts where the seam before it ends. With tile_height 22 and seam_height 3, tiles
    // start at rows 0, 25, 50 and 75, and seams at 22, 47 and 72.
    tile_row_start[i] = (tile_height + seam_height) * i;
    tile_row_offset[i] = tile_row_start[i] * dest_stride;
  }
}

void MultiThreadTaskVariables::Init_BlockMatrixTasks() {
  if (box_filtering) return;
  for (int32_t r = 0; r < task_rows; ++r) {
    for (int32_t c = 0; c < task_columns; ++c) {
      const int32_t i = r * task_columns + c;
      filtersettings& t = task_settings[i];
      t = *settings;
      // Only the output pointer moves to the tile's first byte; data_in stays that of the run's
      // record.
      t.data_out = settings->data_out + ptrdiff_t{dest_stride} * (ptrdiff_t{tile_height} * r) +
                   ptrdiff_t{c} * tile_bytes;
      t.worker_index = i;
    }
  }
}

void MultiThreadTaskVariables::Init_BoxRowTasks() {
  if (!box_filtering) return;
  for (int32_t i = 0; i < task_rows - 1; ++i) {
    filtersettings& t = task_settings[i];
    t = *settings;
    t.data_out = row_seam_buffer.get() + ptrdiff_t{i} * dest_stride * seam_height;
    t.worker_index = i;
  }
}

void MultiThreadTaskVariables::Init_BoxColumnTasks() {
  if (!box_filtering) return;
  for (int32_t i = 0; i < task_columns - 1; ++i) {
    // Column records start after the slots of the row seams, so both sets can exist at once. The
    // highest index, task_rows + task_columns - 2, stays within the task_rows x task_columns
    // slots.
    filtersettings& t = task_settings[task_rows + i];
    t = *settings;
    t.data_out = column_seam_buffer.get() + ptrdiff_t{i} * seam_bytes;
    t.stride_out = seam_buffer_stride;
    t.worker_index = i;
  }
}

// Reuses the slots that the seam records occupy, so it may run only after both seam phases have
// ended.
void MultiThreadTaskVariables::Init_BoxMatrixTasks() {
  if (!box_filtering) return;
  for (int32_t r = 0; r < task_rows; ++r) {
    for (int32_t c = 0; c < task_columns; ++c) {
      const int32_t i = r * task_columns + c;
      filtersettings& t = task_settings[i];
      t = *settings;
      t.data_out = settings->data_out + ptrdiff_t{tile_row_offset[r]} + tile_column_offset[c];
      t.worker_index = i;
    }
  }
}

TaskRect MultiThreadTaskVariables::BlockTile(int32_t r, int32_t c) const {
  const int32_t x = tile_column_start[c];
  const int32_t y = tile_row_start[r];
  return {x, y, tile_column_start[c + 1] - x, tile_row_start[r + 1] - y};
}

// Row seams span the full width and column seams the full height, so they overlap where they
// cross.
TaskRect MultiThreadTaskVariables::RowSeam(int32_t i) const {
  return {0, tile_row_end[i], image_width, seam_height};
}

TaskRect MultiThreadTaskVariables::ColumnSeam(int32_t i) const {
  return {tile_column_end[i], 0, seam_width, image_height};
}

TaskRect MultiThreadTaskVariables::BoxTile(int32_t r, int32_t c) const {
  const int32_t x = tile_column_start[c];
  const int32_t y = tile_row_start[r];
  return {x, y, tile_column_end[c] - x, tile_row_end[r] - y};
}

// Copies between the destination and the side buffers for rows y0..y1; to_buffers picks the
// direction. Row seams go first, column seams last (note 4).
static void CopySideBuffers(MultiThreadTaskVariables& p, int32_t y0, int32_t y1, bool to_buffers) {
  uint8_t* dest = p.settings->data_out;
  const ptrdiff_t stride = p.dest_stride;
  for (int32_t i = 0; i < p.task_rows - 1; ++i) {
    // Clips the seam to the band. For a band of rows 48 to 59 and a seam at 47 to 49 with i = 1,
    // rows 48 and 49 are copied, starting at buffer row 1 * 3 + 1 = 4.
    const int32_t top = std::max(y0, p.tile_row_end[i]);
    const int32_t end = std::min(y1, p.tile_row_end[i] + p.seam_height);
    if (top >= end) continue;
    uint8_t* image = dest + top * stride;
    uint8_t* buffer = p.row_seam_buffer.get() +
                      (ptrdiff_t{i} * p.seam_height + (top - p.tile_row_end[i])) * stride;
    const size_t bytes = static_cast<size_t>(end - top) * static_cast<size_t>(stride);
    if (to_buffers) {
      std::memcpy(buffer, image, bytes);
    } else {
      std::memcpy(image, buffer, bytes);
    }
  }
  const int32_t seams = p.task_columns - 1;
  if (seams < 1) return;
  const size_t n = static_cast<size_t>(p.seam_bytes);
  const ptrdiff_t buffer_stride = p.seam_buffer_stride;
  // Seam by seam: each inner loop walks one column with a fixed stride, which the hardware
  // prefetcher follows; row by row would touch every seam's cache line of a row at once.
  for (int32_t i = 0; i < seams; ++i) {
    uint8_t* image = dest + y0 * stride + p.column_seam_offset[i];
    uint8_t* buffer = p.column_seam_buffer.get() + y0 * buffer_stride + ptrdiff_t{i} * p.seam_bytes;
    for (int32_t y = y0; y < y1; ++y, image += stride, buffer += buffer_stride) {
      // A one-byte seam is assigned directly, sparing a memcpy of run-time length on every row.
      if (n == 1) {
        if (to_buffers) {
          *buffer = *image;
        } else {
          *image = *buffer;
        }
      } else if (to_buffers) {
        std::memcpy(buffer, image, n);
      } else {
        std::memcpy(image, buffer, n);
      }
    }
  }
}

void MultiThreadTaskVariables::FillSideBuffers(int32_t y0, int32_t y1) {
  if (box_filtering) CopySideBuffers(*this, y0, y1, true);
}

// Must follow the seam phases: earlier, it would write back the preloaded bytes in place of the
// seams' results.
void MultiThreadTaskVariables::FinalizeBoxFilterRows(int32_t y0, int32_t y1) {
  if (box_filtering) CopySideBuffers(*this, y0, y1, false);
}

void MultiThreadTaskVariables::FinalizeBoxFilter() {
  FinalizeBoxFilterRows(0, image_height);
}

}  // namespace FilterSpace
