// document_job: one input file through the module's runs into one output file.
//
//   filter_pages()   every page through every run of the plan
//   run_job()        read, filter, write one job of a batch
//
// Notes
//  1. Every page gets the same runs, in order; the output of one run is the input of the
//     next. Each run is a CreateFilterSettings (silent, the parameters are settled before any
//     job starts) and an ExecuteFilter. The run's element is given as the page is displayed and
//     mapped onto each page's stored raster by the page's orientation (element_orientation.h).
//  2. The result is written only when every page has been filtered, and all-or-nothing
//     (atomic_file.h), so a failed or interrupted job leaves no output behind; standard output
//     gets the whole encoded file in one go for the same reason.
//  3. --skip-existing skips a job whose output exists and was modified after its input, so a
//     batch that was interrupted resumes where it stopped.
//  4. Jobs of a batch run in parallel: nothing here is shared but the module (whose entry
//     points take calls from several threads), the message log and the batch's load.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "host/module_access/image_file.h"
#include "host/module_access/module_loader.h"
#include "host/program/batch_plan.h"
#include "host/program/messages.h"
#include "host/program/options.h"
#include "host/program/progress.h"
#include "host/program/run_plan.h"

struct FilteredPages {
  bool interrupted = false;
  std::vector<Page> pages;
  TwoColourPalette palette = black_and_white;  // the output pin's colours (for PNG)
};

// Throws HostError when the module refuses a run.
FilteredPages filter_pages(const FilterModule& module, const RunPlan& plan, std::vector<Page> pages,
                           bool threads, ProgressBoard* board);

// The jobs of a batch that hold a file now. While more than half the usable processors have a
// file of their own, the module's threads would only take cores from the other files (reading
// and writing a letter page takes longer than its run): a job then runs its pages on its own
// thread, and the module's threads join the last files of the batch and batches of few large
// pages. Measured with batch_jobs_bench (60 letter pages, 17 jobs on 15 cores): threads joining
// as soon as one processor had no file gave 0.95x to 1.00x the pages/s of --threads off.
struct BatchLoad {
  std::atomic<int> busy_jobs{0};
  int processors = 1;
  bool leaves_cores() const { return 2 * busy_jobs.load(std::memory_order_relaxed) <= processors; }
};

struct JobContext {
  const FilterModule& module;
  const RunPlan& plan;
  const HostOptions& options;
  MessageLog& log;
  ProgressBoard* progress = nullptr;  // null: no progress shown for this job
  const BatchLoad* load = nullptr;    // null: a job alone
};

enum class JobOutcome { written, skipped, interrupted };

// Throws HostError naming the file for any failure of this job. `preloaded`, when given, is
// the job's input already read (the dialog needed its first page).
JobOutcome run_job(const Job& job, const JobContext& context,
                   std::optional<LoadedDocument> preloaded = std::nullopt);

// Reads a job's input: a file, or standard input for "-", grey and colour pages thresholded by
// `rule`. Throws HostError.
LoadedDocument load_input(const std::string& input, const ThresholdRule& rule,
                          ProgressBoard* progress);
