// Tests of ExecuteFilterBlock and ExecuteFilterBox: which calls a pass makes (a recording
// kernel), what reaches the destination (a painting kernel), and threaded passes of FilterCore
// against the single whole-image call, also cancelled ones.
#include "modules/core/engine/execute.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "modules/core/engine/partition.h"
#include "modules/morphology/kernels/filter_core.h"

namespace FilterSpace {
namespace {

// A 1-bit run record over an input and an output of its own.
struct PassRecord {
  // The pointers in f refer to this object's own vectors and kill flag, so a copied PassRecord
  // still points into its source until they are set again, as SingleCall does. They are taken
  // after the assign calls that allocate the storage; giving a vector another size later may leave
  // them dangling.
  PassRecord(int32_t width, int32_t height, int32_t stride, int32_t execution_size) {
    f.width = width;
    f.height = height;
    f.stride_in = stride;
    f.stride_out = stride;
    f.pixelsize_in = 1;
    f.pixelsize_out = 1;
    f.channels_in = 1;
    f.channels_out = 1;
    f.ncore_enabled = 1;
    f.execution_size = execution_size;
    f.iterations_limit = -1;
    f.kill_signal = &kill;
    const size_t bytes = static_cast<size_t>(stride) * height;
    in.assign(bytes, 0);
    out.assign(bytes, 0);
    // One zeroed slot per possible worker index; the tests here use at most 15 processors, so 64
    // leaves ample room.
    counts.assign(64, 0);
    f.data_in = in.data();
    f.data_out = out.data();
    f.changed_counts = counts.data();
  }
  filtersettings f;
  int32_t kill = 0;
  std::vector<uint8_t> in, out;
  std::vector<int32_t> counts;
};

// ---- Recording kernel --------------------------------------------------------------------

struct Call {
  TaskRect rect;
  // Copied during the call, so the checks after the pass do not depend on the engine's task record
  // still existing; record keeps just the address, for comparison.
  filtersettings f;
  const filtersettings* record;
  Updater* updater;
  std::thread::id thread;
  int64_t start, end;
};

// Global because a kernel is a plain function with no argument for test context. Workers append to
// calls under the mutex, and the tests read it without the lock once the pass has returned.
struct Recorder {
  std::mutex mutex;
  std::vector<Call> calls;
  std::atomic<int64_t> tick{0};
  bool result = true;
  int32_t throw_for_worker = -1;
} recorder;

// Stores the call before it may throw, so a failing task still counts among the recorded ones. The
// throw needs a non-null updater, which limits it to calls handed to workers.
bool RecordingKernel(filtersettings* f, int32_t sx, int32_t sy, int32_t sw, int32_t sh,
                     Updater* updater) {
  // One atomic counter stamps the start and end of calls on every thread, giving a common order
  // without a clock. Only the order of ticks matters, so SetUp leaves the counter running.
  const int64_t start = recorder.tick.fetch_add(1);
  Call call{{sx, sy, sw, sh}, *f, f, updater, std::this_thread::get_id(), start, 0};
  // Taken before the lock, so waiting for the mutex does not stretch the recorded interval.
  call.end = recorder.tick.fetch_add(1);
  {
    std::lock_guard<std::mutex> lock(recorder.mutex);
    recorder.calls.push_back(call);
  }
  if (updater != nullptr && f->worker_index == recorder.throw_for_worker) {
    throw std::runtime_error("kernel failure");
  }
  return recorder.result;
}

class RecordingTest : public testing::Test {
 protected:
  // Tests that loop over cases also call this by hand at the start of an iteration, since
  // otherwise the calls of earlier cases would be counted again.
  void SetUp() override {
    recorder.calls.clear();
    recorder.result = true;
    recorder.throw_for_worker = -1;
  }
  // The recorded call with this rectangle; fails when there is not exactly one.
  const Call* Find(const TaskRect& r) {
    // The result points into recorder.calls and is valid until that vector changes. A count other
    // than one is a non-fatal failure and gives nullptr, so callers must test the pointer before
    // using it.
    const Call* found = nullptr;
    int n = 0;
    for (const Call& c : recorder.calls) {
      if (c.rect == r) found = &c, ++n;
    }
    EXPECT_EQ(n, 1) << "rectangle " << r.x << "," << r.y << "," << r.w << "," << r.h;
    return n == 1 ? found : nullptr;
  }
};

// Covers the reasons for staying on one thread: 99 x 101 is 9999 pixels, too few to split; 150 x
// 100 plans one worker; ncore_enabled is 0 or negative; or the pixel size is 0. Both kernel
// results are tried because a single call's result becomes the result of the pass.
TEST_F(RecordingTest, SmallImagesAndUnthreadedRunsAreOneCallOnTheCallingThread) {
  const struct {
    int32_t width, height, ncore, processors, pixelsize;
  } cases[] = {{99, 101, 1, 8, 1},
               {150, 100, 1, 8, 1},
               {1000, 800, 0, 4, 1},
               {1000, 800, -1, 4, 1},
               {1000, 800, 1, 4, 0}};
  for (const auto& c : cases) {
    for (bool box : {false, true}) {
      if (!box && c.width == 150) continue;  // one planned worker: only the box pass calls once
      for (bool result : {true, false}) {
        SetUp();
        recorder.result = result;
        PassRecord run(c.width, c.height, (c.width + 7) / 8, 2);
        run.f.ncore_enabled = c.ncore;
        run.f.pixelsize_in = run.f.pixelsize_out = c.pixelsize;
        WorkerPool pool(c.processors);
        const bool got = box ? ExecuteFilterBox(&run.f, RecordingKernel, &pool)
                             : ExecuteFilterBlock(&run.f, RecordingKernel, &pool);
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << (box ? " box" : " block"));
        EXPECT_EQ(got, result);
        ASSERT_EQ(recorder.calls.size(), 1u);
        const Call& call = recorder.calls[0];
        EXPECT_EQ(call.rect, (TaskRect{0, 0, c.width, c.height}));
        // A single call gets the caller's own record and no updater, whereas threaded calls get a
        // copy of the record and a shared updater.
        EXPECT_EQ(call.record, &run.f);
        EXPECT_EQ(call.updater, nullptr);
        EXPECT_EQ(call.thread, std::this_thread::get_id());
        EXPECT_EQ(pool.started(), 0) << "no thread for a single call";
      }
    }
  }
}

struct BoxCase {
  int32_t width, height, stride, execution_size, processors;
  int32_t rows, columns;  // the grid the pass must use
};

// The rectangles expected come from a second partition built with the same inputs as the pass. Its
// side buffers are separate allocations, so a seam's data_out can only be checked for lying
// outside the destination, while a tile's address can be compared exactly.
TEST_F(RecordingTest, BoxPassRunsRowSeamsThenColumnSeamsThenTiles) {
  const BoxCase cases[] = {
      {1000, 800, 128, 2, 4, 1, 4},  // no row seam phase
      {1000, 200, 128, 2, 2, 2, 1},  // no column seam phase
      {3337, 12, 420, 3, 4, 2, 2},   // crossing seams
      {16, 5000, 2, 2, 4, 4, 1},     // narrow
      {139, 3463, 18, 2, 6, 1, 5},
  };
  for (const BoxCase& c : cases) {
    SetUp();
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " on " << c.processors);
    recorder.result = false;  // dropped by a threaded pass
    PassRecord run(c.width, c.height, c.stride, c.execution_size);
    WorkerPool pool(c.processors);
    ASSERT_TRUE(ExecuteFilterBox(&run.f, RecordingKernel, &pool));
    MultiThreadTaskVariables p(&run.f, true, c.processors);
    ASSERT_EQ(p.task_rows, c.rows);
    ASSERT_EQ(p.task_columns, c.columns);
    const size_t tasks = static_cast<size_t>(c.rows) * c.columns;
    // One call per tile plus one per seam between neighbouring rows or columns: a 1 x 4 grid gives
    // 4 + 0 + 3 = 7 calls, the crossing 2 x 2 grid 4 + 1 + 1 = 6.
    ASSERT_EQ(recorder.calls.size(), tasks + (c.rows - 1) + (c.columns - 1));

    // phase 0: row seams, 1: column seams, 2: tiles; each call's start and end ticks.
    int64_t first_start[3] = {INT64_MAX, INT64_MAX, INT64_MAX}, last_end[3] = {-1, -1, -1};
    // Checks one expected call and widens the tick range of its phase. A null data_out stands for
    // a seam, whose output must go to a side buffer. If Find fails, the phase range is left
    // untouched.
    auto check = [&](const TaskRect& r, int phase, int32_t worker, int32_t stride_out,
                     const uint8_t* data_out) {
      const Call* call = Find(r);
      if (call == nullptr) return;
      EXPECT_EQ(call->f.worker_index, worker);
      EXPECT_EQ(call->f.stride_out, stride_out);
      EXPECT_LT(call->f.worker_index, p.thread_count);
      if (data_out != nullptr) {
        EXPECT_EQ(call->f.data_out, data_out);
      } else {  // a side buffer, never the destination
        EXPECT_TRUE(call->f.data_out < run.out.data() ||
                    call->f.data_out >= run.out.data() + run.out.size());
      }
      EXPECT_EQ(call->f.data_in, run.f.data_in);
      EXPECT_EQ(call->f.changed_counts, run.f.changed_counts);
      EXPECT_NE(call->record, &run.f);
      EXPECT_NE(call->updater, nullptr);
      // One updater serves the whole pass, so each call is compared with the first one recorded.
      EXPECT_EQ(call->updater, recorder.calls[0].updater);
      EXPECT_NE(call->thread, std::this_thread::get_id());
      first_start[phase] = std::min(first_start[phase], call->start);
      last_end[phase] = std::max(last_end[phase], call->end);
    };
    // Row seams keep the destination's stride in their side buffer; column seams, checked next,
    // use the narrower seam_buffer_stride. Worker indices start again at 0 in each phase.
    for (int32_t i = 0; i + 1 < c.rows; ++i) check(p.RowSeam(i), 0, i, c.stride, nullptr);
    for (int32_t i = 0; i + 1 < c.columns; ++i) {
      check(p.ColumnSeam(i), 1, i, p.seam_buffer_stride, nullptr);
    }
    for (int32_t r = 0; r < c.rows; ++r) {
      for (int32_t col = 0; col < c.columns; ++col) {
        check(p.BoxTile(r, col), 2, r * c.columns + col, c.stride,
              run.out.data() + p.tile_row_offset[r] + p.tile_column_offset[col]);
      }
    }
    // Phases must not overlap: the last end of an earlier one comes before the first start of a
    // later one. A phase without calls keeps its initial ticks and is skipped, so in a 1 x 4 grid
    // only column seams and tiles are compared.
    for (int a = 0; a < 3; ++a) {
      for (int b = a + 1; b < 3; ++b) {
        if (last_end[a] >= 0 && first_start[b] != INT64_MAX) {
          EXPECT_LT(last_end[a], first_start[b]) << "phase " << a << " overlaps phase " << b;
        }
      }
    }
  }
}

