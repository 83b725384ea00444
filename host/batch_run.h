// batch_run: the jobs of a batch, several at a time, each failure reported and the rest done.
//
//   default_jobs()   how many files run at once when -j is not given
//   run_batch()      every job of a plan; what became of them
//
// Notes
//  1. A job that fails prints one line naming its file and the others go on. A Ctrl-C stops
//     the jobs that run (nothing of theirs is written) and starts no new one; outputs already
//     written stay, complete.
//  2. Each worker thread takes the next job in input order; the module's runs of parallel jobs
//     go on at once (its entry points take calls from several threads).
#pragma once

#include <cstddef>
#include <optional>

#include "host/batch_plan.h"
#include "host/document_job.h"

struct BatchCounts {
  size_t written = 0;
  size_t skipped = 0;
  size_t failed = 0;
  bool interrupted = false;
};

int default_jobs(size_t files);

// `first_input`, when given, is the first job's input already read.
BatchCounts run_batch(const BatchPlan& plan, const JobContext& context, int jobs,
                      std::optional<LoadedDocument> first_input);
