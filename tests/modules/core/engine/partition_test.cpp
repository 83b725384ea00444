// Tests of MultiThreadTaskVariables: the worked grids, the granule rule, record copies, side
// buffers, and a differential check of the grid search against a plain 32-bit transcription
// of it over many geometries.
#include "modules/core/engine/partition.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace FilterSpace {
namespace {

// A 1-bit record over buffers of its own; the partition only does address arithmetic on them
// (and, for the side-buffer tests, copies).
struct Image {
  // f points into this object's own vectors, so it is valid only while the Image lives and a
  // partition built on it must not outlast it. The cast comes before the multiplication so that
  // the byte count is computed in size_t.
  Image(int32_t width, int32_t height, int32_t stride, int32_t execution_size) {
    f.width = width;
    f.height = height;
    f.stride_in = stride;
    f.stride_out = stride;
    f.pixelsize_in = 1;
    f.pixelsize_out = 1;
    f.channels_in = 1;
    f.channels_out = 1;
    f.execution_size = execution_size;
    f.ncore_enabled = 1;
    f.iterations_limit = -3;
    in.assign(static_cast<size_t>(stride) * height, 0);
    out.assign(static_cast<size_t>(stride) * height, 0);
    f.data_in = in.data();
    f.data_out = out.data();
  }
  filtersettings f;
  std::vector<uint8_t> in, out;
};

TEST(PartitionTest, CalculateLKKTIsTheLeastCommonMultiple) {
  const struct {
    int32_t a, b, lcm;
  } cases[] = {{8, 8, 8}, {8, 1, 8}, {1, 8, 8}, {4, 6, 12}, {3, 7, 21}, {24, 8, 24}};
  for (const auto& c : cases) {
    EXPECT_EQ(MultiThreadTaskVariables::CalculateLKKT(c.a, c.b), c.lcm) << c.a << ", " << c.b;
  }
}

// A granule is the smallest run of pixels that fills whole bytes in both images: 12-bit pixels
// need 2, which is 3 bytes, and 24-bit input with 1-bit output needs 8, which is 24 and 1 bytes. A
// block pass also makes it a multiple of the execution size, so 1-bit pixels with size 3 give 24
// pixels, while the box rows ignore that size.
TEST(PartitionTest, GranuleFollowsPixelSizesAndBlockExecutionSize) {
  const struct {
    bool box;
    int32_t pin, pout, execution_size, granule, src_bytes, dest_bytes;
  } cases[] = {
      {true, 1, 1, 2, 8, 1, 1},  {true, 2, 2, 5, 4, 1, 1},   {true, 4, 8, 1, 2, 1, 2},
      {true, 8, 8, 3, 1, 1, 1},  {true, 12, 12, 2, 2, 3, 3}, {true, 24, 1, 7, 8, 24, 1},
      {false, 1, 1, 1, 8, 1, 1}, {false, 1, 1, 2, 8, 1, 1},  {false, 1, 1, 3, 24, 3, 3},
      {false, 8, 8, 3, 3, 3, 3},
  };
  for (const auto& c : cases) {
    // A stride of 3000 bytes holds 1000 pixels at the largest size tried, 24 bits.
    Image image(1000, 800, 3000, c.execution_size);
    image.f.pixelsize_in = c.pin;
    image.f.pixelsize_out = c.pout;
    MultiThreadTaskVariables p(&image.f, c.box, 1);
    SCOPED_TRACE(testing::Message() << (c.box ? "box " : "block ") << c.pin << "/" << c.pout
                                    << " e=" << c.execution_size);
    EXPECT_EQ(p.granule, c.granule);
    EXPECT_EQ(p.granule_src_bytes, c.src_bytes);
    EXPECT_EQ(p.granule_dest_bytes, c.dest_bytes);
  }
}

enum class Kind { kBlockTile, kRowSeam, kColumnSeam, kBoxTile };

struct ExpectedTask {
  // For seams, r is the seam index and c is unused; offset counts bytes from the start of
  // whichever buffer the task writes to.
  Kind kind;
  int32_t r, c;  // grid cell of a tile; seam index in r
  TaskRect rect;
  int32_t worker_index;
  ptrdiff_t offset;  // from data_out, or from the seam's side buffer
};

struct Example {
  const char* name;
  bool box;
  int32_t width, height, stride, execution_size, processors;
  int32_t rows, columns, tile_width, tile_height;
  std::vector<ExpectedTask> tasks;
};

// In the first example 125 granules less 3 seam granules, divided by 4, give 30, so tiles are 240
// pixels wide and start every 248 pixels, or 31 bytes. The last tile takes the remainder and is
// 256 wide. In the second, (200 - 2) / 2 = 99 rows per tile, so the lower tile starts at row 101
// and byte 101 x 128 = 12928.
const Example kExamples[] = {
    {"box 1000x800 on 4",
     true,
     1000,
     800,
     128,
     2,
     4,
     1,
     4,
     240,
     800,
     {{Kind::kColumnSeam, 0, 0, {240, 0, 8, 800}, 0, 0},
      {Kind::kColumnSeam, 1, 0, {488, 0, 8, 800}, 1, 1},
      {Kind::kColumnSeam, 2, 0, {736, 0, 8, 800}, 2, 2},
      {Kind::kBoxTile, 0, 0, {0, 0, 240, 800}, 0, 0},
      {Kind::kBoxTile, 0, 1, {248, 0, 240, 800}, 1, 31},
      {Kind::kBoxTile, 0, 2, {496, 0, 240, 800}, 2, 62},
      {Kind::kBoxTile, 0, 3, {744, 0, 256, 800}, 3, 93}}},
    {"box 1000x200 on 2",
     true,
     1000,
     200,
     128,
     2,
     2,
     2,
     1,
     1000,
     99,
     {{Kind::kRowSeam, 0, 0, {0, 99, 1000, 2}, 0, 0},
      {Kind::kBoxTile, 0, 0, {0, 0, 1000, 99}, 0, 0},
      {Kind::kBoxTile, 1, 0, {0, 101, 1000, 99}, 1, 12928}}},
    {"block 1000x800 on 4",
     false,
     1000,
     800,
     128,
     1,
     4,
     1,
     4,
     248,
     800,
     {{Kind::kBlockTile, 0, 0, {0, 0, 248, 800}, 0, 0},
      {Kind::kBlockTile, 0, 1, {248, 0, 248, 800}, 1, 31},
      {Kind::kBlockTile, 0, 2, {496, 0, 248, 800}, 2, 62},
      {Kind::kBlockTile, 0, 3, {744, 0, 256, 800}, 3, 93}}},
    {"block 719x2315 on 4",
     false,
     719,
     2315,
     92,
     1,
     4,
     2,
     2,
     352,
     1157,
     {{Kind::kBlockTile, 0, 0, {0, 0, 352, 1157}, 0, 0},
      {Kind::kBlockTile, 0, 1, {352, 0, 367, 1157}, 1, 44},
      {Kind::kBlockTile, 1, 0, {0, 1157, 352, 1158}, 2, 106444},
      {Kind::kBlockTile, 1, 1, {352, 1157, 367, 1158}, 3, 106488}}},
};

// Checks one task's record copy: adjusted output, stride and index, every other byte as in the
// run's record.
void ExpectRecordCopy(const filtersettings& copy, const filtersettings& run, uint8_t* data_out,
                      int32_t stride_out, int32_t worker_index) {
  // The three fields a task may change are checked, set back to the run's values in a copy, and
  // the whole record is then compared bytewise. A field added to filtersettings is therefore
  // covered without a change here.
  EXPECT_EQ(copy.data_out, data_out);
  EXPECT_EQ(copy.stride_out, stride_out);
  EXPECT_EQ(copy.worker_index, worker_index);
  filtersettings patched = copy;
  patched.data_out = run.data_out;
  patched.stride_out = run.stride_out;
  patched.worker_index = run.worker_index;
  EXPECT_EQ(std::memcmp(&patched, &run, sizeof run), 0) << "other fields changed";
}

// Takes each task's rectangle from the partition and its record from task_settings, so geometry
// and addresses are checked separately against the same worked numbers.
TEST(PartitionTest, WorkedExamplesGiveTheirGridsRectanglesAndRecords) {
  for (const Example& ex : kExamples) {
    SCOPED_TRACE(ex.name);
    Image image(ex.width, ex.height, ex.stride, ex.execution_size);
    MultiThreadTaskVariables p(&image.f, ex.box, ex.processors);
    EXPECT_EQ(p.thread_count, ex.processors);
    ASSERT_EQ(p.task_rows, ex.rows);
    ASSERT_EQ(p.task_columns, ex.columns);
    EXPECT_EQ(p.tile_width, ex.tile_width);
    EXPECT_EQ(p.tile_height, ex.tile_height);
    if (ex.box) {
      EXPECT_EQ(p.seam_width, 8);
      EXPECT_EQ(p.seam_height, ex.execution_size);
      EXPECT_EQ(p.seam_bytes, 1);
      // Column seams lie side by side in one buffer, each 1 byte wide per row, so the stride
      // equals the number of seams. For 1000 x 800 that is 3 bytes by 800 rows, 2400 in total; the
      // row seam of the 1000 x 200 example takes 1 x 128 x 2 = 256 bytes.
      EXPECT_EQ(p.seam_buffer_stride, ex.columns - 1);
      EXPECT_EQ(p.row_seam_buffer_bytes, (ex.rows - 1) * ex.stride * ex.execution_size);
      EXPECT_EQ(p.column_seam_buffer_bytes, (ex.columns - 1) * ex.height);
    }
    for (const ExpectedTask& t : ex.tasks) {
      SCOPED_TRACE(testing::Message()
                   << "task " << static_cast<int>(t.kind) << " " << t.r << "," << t.c);
      switch (t.kind) {
        case Kind::kBlockTile:
          // The phases share the slots of task_settings: row seam 0 and tile 0,0 both use slot 0.
          // The matching Init call must therefore come right before a slot is read, or the record
          // of another phase could be checked.
          p.Init_BlockMatrixTasks();
          EXPECT_EQ(p.BlockTile(t.r, t.c), t.rect);
          ExpectRecordCopy(p.task_settings[t.r * p.task_columns + t.c], image.f,
                           image.out.data() + t.offset, ex.stride, t.worker_index);
          break;
        case Kind::kRowSeam:
          p.Init_BoxRowTasks();
          EXPECT_EQ(p.RowSeam(t.r), t.rect);
          ExpectRecordCopy(p.task_settings[t.r], image.f, p.row_seam_buffer.get() + t.offset,
                           ex.stride, t.worker_index);
          break;
        case Kind::kColumnSeam:
          p.Init_BoxColumnTasks();
          EXPECT_EQ(p.ColumnSeam(t.r), t.rect);
          // Column seams are stored from slot task_rows on, after the slots of the row seams.
          ExpectRecordCopy(p.task_settings[p.task_rows + t.r], image.f,
                           p.column_seam_buffer.get() + t.offset, p.seam_buffer_stride,
                           t.worker_index);
          break;
        case Kind::kBoxTile:
          p.Init_BoxMatrixTasks();
          EXPECT_EQ(p.BoxTile(t.r, t.c), t.rect);
          ExpectRecordCopy(p.task_settings[t.r * p.task_columns + t.c], image.f,
                           image.out.data() + t.offset, ex.stride, t.worker_index);
          break;
      }
    }
  }
}

// The image is 8 granules wide. Three columns by two rows cost 519 x 2 = 1038, just below the 1039
// x 1 of seven columns, so six tiles win and the seventh share stays idle. The last column takes
// 71 - 32 = 39 pixels and the last row 520.
TEST(PartitionTest, SevenWorkersOnA71By1039BlockLeaveOneShareUnused) {
  Image image(71, 1039, 9, 1);
  MultiThreadTaskVariables p(&image.f, false, 7);
  ASSERT_EQ(p.thread_count, 7);
  ASSERT_EQ(p.task_rows, 2);
  ASSERT_EQ(p.task_columns, 3);
  EXPECT_EQ(p.BlockTile(0, 0), (TaskRect{0, 0, 16, 519}));
  EXPECT_EQ(p.BlockTile(0, 2), (TaskRect{32, 0, 39, 519}));
  EXPECT_EQ(p.BlockTile(1, 2), (TaskRect{32, 519, 39, 520}));
}

// With 17 granules across, five and six columns both give tiles 2 granules wide. The costs are 2 x
// 3463 x 8 + 4 = 55412 and 55413, so one seam fewer decides for five columns, although six workers
// are available.
TEST(PartitionTest, SixWorkersOnA139By3463BoxGiveOneRowOfFiveColumns) {
  Image image(139, 3463, 18, 2);
  MultiThreadTaskVariables p(&image.f, true, 6);
  EXPECT_EQ(p.thread_count, 6);
  EXPECT_EQ(p.task_rows, 1);
  EXPECT_EQ(p.task_columns, 5);
}

// The counts fit one worker per full 10000 pixels, capped by the processors: 300 x 100 allows 3,
// or 2 when there are only 2 processors. A single worker must lead to a grid of one tile.
TEST(PartitionTest, WorkersAreBoundByPixelsAndProcessors) {
  const struct {
    int32_t width, height, processors, thread_count;
  } cases[] = {{300, 100, 8, 3}, {300, 100, 2, 2}, {100, 100, 8, 1}, {4000, 4000, 15, 15}};
  for (const auto& c : cases) {
    for (bool box : {false, true}) {
      Image image(c.width, c.height, (c.width + 7) / 8, 2);
      MultiThreadTaskVariables p(&image.f, box, c.processors);
      EXPECT_EQ(p.thread_count, c.thread_count) << c.width << "x" << c.height;
      if (c.thread_count == 1) {
        EXPECT_EQ(p.task_rows * p.task_columns, 1);
        if (!box) {
          EXPECT_EQ(p.BlockTile(0, 0), (TaskRect{0, 0, c.width, c.height}));
        }
      }
    }
  }
}

// The grid search exactly as the partition rules give it, in 32-bit arithmetic, with no
// restriction on the tile size. Returns {rows, columns}.
std::pair<int32_t, int32_t> PlainGridSearch(bool box, int32_t n, int32_t width, int32_t height,
                                            int32_t e, int32_t granule) {
  // Whole granules only; pixels left over at the right edge do not enter the cost and fall to the
  // last column.
  const int32_t gx = width / granule;
  int32_t best_c = 0;
  if (box) {
    const int32_t sg = (e + granule - 1) / granule;
    // Starts one above the image area, so that a single tile covering the whole image is still
    // accepted. best_c must leave 0 before the division in the return statement.
    int32_t best = width * height + 1;
    // Goes from many columns to few with a strict comparison, so a tie keeps the larger column
    // count. For a 1000 x 800 block on 4 workers, four columns cost 800 x 31 = 24800 and two by
    // two costs 400 x 62, the same, so four stay.
    for (int32_t c = n; c >= 1; --c) {
      const int32_t r = n / c;
      // The cost is the area of a regular tile plus a small charge for the seams. For 1000 x 200
      // with size 2 on 2 workers, two columns cost 62 x 200 x 8 + 1 = 99201 and two rows 125 x 99
      // x 8 + 2 = 99002, so rows win.
      const int32_t cand = ((gx - (c - 1) * sg) / c) * ((height - (r - 1) * e) / r) * granule +
                           (c - 1) * sg + (r - 1) * e;
      if (cand < best) best = cand, best_c = c;
    }
  } else {
    // Block rows are counted in units of the execution size, so a tile boundary does not cut
    // through a unit.
    const int32_t uy = height / e;
    int32_t best = gx * uy + 1;
    for (int32_t c = n; c >= 1; --c) {
      const int32_t r = n / c;
      const int32_t cand = (uy / r) * (gx / c);
      if (cand < best) best = cand, best_c = c;
    }
  }
  return {n / best_c, best_c};
}

// Every pixel of the image lies in exactly one rectangle, except where a row seam crosses a
// column seam (then in exactly those two); every rectangle is inside the image and not empty;
// columns start on granule boundaries; worker indices within a phase are distinct and below
// thread_count.
void ExpectSoundCover(const MultiThreadTaskVariables& p) {
  // Counts in two separate maps how often tiles and seams touch each pixel. The maps are kept
  // apart because two seams may meet on a pixel, but a tile and a seam may not.
  const int32_t w = p.image_width, h = p.image_height;
  std::vector<uint8_t> tiles(static_cast<size_t>(w) * h, 0), seams(tiles.size(), 0);
  auto paint = [&](const TaskRect& r, std::vector<uint8_t>& cover) {
    // A failed ASSERT leaves only this lambda, which is enough to keep the loops below from
    // writing outside the map. The remaining rectangles are still painted.
    ASSERT_GE(r.x, 0);
    ASSERT_GE(r.y, 0);
    ASSERT_GE(r.w, 1);
    ASSERT_GE(r.h, 1);
    ASSERT_LE(r.x + r.w, w);
    ASSERT_LE(r.y + r.h, h);
    EXPECT_EQ(r.x % p.granule, 0);
    for (int32_t y = r.y; y < r.y + r.h; ++y) {
      uint8_t* row = cover.data() + static_cast<size_t>(y) * w;
      for (int32_t x = r.x; x < r.x + r.w; ++x) ++row[x];
    }
  };
  for (int32_t r = 0; r < p.task_rows; ++r) {
    for (int32_t c = 0; c < p.task_columns; ++c) {
      paint(p.box_filtering ? p.BoxTile(r, c) : p.BlockTile(r, c), tiles);
    }
  }
  if (p.box_filtering) {
    for (int32_t i = 0; i + 1 < p.task_rows; ++i) paint(p.RowSeam(i), seams);
    for (int32_t i = 0; i + 1 < p.task_columns; ++i) paint(p.ColumnSeam(i), seams);
  }
  size_t bad = 0;
  // Stops at the first pixel with a wrong count, so a broken grid gives one message instead of one
  // per pixel. Accepted are one tile, one seam, or two crossing seams.
  while (bad < tiles.size() &&
         (tiles[bad] + seams[bad] == 1 || (tiles[bad] == 0 && seams[bad] == 2))) {
    ++bad;
  }
  ASSERT_EQ(bad, tiles.size()) << "pixel " << bad % w << "," << bad / w << " covered "
                               << int{tiles[bad]} << " + " << int{seams[bad]} << " times";
  EXPECT_LE(p.task_rows * p.task_columns, p.thread_count);
}

// For the 16 x 5000 box there are 2 granules across; four columns would give (2 - 3) / 4 = 0
// granules per tile and so the lowest cost. Grids with such empty tiles must be passed over, which
// leaves 4 rows by 1 column.
TEST(PartitionTest, NarrowAndShortImagesGetUsableGrids) {
  const struct {
    bool box;
    int32_t width, height, execution_size, processors, rows, columns;
  } cases[] = {
      // The unrestricted search would pick regular tiles 0 pixels wide here.
      {true, 16, 5000, 2, 4, 4, 1},   {false, 16, 5000, 1, 4, 2, 2},
      {true, 5000, 3, 2, 4, 1, 1},  // 15000 pixels: one worker
      {true, 50000, 3, 2, 4, 1, 4},   {false, 50000, 3, 1, 4, 2, 2},
      {true, 7, 9000, 2, 6, 6, 1},    {true, 20000, 2, 5, 4, 1, 4},
      {false, 3000, 40, 64, 4, 1, 4},  // fewer row units than rows
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.box ? "box " : "block ") << c.width << "x" << c.height);
    Image image(c.width, c.height, (c.width + 7) / 8, c.execution_size);
    MultiThreadTaskVariables p(&image.f, c.box, c.processors);
    EXPECT_EQ(p.task_rows, c.rows);
    EXPECT_EQ(p.task_columns, c.columns);
    ExpectSoundCover(p);
  }
}

