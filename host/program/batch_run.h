// batch_run: the jobs of a batch, several at a time, each failure reported and the rest done.
//
//   default_jobs()       how many files run at once when -j is not given
//   usable_processors()  the processors this process may run on
//   run_batch()          every job of a plan; what became of them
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

#include "host/program/batch_plan.h"
#include "host/program/document_job.h"

struct BatchCounts {
  size_t written = 0;
  size_t skipped = 0;
  size_t failed = 0;
  bool interrupted = false;
};

// The usable processors and two more, with the module's threads on or off. Never more than
// `files` nor kMaxJobs, at least 1.
int default_jobs(size_t files);

// The affinity mask's processors where the platform tells them (so that under
// `taskset -c 0,1` a batch plans for two, as the module's own threads do), otherwise the
// machine's logical processors; at least 1.
size_t usable_processors();

// `first_input`, when given, is the first job's input already read.
BatchCounts run_batch(const BatchPlan& plan, const JobContext& context, int jobs,
                      std::optional<LoadedDocument> first_input);
