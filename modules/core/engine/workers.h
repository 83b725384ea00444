// The run-scoped worker pool and the task that a threaded pass hands to one of its workers.
//
//   PoolJob        - one unit of work for a worker: a function and the job it runs on
//   WorkerPool     - worker threads that live for one ExecuteFilter run
//     processors   - the processor count that partitions are built for
//     Start        - make sure n workers are running
//     Post         - hand a job to the first worker that is free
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
//  2. Jobs go into a ring of processors() slots, published by a release increment of `posted_`;
//     a worker claims the next one by a compare-exchange on `claimed_`. Any free worker takes any
//     job, so a worker that the system has descheduled holds up no task it has not claimed. The
//     caller keeps at most processors() jobs outstanding (posted and not yet ended): a phase
//     posts its tasks and waits for all of them before the next phase posts.
//  3. An idle worker keeps looking at `posted_` for up to half a millisecond (a few pause
//     instructions, then yielding its core to anything else that wants it) before it sleeps in
//     std::atomic::wait, so the phases of a pass and the passes of a run, which follow each other
//     within microseconds, are handed out without waking a sleeping thread (tens of microseconds
//     on a virtual machine). Post wakes one sleeper. The counters are 32-bit so that each waits
//     on its own futex (libstdc++ waits for wider atomics on a proxy shared by unrelated
//     addresses, where notify_one can wake the wrong waiter).
//  4. The coordinating thread never runs a kernel of a threaded pass: it hands out, waits on the
//     synchroniser once per task, and goes on. It polls the synchroniser (yielding its core to
//     any worker that shares it) for a short while before it blocks, because tasks end within
//     microseconds of each other and a blocked coordinator would be woken once per task.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>

#include "modules/core/base/filtersettings.h"
#include "modules/core/base/kernel.h"

namespace FilterSpace {

// The synchroniser of a phase, a counting semaphore: every task releases it once, the
// coordinator takes it once per task. Built on one std::atomic<int32_t> with wait/notify (one
// futex of its own) rather than std::counting_semaphore, whose libstdc++ 12 build can lose a
// unit or a wake-up under contention and then blocks for good.
class Synchronizer {
 public:
  explicit Synchronizer(int32_t initial = 0) : count_(initial) {}
  Synchronizer(const Synchronizer&) = delete;
  Synchronizer& operator=(const Synchronizer&) = delete;

  void release() noexcept {
    count_.fetch_add(1, std::memory_order_release);
    count_.notify_one();
  }
  bool try_acquire() noexcept {
    int32_t c = count_.load(std::memory_order_relaxed);
    while (c > 0) {
      if (count_.compare_exchange_weak(c, c - 1, std::memory_order_acquire)) return true;
    }
    return false;
  }
  void acquire() noexcept {
    for (;;) {
      if (try_acquire()) return;
      count_.wait(0, std::memory_order_relaxed);
    }
  }

 private:
  std::atomic<int32_t> count_;
};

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
  // Starts workers until n run (n <= processors()). Throws std::system_error when the platform
  // cannot start a thread; workers started before stay usable.
  void Start(int32_t n);
  // Hands job to the first free worker (note 2); started() must be at least 1. The job stays
  // owned by the caller and must live until it has signalled its end.
  void Post(PoolJob* job) noexcept;

 private:
  PoolJob* Claim() noexcept;
  static void Loop(WorkerPool* pool) noexcept;

  int32_t processors_;
  int32_t started_ = 0;
  uint32_t next_post_ = 0;  // written by the posting thread only
  std::unique_ptr<PoolJob*[]> slots_;
  std::unique_ptr<std::thread[]> threads_;
  alignas(64) std::atomic<uint32_t> posted_{0};
  alignas(64) std::atomic<uint32_t> claimed_{0};
};

// One task of a phase. The constructor hands the task to the pool, whose worker calls
// func(fset, x, y, w, h, upd), drops its result and releases sync once. The coordinator must
// take sync for this task before it destroys the object.
class nCoreProcessor : private PoolJob {
 public:
  nCoreProcessor(Synchronizer* synchronizer, Updater* updater, Kernel _func, filtersettings* _fset,
                 int32_t _x, int32_t _y, int32_t _w, int32_t _h, WorkerPool* pool);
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