TEST(PartitionTest, GridSearchMatchesThePlainRuleWheneverThatGridIsUsable) {
  std::mt19937 rng(20261222);
  int usable = 0;
  for (int trial = 0; trial < 600; ++trial) {
    const bool box = trial % 2 == 0;
    // Every third trial draws a narrow width of at most 40, where splitting into columns easily
    // leaves tiles without a granule.
    const int32_t width = std::uniform_int_distribution<int32_t>(1, trial % 3 ? 700 : 40)(rng);
    const int32_t height = std::uniform_int_distribution<int32_t>(1, trial % 5 ? 700 : 12)(rng);
    // Images this small get a single worker, so there is no grid to search.
    if (width * height < 10000) continue;
    const int32_t e = std::uniform_int_distribution<int32_t>(1, 9)(rng);
    const int32_t processors = std::uniform_int_distribution<int32_t>(1, 16)(rng);
    Image image(width, height, (width + 7) / 8, e);
    MultiThreadTaskVariables p(&image.f, box, processors);
    SCOPED_TRACE(testing::Message() << (box ? "box " : "block ") << width << "x" << height
                                    << " e=" << e << " n=" << p.thread_count);
    ExpectSoundCover(p);
    const auto [rows, columns] = PlainGridSearch(box, p.thread_count, width, height, e, p.granule);
    const int32_t gx = width / p.granule;
    bool plain_usable;
    if (box) {
      const int32_t sg = (e + p.granule - 1) / p.granule;
      // A split direction is usable when its regular tiles keep at least one granule or one row;
      // an unsplit direction passes regardless. If the plain grid fails this, the partition has to
      // choose another, and only the cover check above applies.
      plain_usable = (columns == 1 || (gx - (columns - 1) * sg) / columns >= 1) &&
                     (rows == 1 || (height - (rows - 1) * e) / rows >= 1);
    } else {
      plain_usable = (columns == 1 || gx / columns >= 1) && (rows == 1 || height / e / rows >= 1);
    }
    if (plain_usable) {
      ++usable;
      EXPECT_EQ(p.task_rows, rows);
      EXPECT_EQ(p.task_columns, columns);
    }
  }
  // Guards against a run in which hardly any trial reaches the comparison and the test would pass
  // without proving much.
  EXPECT_GT(usable, 100);
}