// Block tiles write straight into the destination, with no seams or side buffers. In the 71 x 1039
// case seven workers are planned but the 2 x 3 grid has six tiles, so the call count follows the
// grid and not the worker count.
TEST_F(RecordingTest, BlockPassHandsEveryTileToAWorker) {
  const struct {
    int32_t width, height, stride, processors, rows, columns;
  } cases[] = {{719, 2315, 92, 4, 2, 2}, {71, 1039, 9, 7, 2, 3}, {1000, 800, 125, 4, 1, 4}};
  for (const auto& c : cases) {
    SetUp();
    recorder.result = false;
    PassRecord run(c.width, c.height, c.stride, 1);
    WorkerPool pool(c.processors);
    ASSERT_TRUE(ExecuteFilterBlock(&run.f, RecordingKernel, &pool));
    MultiThreadTaskVariables p(&run.f, false, c.processors);
    ASSERT_EQ(p.task_rows, c.rows);
    ASSERT_EQ(p.task_columns, c.columns);
    ASSERT_EQ(recorder.calls.size(), static_cast<size_t>(c.rows * c.columns));
    // Needed before task_settings is read below. The partition was built from the same run.f as
    // the pass, so its output addresses can be compared directly with the recorded ones.
    p.Init_BlockMatrixTasks();
    for (int32_t r = 0; r < c.rows; ++r) {
      for (int32_t col = 0; col < c.columns; ++col) {
        const Call* call = Find(p.BlockTile(r, col));
        ASSERT_NE(call, nullptr);
        const filtersettings& want = p.task_settings[r * c.columns + col];
        EXPECT_EQ(call->f.data_out, want.data_out);
        EXPECT_EQ(call->f.worker_index, want.worker_index);
        EXPECT_NE(call->updater, nullptr);
        EXPECT_NE(call->thread, std::this_thread::get_id());
      }
    }
  }
}

