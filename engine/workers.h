// The run-scoped worker pool and the task that a threaded pass hands to one of its workers.
//
//   PoolJob        - one unit of work for a worker: a function and the job it runs on
//   WorkerPool     - worker threads that live for one ExecuteFilter run
//     processors   - the processor count that partitions are built for
//     Start        - make sure workers 0 .. n-1 are running
//     Post         - hand a job to one worker
//   nCoreProcessor - one kernel call of a phase, run on a pool worker, then one release of the
//                    phase's synchroniser
//   AwaitReleases  - take a synchroniser once per task
//   RunBands       - split rows 0..rows-1 into bands and run a function on each, on the pool
//   ParallelCopy   - memcpy split over the pool's workers
//
// Notes
//  1. The iteration driver creates one WorkerPool per ExecuteFilter run. No thread starts
//     until a pass needs it; the destructor stops and joins every thread that was started, also
//     after a failed or cancelled pass. No thread is ever detached, so no module code runs after
//     the run has returned.
//  2. Each worker has a one-job mailbox. A worker takes its job out of the mailbox before it
//     runs it, so by the time a job has signalled its end the mailbox is free again. The caller
//     posts to a worker only after the previous job it posted there has signalled its end.
//  3. An idle worker spins on its mailbox for a few microseconds before it sleeps in
//     std::atomic::wait, so the phases of a pass (which follow each other within microseconds)
//     are handed out without a system call. Post wakes a sleeping worker with notify_one.
//  4. The coordinating thread never runs a kernel of a threaded pass: it hands out, waits on the
//     synchroniser once per task, and goes on. It polls the synchroniser (yielding its core to
//     any worker that shares it) for a short while before it blocks, because tasks end within
//     microseconds of each other and a blocked coordinator would be woken once per task.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <semaphore>
#include <thread>

#include "engine/kernel.h"
#include "plugin/filtersettings.h"

namespace FilterSpace {

// The synchroniser of a phase: every task releases it once, the coordinator takes it once per
// task.
using Synchronizer = std::counting_semaphore<>;

struct PoolJob {
  void (*run)(PoolJob* job) noexcept = nullptr;
};

class WorkerPool {
 public:
  // processors below 1 count as 1.
  explicit WorkerPool(
      int32_t processors = static_cast<int32_t>(std::thread::hardware_concurrency()));
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  int32_t processors() const { return processors_; }
  // Workers started so far.
  int32_t started() const { return started_; }
  // Starts workers up to index n - 1 (n <= processors()). Throws std::system_error when the
  // platform cannot start a thread; workers started before stay usable.
  void Start(int32_t n);
  // worker < started(); job stays owned by the caller and must live until it has signalled.
  void Post(int32_t worker, PoolJob* job) noexcept;

 private:
  // The mailbox: `job`, published by a release increment of `posted`. A 32-bit counter waits
  // on its own futex; std::atomic<pointer> would share one proxy among all workers, where
  // notify_one can wake the wrong one.
  struct alignas(64) Worker {
    std::atomic<uint32_t> posted{0};
    PoolJob* job = nullptr;
    std::thread thread;
  };
  static void Loop(Worker* w) noexcept;

  int32_t processors_;
  int32_t started_ = 0;
  std::unique_ptr<Worker[]> workers_;
};

// One task of a phase. The constructor hands the task to pool worker `worker`, which calls
// func(fset, x, y, w, h, upd), drops its result and releases sync once. The coordinator must
// take sync for this task before it destroys the object.
class nCoreProcessor : private PoolJob {
 public:
  nCoreProcessor(Synchronizer* synchronizer, Updater* updater, Kernel _func, filtersettings* _fset,
                 int32_t _x, int32_t _y, int32_t _w, int32_t _h, WorkerPool* pool, int32_t worker);
  nCoreProcessor(const nCoreProcessor&) = delete;
  nCoreProcessor& operator=(const nCoreProcessor&) = delete;

  // Read only after sync was taken for this task: the kernel left by an exception.
  bool failed() const { return failed_; }

  Kernel func;
  filtersettings* fset;
  int32_t x, y, w, h;
  Synchronizer* sync;
  Updater* upd;

 private:
  static void ThreadEntryPoint(PoolJob* job) noexcept;
  bool failed_ = false;
};

// Takes sync `count` times, each time without a time limit.
void AwaitReleases(Synchronizer& sync, int32_t count);

// Runs band(y0, y1) for disjoint bands covering rows 0..rows-1, one per started worker of the
// pool (at most one band per min_rows rows), and returns when all have ended. With a null pool
// or a single band it runs band(0, rows) on the calling thread. band must not throw.
void RunBands(WorkerPool* pool, int32_t rows, int32_t min_rows,
              void (*band)(void*, int32_t, int32_t), void* context);

// Copies bytes from src to dst (not overlapping), split over the pool's workers when the copy
// is large; a plain memcpy when pool is null, the copy small, or no worker can be started.
void ParallelCopy(WorkerPool* pool, uint8_t* dst, const uint8_t* src, size_t bytes);

}  // namespace FilterSpace