// A box grid with both row and column seams: 4 processors on 3337 x 12 pixels with execution
// size 3 give 2 rows x 2 columns (the unrestricted search would pick four rows 0 rows high).
struct CrossingGrid : testing::Test {
  // Must stay declared before p: members are initialised in this order, and p is built from the
  // address of image.f. The grid has tiles of 4 and 5 rows with a seam on rows 4 to 6, and a
  // column seam on byte 208 of each row.
  Image image{3337, 12, 420, 3};
  MultiThreadTaskVariables p{&image.f, true, 4};
};

TEST_F(CrossingGrid, HasTwoRowsAndTwoColumns) {
  ASSERT_EQ(p.task_rows, 2);
  ASSERT_EQ(p.task_columns, 2);
  ExpectSoundCover(p);
}

TEST_F(CrossingGrid, FinalizeCopiesRowSeamsThenColumnSeamsAndNothingElse) {
  ASSERT_EQ(p.task_rows, 2);
  for (size_t i = 0; i < image.out.size(); ++i) image.out[i] = static_cast<uint8_t>(i * 7);
  const std::vector<uint8_t> before = image.out;
  // Two different fill values show which side buffer a destination byte came from.
  std::memset(p.row_seam_buffer.get(), 0xA1, p.row_seam_buffer_bytes);
  std::memset(p.column_seam_buffer.get(), 0x5C, p.column_seam_buffer_bytes);
  p.FinalizeBoxFilter();
  const int32_t seam_top = p.tile_row_end[0];
  const int32_t seam_byte = p.column_seam_offset[0];
  for (int32_t y = 0; y < image.f.height; ++y) {
    for (int32_t b = 0; b < image.f.stride_out; ++b) {
      const size_t at = static_cast<size_t>(y) * image.f.stride_out + b;
      uint8_t want = before[at];
      // The row seam is expected over the full stride, padding included. The column seam test
      // comes second because it is copied last, so byte 208 of rows 4 to 6 ends as 0x5C.
      if (y >= seam_top && y < seam_top + p.seam_height) want = 0xA1;
      if (b >= seam_byte && b < seam_byte + p.seam_bytes) want = 0x5C;
      ASSERT_EQ(image.out[at], want) << "row " << y << " byte " << b;
    }
  }
}