// With an execution size below 1 the box pass runs as a block pass with size 1. The kernel must
// see 1 in its record while the caller's record ends up with the original value.
TEST_F(RecordingTest, ExecutionSizeBelowOneRunsABlockPassAndPutsTheValueBack) {
  for (int32_t e : {0, -3}) {
    SetUp();
    PassRecord run(1000, 800, 125, e);
    WorkerPool pool(4);
    ASSERT_TRUE(ExecuteFilterBox(&run.f, RecordingKernel, &pool));
    EXPECT_EQ(run.f.execution_size, e);
    ASSERT_EQ(recorder.calls.size(), 4u);  // the 1 x 4 block grid, no seams
    for (int32_t c = 0; c < 4; ++c) {
      // 1000 pixels are 125 granules of 8, and 125 / 4 = 31 granules make 248 pixels per tile. The
      // last tile starts at 744 and takes the remaining 256.
      const Call* call = Find(TaskRect{248 * c, 0, c == 3 ? 256 : 248, 800});
      ASSERT_NE(call, nullptr);
      EXPECT_EQ(call->f.execution_size, 1);
    }
  }
}

// 46341 x 46341 is 2147488281 pixels, above the 32-bit limit of 2147483647; in the third case
// 80000 x 30000 bytes exceed it although the pixel count fits. The refusal also applies with
// ncore_enabled at 0 and comes before any thread starts, so the record needs no buffers.
TEST_F(RecordingTest, GeometryThatOverflowsIsRefusedWithoutACall) {
  const struct {
    int32_t width, height, stride, ncore;
  } cases[] = {{46341, 46341, 5793, 1}, {46341, 46341, 5793, 0}, {1000, 30000, 80000, 1}};
  for (const auto& c : cases) {
    filtersettings f;
    f.width = c.width;
    f.height = c.height;
    f.stride_in = c.stride;
    f.stride_out = c.stride;
    f.pixelsize_in = 1;
    f.pixelsize_out = 1;
    f.ncore_enabled = c.ncore;
    WorkerPool pool(4);
    EXPECT_FALSE(ExecuteFilterBox(&f, RecordingKernel, &pool));
    EXPECT_FALSE(ExecuteFilterBlock(&f, RecordingKernel, &pool));
    EXPECT_TRUE(recorder.calls.empty());
    EXPECT_EQ(pool.started(), 0);
  }
  EXPECT_FALSE(ExecuteFilterBox(nullptr, RecordingKernel));
}

