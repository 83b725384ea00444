// batch_run: worker threads over the jobs of a batch (see batch_run.h).
#include "host/batch_run.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "host/host_error.h"
#include "host/interrupt.h"

// Spreads a batch's jobs over threads that draw from one atomic index, so no job is taken twice.
// run_batch uses the calling thread as a worker too, joins the others and returns the counts,
// which a mutex guards meanwhile. A HostError or lack of memory in a job is logged and counted,
// and the worker goes on. default_jobs takes the smaller of files and cores within 1 to kMaxJobs,
// so no files still give 1.
int default_jobs(size_t files) {
  const auto cores = static_cast<size_t>(std::max(1u, std::thread::hardware_concurrency()));
  return static_cast<int>(std::clamp<size_t>(std::min(files, cores), 1, kMaxJobs));
}

BatchCounts run_batch(const BatchPlan& plan, const JobContext& context, int jobs,
                      std::optional<LoadedDocument> first_input) {
  BatchCounts counts;
  std::mutex counts_mutex;
  std::atomic<size_t> next{0};
  const bool one_job = plan.jobs.size() == 1 && !plan.to_folder;
  ProgressBoard* board = context.progress;
  JobContext job_context = context;
  if (!one_job) {
    if (board != nullptr) board->begin_batch(static_cast<int64_t>(plan.jobs.size()));
    job_context.progress = nullptr;  // one line for the whole batch
  }

  auto work = [&] {
    // The index is drawn before interrupted() is looked at, so a job dropped this way is in no
    // count; the final interrupted() check still marks the batch.
    for (size_t i = next++; i < plan.jobs.size() && !interrupted(); i = next++) {
      const Job& job = plan.jobs[i];
      JobOutcome outcome = JobOutcome::interrupted;
      bool failed = false;
      try {
        std::optional<LoadedDocument> preloaded;
        // Only the worker that drew index 0 touches `first_input`, so the move needs no lock.
        if (i == 0 && first_input) preloaded = std::move(first_input);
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
  // Starts at 1 because the calling thread is the first worker; if no thread can be created, it
  // does all the jobs itself.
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