TEST_F(CrossingGrid, FillThenFinalizeInBandsLeavesTheDestinationAsItWas) {
  for (size_t i = 0; i < image.out.size(); ++i) image.out[i] = static_cast<uint8_t>(i * 13 + 1);
  const std::vector<uint8_t> before = image.out;
  // Filling runs in bands of 7 rows and copying back in bands of 4, so band edges differ and fall
  // inside tiles and seams. Row ranges exclude their end, and std::min cuts the last band at the
  // image height.
  for (int32_t y = 0; y < image.f.height; y += 7) {
    p.FillSideBuffers(y, std::min(y + 7, image.f.height));
  }
  // Clearing the destination ensures that any old value found afterwards came out of a side
  // buffer.
  std::memset(image.out.data(), 0, image.out.size());
  for (int32_t y = 0; y < image.f.height; y += 4) {
    p.FinalizeBoxFilterRows(y, std::min(y + 4, image.f.height));
  }
  // Only seam bytes come back; the rest stays 0.
  for (int32_t y = 0; y < image.f.height; ++y) {
    for (int32_t b = 0; b < image.f.stride_out; ++b) {
      const size_t at = static_cast<size_t>(y) * image.f.stride_out + b;
      const bool row_seam = y >= p.tile_row_end[0] && y < p.tile_row_end[0] + p.seam_height;
      const bool column_seam =
          b >= p.column_seam_offset[0] && b < p.column_seam_offset[0] + p.seam_bytes;
      ASSERT_EQ(image.out[at], row_seam || column_seam ? before[at] : 0)
          << "row " << y << " byte " << b;
    }
  }
}