// The 1 x 4 grid gives worker index 1 to a column seam and to a tile, so two calls throw. The
// count of 7 shows that the tiles still run after a seam has failed.
TEST_F(RecordingTest, KernelLeftByAnExceptionFailsThePassAfterEveryTaskRan) {
  recorder.throw_for_worker = 1;
  PassRecord run(1000, 800, 128, 2);
  WorkerPool pool(4);
  EXPECT_FALSE(ExecuteFilterBox(&run.f, RecordingKernel, &pool));
  EXPECT_EQ(recorder.calls.size(), 7u);
  recorder.throw_for_worker = -1;
  EXPECT_TRUE(ExecuteFilterBox(&run.f, RecordingKernel, &pool)) << "the pool is still usable";
}

// ---- Painting kernel: what reaches the destination ----------------------------------------

int Paint(int32_t x, int32_t y) {
  // The value depends on the absolute position, so a rectangle written at a wrong offset shows up
  // as wrong bits. Unsigned factors keep the sum free of signed overflow. Paint(0, 0) is 0 % 5 <
  // 2, so 1; Paint(1, 0) is (7 + 0 + 1) % 5 = 3, so 0.
  return static_cast<int>((x * 7u + y * 13u + (x ^ y)) % 5 < 2);
}

// Writes Paint(x, y) into every pixel of its rectangle, rectangle-relative, through read-modify-
// write of single bits; with paint_rows > 0 it stops after that many rows, like a cancelled call.
std::atomic<int32_t> paint_rows{0};

