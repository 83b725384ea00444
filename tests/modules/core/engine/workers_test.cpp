// Tests of the worker pool: hand-out to sleeping workers, nCoreProcessor, RunBands and
// ParallelCopy against plain references.
#include "modules/core/engine/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

namespace FilterSpace {
namespace {

// Holds pointers to a counter and a semaphore owned by the test, so copies of a job report to the
// same place.
struct CountingJob : PoolJob {
  std::atomic<int32_t>* runs = nullptr;
  Synchronizer* done = nullptr;
};

void RunCountingJob(PoolJob* job) noexcept {
  auto* j = static_cast<CountingJob*>(job);
  // Counting comes before the release, so a poster that has acquired sees this run in the total.
  // The job is not touched after the release, because the poster may then post it again.
  j->runs->fetch_add(1);
  j->done->release();
}

// Regression: with a wait proxy shared by several waiting addresses, a wake-up could go to a
// worker that had nothing to do and the pass hung. Jobs are posted one at a time, and in
// bursts, after every worker has gone to sleep.
TEST(WorkerPoolTest, JobsPostedToSleepingWorkersAreRun) {
  WorkerPool pool(8);
  pool.Start(8);
  std::atomic<int32_t> runs{0};
  Synchronizer done(0);
  CountingJob job;
  job.run = RunCountingJob;
  job.runs = &runs;
  job.done = &done;
  for (int32_t round = 0; round < 64; ++round) {
    if (round % 8 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));  // let all sleep
    pool.Post(&job);
    // The same job object is posted in each round, so it must have finished before the next post.
    // A lost wake-up shows as a hang here, not as a failed expectation.
    done.acquire();
  }
  // One separate object per worker, since all eight are posted before any is waited for.
  std::vector<CountingJob> burst(8, job);
  for (int32_t round = 0; round < 8; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    for (CountingJob& j : burst) pool.Post(&j);
    AwaitReleases(done, 8);
  }
  // 64 single posts plus 8 bursts of 8 jobs.
  EXPECT_EQ(runs.load(), 128);
}

TEST(WorkerPoolTest, ThreadsStartOnlyWhenAskedAndNeverBeyondTheProcessors) {
  WorkerPool pool(3);
  EXPECT_EQ(pool.processors(), 3);
  EXPECT_EQ(pool.started(), 0);
  pool.Start(2);
  EXPECT_EQ(pool.started(), 2);
  pool.Start(10);
  EXPECT_EQ(pool.started(), 3);
  // A count of 0 is raised to 1.
  EXPECT_EQ(WorkerPool(0).processors(), 1);
}

std::atomic<int32_t> kernel_calls{0};

bool CountingKernel(filtersettings* f, int32_t x, int32_t, int32_t, int32_t, Updater*) {
  // Leaves the task's own x in its record, so the test can tell that each record met its own
  // arguments.
  f->pending_pixels = x;
  kernel_calls.fetch_add(1);
  return false;
}

TEST(WorkerPoolTest, nCoreProcessorRunsItsKernelOnAWorkerAndReleasesOnce) {
  WorkerPool pool(4);
  pool.Start(4);
  Synchronizer sync(0);
  Updater updater(1);
  std::vector<filtersettings> records(4);
  std::vector<std::unique_ptr<nCoreProcessor>> tasks;
  for (int32_t i = 0; i < 4; ++i) {
    // Nothing starts a task after this, so construction alone must hand it to the pool, whose
    // threads are already started. The records vector has its final size, which keeps the pointers
    // to its elements valid.
    tasks.push_back(std::make_unique<nCoreProcessor>(&sync, &updater, CountingKernel, &records[i],
                                                     10 + i, 0, 1, 1, &pool));
  }
  AwaitReleases(sync, 4);
  EXPECT_FALSE(sync.try_acquire()) << "one release per task";
  EXPECT_EQ(kernel_calls.load(), 4);
  for (int32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(records[i].pending_pixels, 10 + i);
    EXPECT_FALSE(tasks[i]->failed());
  }
}

std::atomic<int32_t> band_visits[1000];

void CountRows(void*, int32_t y0, int32_t y1) {
  // The range excludes y1, so neighbouring bands can share a bound without counting a row twice.
  for (int32_t y = y0; y < y1; ++y) band_visits[y].fetch_add(1);
}

TEST(WorkerPoolTest, RunBandsVisitsEveryRowOnce) {
  // Includes fewer rows than processors, no rows at all, a single processor, and a minimum of 512
  // that does not fit twice into 1000 rows.
  const struct {
    int32_t processors, rows, min_rows;
  } cases[] = {{4, 1000, 1}, {4, 1000, 512}, {15, 7, 1}, {3, 0, 1}, {1, 1000, 1}};
  for (const auto& c : cases) {
    for (auto& v : band_visits) v = 0;
    WorkerPool pool(c.processors);
    // The counts are read right after this call, so RunBands must return only when all its bands
    // are done.
    RunBands(&pool, c.rows, c.min_rows, CountRows, nullptr);
    for (int32_t y = 0; y < 1000; ++y) {
      ASSERT_EQ(band_visits[y].load(), y < c.rows ? 1 : 0) << "row " << y;
    }
  }
  for (auto& v : band_visits) v = 0;
  // Without a pool the rows must still be visited; the last row stands for the end of the range.
  RunBands(nullptr, 10, 1, CountRows, nullptr);
  EXPECT_EQ(band_visits[9].load(), 1);
}

TEST(WorkerPoolTest, ParallelCopyEqualsMemcpyAndStaysInsideTheRange) {
  std::mt19937 rng(3);
  WorkerPool pool(6);
  for (size_t bytes :
       {size_t{0}, size_t{1}, (size_t{1} << 20) - 1, size_t{1} << 20, (size_t{5} << 20) + 3}) {
    for (WorkerPool* p : {static_cast<WorkerPool*>(nullptr), &pool}) {
      // One guard byte on each side catches writes outside the range, and the copy starts at
      // offset 1 in both buffers. The guards also keep the vectors non-empty when bytes is 0.
      std::vector<uint8_t> src(bytes + 2), dst(bytes + 2, 0xEE);
      for (uint8_t& b : src) b = static_cast<uint8_t>(rng());
      ParallelCopy(p, dst.data() + 1, src.data() + 1, bytes);
      EXPECT_EQ(dst[0], 0xEE);
      EXPECT_EQ(dst[bytes + 1], 0xEE);
      EXPECT_EQ(std::memcmp(dst.data() + 1, src.data() + 1, bytes), 0) << bytes;
    }
  }
}

}  // namespace
}  // namespace FilterSpace