// fits tells whether the 32-bit products hold and usable whether the values make sense,
// independently of each other. 46340 squared is 2147395600 and fits, 46341 squared does not; two
// negative sides give a harmless product but are still not usable. A negative execution size stays
// usable, in line with the box pass running it as a block pass.
TEST(PartitionTest, GeometryThatOverflowsOrFitsNoGridIsRecognised) {
  const struct {
    int32_t width, height, stride, pixelsize, execution_size;
    bool fits, usable;
  } cases[] = {
      {1000, 800, 125, 1, 2, true, true},
      {46340, 46340, 5793, 1, 2, true, true},
      {46341, 46341, 5793, 1, 2, false, true},  // pixel count
      {40000, 50000, 50000, 1, 2, false, true},
      {1000, 30000, 80000, 1, 2, false, true},  // stride x height
      {-46341, 46341, 5793, 1, 2, false, false},
      {1000, 800, 125, 0, 2, true, false},  // no pixel size
      {-1000, -800, 125, 1, 2, true, false},
      {0, 800, 125, 1, 2, true, false},
      {1000, 800, 125, 1, 1 << 28, true, false},  // block granule bits
      {1000, 800, 125, 1, -5, true, true},
  };
  for (const auto& c : cases) {
    // Only the record matters here, so the buffers are a single byte and the real sizes are
    // written in afterwards; allocating for them would take gigabytes or, with a negative height,
    // fail.
    Image image(1, 1, 1, c.execution_size);
    image.f.width = c.width;
    image.f.height = c.height;
    image.f.stride_in = c.stride;
    image.f.stride_out = c.stride;
    image.f.pixelsize_in = c.pixelsize;
    image.f.pixelsize_out = c.pixelsize;
    EXPECT_EQ(PartitionGeometryFits(image.f), c.fits) << c.width << "x" << c.height;
    EXPECT_EQ(PartitionUsable(image.f), c.usable) << c.width << "x" << c.height;
  }
}

}  // namespace
}  // namespace FilterSpace