// sx and sy choose the pattern only; the output address comes from the record's data_out, which
// must already point at the rectangle's first byte.
bool PaintingKernel(filtersettings* f, int32_t sx, int32_t sy, int32_t sw, int32_t sh, Updater*) {
  const int32_t rows = paint_rows.load() > 0 ? std::min(sh, paint_rows.load()) : sh;
  for (int32_t y = 0; y < rows; ++y) {
    uint8_t* row = f->data_out + static_cast<ptrdiff_t>(y) * f->stride_out;
    for (int32_t x = 0; x < sw; ++x) {
      // The leftmost pixel is the highest bit: x = 9 is bit 0x40 of byte 1. This holds only for
      // rectangles that start on a byte boundary.
      const auto bit = static_cast<uint8_t>(0x80u >> (x % 8));
      // Rewrites the whole byte to change one bit, so padding bits survive, but two workers
      // sharing a byte could lose each other's pixels.
      row[x / 8] =
          static_cast<uint8_t>(Paint(sx + x, sy + y) ? row[x / 8] | bit : row[x / 8] & ~bit);
    }
  }
  return true;
}

struct Geometry {
  int32_t width, height, stride, execution_size, processors;
};

// Most strides exceed the bytes needed for the width, leaving padding to check: 1000 pixels in 128
// bytes leave 24 spare bits per row.
const Geometry kPaintGeometries[] = {
    {1000, 800, 128, 2, 4}, {1000, 200, 130, 2, 2}, {3337, 12, 420, 3, 4}, {16, 5000, 3, 2, 4},
    {50000, 3, 6251, 2, 4}, {5000, 3, 626, 2, 4},   {139, 3463, 18, 2, 6}, {997, 311, 127, 5, 15},
    {321, 777, 41, 1, 7},   {2049, 67, 260, 9, 8},  {7, 9000, 2, 2, 6},
};

