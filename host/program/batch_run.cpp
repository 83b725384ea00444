// batch_run: worker threads over the jobs of a batch (see batch_run.h).
#include "host/program/batch_run.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "host/image_io/host_error.h"
#include "host/program/interrupt.h"

size_t usable_processors() {
#ifdef __linux__
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (::sched_getaffinity(0, sizeof(mask), &mask) == 0 && CPU_COUNT(&mask) > 0) {
    return static_cast<size_t>(CPU_COUNT(&mask));
  }
#endif
  return std::max(1u, std::thread::hardware_concurrency());
}

// Measured with batch_jobs_bench: 60 letter pages, Group 4 and PBM, -e 2 (4 pages of
// 8000 x 8000 run min(files, ...) = 4 anyway, within a few per cent of the best there).
// Ratios of pages/s, one run on 15 cores and one under `taskset -c 0,1`:
//  - Module threads off: one job per processor and two more. Every output is flushed to disk
//    before its rename, and the extra jobs keep the cores busy meanwhile: on 2 cores -j 4
//    gave 1.02x (Group 4) and 1.04x (PBM) the pages/s of -j 2; on 15 cores -j 17 gave 1.02x
//    and 1.02x those of -j 15, while -j 30 gave 0.74x and 0.96x.
//  - Module threads on: the same. Concurrent runs share the module's parked workers within the
//    usable processors, and a job that calls while the others keep every core busy runs
//    alone, so the jobs that keep the cores busy with threads off do so with threads on.
int default_jobs(size_t files) {
  const size_t processors = usable_processors();
  const size_t jobs = processors + 2;
  return static_cast<int>(std::clamp<size_t>(std::min(files, jobs), 1, kMaxJobs));
}

namespace {

// A job counted in the batch's load while it holds a file.
class BusyJob {
 public:
  explicit BusyJob(BatchLoad& load) : load_(load) {
    load_.busy_jobs.fetch_add(1, std::memory_order_relaxed);
  }
  ~BusyJob() { load_.busy_jobs.fetch_sub(1, std::memory_order_relaxed); }
  BusyJob(const BusyJob&) = delete;
  BusyJob& operator=(const BusyJob&) = delete;

 private:
  BatchLoad& load_;
};

}  // namespace

BatchCounts run_batch(const BatchPlan& plan, const JobContext& context, int jobs,
                      std::optional<LoadedDocument> first_input) {
  BatchCounts counts;
  std::mutex counts_mutex;
  std::atomic<size_t> next{0};
  const bool one_job = plan.jobs.size() == 1 && !plan.to_folder;
  ProgressBoard* board = context.progress;
  JobContext job_context = context;
  BatchLoad load;
  load.processors = static_cast<int>(usable_processors());
  if (!one_job) job_context.load = &load;
  if (!one_job) {
    if (board != nullptr) board->begin_batch(static_cast<int64_t>(plan.jobs.size()));
    job_context.progress = nullptr;  // one line for the whole batch
  }

  auto work = [&] {
    for (size_t i = next++; i < plan.jobs.size() && !interrupted(); i = next++) {
      const Job& job = plan.jobs[i];
      JobOutcome outcome = JobOutcome::interrupted;
      bool failed = false;
      try {
        std::optional<LoadedDocument> preloaded;
        if (i == 0 && first_input) preloaded = std::move(first_input);
        const BusyJob busy(load);
        outcome = run_job(job, job_context, std::move(preloaded));
      } catch (const HostError& e) {
        context.log.line(e.what());
        failed = true;
      } catch (const std::bad_alloc&) {
        context.log.line(job.input + ": out of memory");
        failed = true;
      }
      std::lock_guard lock(counts_mutex);
      if (failed) {
        ++counts.failed;
      } else if (outcome == JobOutcome::written) {
        ++counts.written;
      } else if (outcome == JobOutcome::skipped) {
        ++counts.skipped;
      } else {
        counts.interrupted = true;
      }
      if (!one_job && board != nullptr) board->file_finished();
    }
  };

  const int threads = std::clamp(jobs, 1, static_cast<int>(std::max<size_t>(plan.jobs.size(), 1)));
  std::vector<std::thread> workers;
  for (int t = 1; t < threads; ++t) {
    try {
      workers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer workers: the jobs still all run
    }
  }
  work();
  for (std::thread& worker : workers) worker.join();
  if (!one_job && board != nullptr) board->end_phase();
  counts.interrupted = counts.interrupted || interrupted();
  return counts;
}