TEST(PaintTest, EveryImagePixelIsPaintedAndNothingElseChanges) {
  std::mt19937 rng(7);
  for (const Geometry& g : kPaintGeometries) {
    for (bool box : {true, false}) {
      SCOPED_TRACE(testing::Message() << g.width << "x" << g.height << (box ? " box" : " block")
                                      << " on " << g.processors);
      PassRecord run(g.width, g.height, g.stride, box ? g.execution_size : 1);
      // Random contents make a lost or overwritten padding bit visible, which a zeroed destination
      // could hide.
      for (uint8_t& b : run.out) b = static_cast<uint8_t>(rng());
      const std::vector<uint8_t> before = run.out;
      WorkerPool pool(g.processors);
      paint_rows = 0;
      ASSERT_TRUE(box ? ExecuteFilterBox(&run.f, PaintingKernel, &pool)
                      : ExecuteFilterBlock(&run.f, PaintingKernel, &pool));
      for (int32_t y = 0; y < g.height; ++y) {
        // Runs to the end of the stride rather than the width, so padding is compared with its
        // earlier contents and image pixels with the pattern.
        for (int32_t x = 0; x < 8 * g.stride; ++x) {
          const size_t at = static_cast<size_t>(y) * g.stride + x / 8;
          const int bit = (run.out[at] >> (7 - x % 8)) & 1;
          const int want = x < g.width ? Paint(x, y) : (before[at] >> (7 - x % 8)) & 1;
          ASSERT_EQ(bit, want) << "pixel " << x << "," << y;
        }
      }
    }
  }
}

// With each call stopping after one row, most of every side buffer is left unwritten by the
// kernel. Copying the seams back is harmless only if the buffers held the destination's contents
// beforehand.
TEST(PaintTest, CutShortCallsLeaveEveryUnreachedBitAsItWas) {
  std::mt19937 rng(11);
  for (const Geometry& g : kPaintGeometries) {
    SCOPED_TRACE(testing::Message() << g.width << "x" << g.height << " on " << g.processors);
    PassRecord run(g.width, g.height, g.stride, g.execution_size);
    for (uint8_t& b : run.out) b = static_cast<uint8_t>(rng());
    const std::vector<uint8_t> before = run.out;
    WorkerPool pool(g.processors);
    paint_rows = 1;
    ASSERT_TRUE(ExecuteFilterBox(&run.f, PaintingKernel, &pool));
    paint_rows = 0;
    for (int32_t y = 0; y < g.height; ++y) {
      for (int32_t x = 0; x < 8 * g.stride; ++x) {
        const size_t at = static_cast<size_t>(y) * g.stride + x / 8;
        const int bit = (run.out[at] >> (7 - x % 8)) & 1;
        const int old = (before[at] >> (7 - x % 8)) & 1;
        // Below row 0 a bit may be old or painted, depending on whether a rectangle starts in that
        // row; a third value would be leftover side-buffer data.
        if (x >= g.width || y > 0) {
          // Row 0 is every tile's and column seam's first row; below it only row seams reach.
          if (bit != old) {
            ASSERT_EQ(bit, Paint(x, y)) << "pixel " << x << "," << y;
          }
        } else {
          ASSERT_EQ(bit, Paint(x, y)) << "pixel " << x << ",0";
        }
        if (x >= g.width) {
          ASSERT_EQ(bit, old) << "padding " << x << "," << y;
        }
      }
    }
  }
}

TEST(PaintTest, OnePoolServesManyPassesAndStartsOnlyTheWorkersItNeeds) {
  WorkerPool pool(15);
  PassRecord run(1000, 800, 128, 2);
  for (int pass = 0; pass < 40; ++pass) {
    // Without a fresh fill the pattern of the previous pass would still be there, and a pass that
    // wrote nothing would go unnoticed.
    std::fill(run.out.begin(), run.out.end(), static_cast<uint8_t>(pass));
    ASSERT_TRUE(pass % 2 ? ExecuteFilterBox(&run.f, PaintingKernel, &pool)
                         : ExecuteFilterBlock(&run.f, PaintingKernel, &pool));
    for (int32_t y = 0; y < 800; y += 37) {
      for (int32_t x = 0; x < 1000; x += 3) {
        ASSERT_EQ((run.out[y * 128 + x / 8] >> (7 - x % 8)) & 1, Paint(x, y)) << pass;
      }
    }
  }
  EXPECT_LE(pool.started(), 15);
  EXPECT_GE(pool.started(), 2);
}

// ---- FilterCore: threaded passes against the single whole-image call ----------------------

struct CoreCase {
  // extra_stride is added to the (width + 7) / 8 bytes a row needs.
  int32_t width, height, extra_stride, processors;
};

const CoreCase kCoreCases[] = {
    {100, 100, 0, 2},  {101, 99, 1, 4},    {333, 217, 3, 7},  {16, 5000, 0, 4},   {9, 3000, 1, 4},
    {5000, 3, 0, 4},   {30000, 3, 2, 4},   {1000, 800, 0, 4}, {1000, 200, 0, 2},  {3337, 12, 1, 4},
    {1023, 500, 5, 8}, {2047, 700, 0, 15}, {139, 3463, 0, 6}, {64, 20000, 0, 15},
};

// A random image with black objects of a given density (set = white background).
void RandomImage(std::mt19937& rng, std::vector<uint8_t>& bytes, int density) {
  // density is the percentage of black pixels: a draw from 0 to 99 gives a set bit when it is at
  // least density. Padding bits are random too.
  std::uniform_int_distribution<int> d(0, 99);
  for (uint8_t& b : bytes) {
    uint8_t v = 0;
    for (int bit = 0; bit < 8; ++bit) v = static_cast<uint8_t>(v << 1 | (d(rng) >= density));
    b = v;
  }
}

// The single whole-image call on a copy of the run, as the engine makes it for small images.
std::vector<uint8_t> SingleCall(const PassRecord& run, int32_t* changed) {
  // The vectors are copied, but the pointers in f still lead to the original run, so without the
  // assignments below the call would write into the run's output.
  PassRecord single = run;
  single.f.data_in = single.in.data();
  single.f.data_out = single.out.data();
  single.f.changed_counts = single.counts.data();
  single.f.kill_signal = &single.kill;
  // Worker index 0 makes slot 0 the one that holds the count handed back through changed.
  single.f.worker_index = 0;
  single.kill = 0;
  EXPECT_TRUE(FilterCore(&single.f, 0, 0, run.f.width, run.f.height, nullptr));
  *changed = single.counts[0];
  return single.out;
}

int32_t SumCounts(const PassRecord& run) {
  int32_t sum = 0;
  for (int32_t c : run.counts) sum += c;
  return sum;
}

TEST(FilterCorePassTest, ThreadedPassIsBitIdenticalToTheSingleCall) {
  std::mt19937 rng(2026);
  for (const CoreCase& c : kCoreCases) {
    for (int32_t e : {2, 1, 3}) {
      for (bool erosion : {true, false}) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " e=" << e << " on "
                                        << c.processors << (erosion ? " erosion" : " dilation"));
        PassRecord run(c.width, c.height, (c.width + 7) / 8 + c.extra_stride, e);
        run.f.iterations_limit = erosion ? -2 : 2;
        RandomImage(rng, run.in, erosion ? 15 : 85);
        // Done before SingleCall, which copies out as well: both results then start from the same
        // bytes, and the whole vectors can be compared, padding included.
        run.out = run.in;
        int32_t single_changed = 0;
        const std::vector<uint8_t> want = SingleCall(run, &single_changed);
        WorkerPool pool(c.processors);
        ASSERT_TRUE(ExecuteFilterBox(&run.f, FilterCore, &pool));
        ASSERT_EQ(run.out, want);
        // Seams and tiles cover the image once, except where seams cross (counted twice).
        EXPECT_GE(SumCounts(run), single_changed);
        // Block tiles do not overlap, so here the counts must match exactly, unlike in a box pass
        // with crossing seams.
        if (e == 1) {
          std::fill(run.counts.begin(), run.counts.end(), 0);
          run.out = run.in;
          ASSERT_TRUE(ExecuteFilterBlock(&run.f, FilterCore, &pool));
          ASSERT_EQ(run.out, want) << "block";
          EXPECT_EQ(SumCounts(run), single_changed) << "block";
        }
      }
    }
  }
}

// Every output bit is either the input's (the pass never reached it) or the full pass's.
void ExpectEachBitReachedOrUnchanged(const PassRecord& run, const std::vector<uint8_t>& full) {
  // A bit is stray when it differs from both the input and the full result. With input 1100, full
  // 1010 and output 1001, the differences 0101 and 0011 share 0001: the last bit is set in neither
  // source. This needs out to equal in before the pass.
  for (size_t i = 0; i < run.out.size(); ++i) {
    const uint8_t stray = static_cast<uint8_t>((run.out[i] ^ run.in[i]) & (run.out[i] ^ full[i]));
    ASSERT_EQ(stray, 0) << "byte " << i;
  }
}

TEST(FilterCorePassTest, KillFlagSetBeforeThePassLeavesOnlyReachedRowsChanged) {
  std::mt19937 rng(99);
  for (const CoreCase& c : kCoreCases) {
    for (bool erosion : {true, false}) {
      SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " on " << c.processors);
      PassRecord run(c.width, c.height, (c.width + 7) / 8 + c.extra_stride, 2);
      run.f.iterations_limit = erosion ? -1 : 1;
      RandomImage(rng, run.in, 50);
      run.out = run.in;
      int32_t changed = 0;
      const std::vector<uint8_t> full = SingleCall(run, &changed);
      // Raised after the reference was computed. The pass still returns true, so cancelling does
      // not count as failure.
      run.kill = 1;
      WorkerPool pool(c.processors);
      ASSERT_TRUE(ExecuteFilterBox(&run.f, FilterCore, &pool));
      ExpectEachBitReachedOrUnchanged(run, full);
      // Row 0 is the first row of every tile and column seam: it is complete.
      ASSERT_TRUE(std::equal(run.out.begin(), run.out.begin() + run.f.stride_out, full.begin()));
    }
  }
}

// FilterCore that raises the host's cancel flag when the n-th call of a pass starts.
std::atomic<int32_t> calls_until_kill{0};

bool CancellingFilterCore(filtersettings* f, int32_t sx, int32_t sy, int32_t sw, int32_t sh,
                          Updater* updater) {
  // fetch_sub returns the value before the decrement, so a start value of 4 fires in the fourth
  // call. Later calls see 0 or less, so the flag is raised once.
  if (calls_until_kill.fetch_sub(1) == 1) {
    // The flag is a plain int32_t that other workers may read at the same time, hence the atomic
    // access.
    std::atomic_ref<int32_t>(*f->kill_signal).store(1, std::memory_order_relaxed);
  }
  return FilterCore(f, sx, sy, sw, sh, updater);
}

TEST(FilterCorePassTest, KillFlagRaisedDuringThePassLeavesOnlyReachedRowsChanged) {
  std::mt19937 rng(5);
  for (const CoreCase& c : kCoreCases) {
    for (int32_t after : {1, 2, 4}) {
      SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " kill at call " << after);
      PassRecord run(c.width, c.height, (c.width + 7) / 8 + c.extra_stride, 2);
      RandomImage(rng, run.in, 30);
      run.out = run.in;
      int32_t changed = 0;
      const std::vector<uint8_t> full = SingleCall(run, &changed);
      // Set again for each pass because the counter ends at or below its trigger. If a pass makes
      // fewer calls than this, it finishes uncancelled and the check below still holds.
      calls_until_kill = after;
      WorkerPool pool(c.processors);
      ASSERT_TRUE(ExecuteFilterBox(&run.f, CancellingFilterCore, &pool));
      ExpectEachBitReachedOrUnchanged(run, full);
    }
  }
}

}  // namespace
}  // namespace FilterSpace
