// document_job: reading, filtering and writing one document (see document_job.h).
#include "host/program/document_job.h"

#include <sys/stat.h>

#include "host/image_io/host_error.h"
#include "host/module_access/atomic_file.h"
#include "host/program/displayed_raster.h"
#include "host/program/element_orientation.h"
#include "host/program/filter_run.h"
#include "host/program/interrupt.h"

namespace {

// Takes one document from bytes to bytes. run_job loads the input unless it was handed over
// already read, settles the output format, sends the pages through filter_pages, encodes them in
// memory and only then writes. Interrupts are polled between these stages, so one seen before the
// write leaves the output untouched. Failures travel as exceptions, while skipping and
// interruption are return values. A null board means that no progress is shown.
bool is_stream(const std::string& path) {
  return path == kStandardStream;
}

std::string shown_name(const std::string& path, const char* stream_name) {
  return is_stream(path) ? stream_name : path;
}

// Tells the board about one ExecuteFilter for as long as the run's counters exist; a run that
// ends by an interrupt was cancelled.
class AttachedRun {
 public:
  AttachedRun(RunProgress& progress, HostCounters& counters, int64_t page, int64_t before,
              int64_t passes)
      : progress_(progress) {
    progress_.run_started(counters, page, before, passes);
  }
  ~AttachedRun() { progress_.run_finished(interrupted()); }
  AttachedRun(const AttachedRun&) = delete;
  AttachedRun& operator=(const AttachedRun&) = delete;

 private:
  RunProgress& progress_;
};

// An empty function means no reporting. Otherwise the callback holds the bare board pointer, so
// the board must outlive the transfer; the total is ignored because begin_transfer was already
// given it.
TransferProgress transfer_to(ProgressBoard* board) {
  if (board == nullptr || !board->drawing()) return {};
  return [board](int64_t done, int64_t) { board->transfer_progress(done); };
}

// Modified after `input` (--skip-existing); false when either time is unknown.
bool output_is_newer(const std::string& input, const std::string& output) {
  struct stat in {
  }, out{};
  if (::stat(input.c_str(), &in) != 0 || ::stat(output.c_str(), &out) != 0) return false;
  // Nanoseconds decide only when the seconds agree. Equal times count as not newer, so the job is
  // done again rather than skipped.
  if (out.st_mtim.tv_sec != in.st_mtim.tv_sec) return out.st_mtim.tv_sec > in.st_mtim.tv_sec;
  return out.st_mtim.tv_nsec > in.st_mtim.tv_nsec;
}

// Gives 0 for a pipe, a device or a failed stat, the same total load_input passes for standard
// input.
int64_t file_size(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) ? info.st_size : 0;
}

// What the module runs on `page`'s stored raster: the run's element mapped by the page's
// orientation. `displayed` is set when the element has no exact mapped form, so that the page
// is filtered as displayed instead (displayed_raster.h).
FilterParameters stored_parameters(const FilterParameters& run, const PageInfo& info,
                                   bool& displayed) {
  FilterParameters stored = run;
  displayed = false;
  if (run.element) {
    stored.element = stored_element(*run.element, info.orientation);
    displayed = !stored.element;
    // The unmapped element is put back because the page itself will be turned to match it.
    if (displayed) stored.element = run.element;
  }
  return stored;
}

}  // namespace

FilteredPages filter_pages(const FilterModule& module, const RunPlan& plan, std::vector<Page> pages,
                           bool threads, ProgressBoard* board) {
  // Progress counts passes. With runs of 2 and 3 passes a page has 5, and its second run starts
  // with passes_before at 2.
  int64_t passes_per_page = 0;
  for (const FilterParameters& run : plan.runs) passes_per_page += passes_of(run);
  RunProgress progress(board, static_cast<int64_t>(pages.size()), passes_per_page);

  FilteredPages result;
  for (size_t page_index = 0; page_index < pages.size(); ++page_index) {
    Page page = std::move(pages[page_index]);  // the input's pages go as the results come
    int64_t passes_before = 0;
    for (size_t run_index = 0; run_index < plan.runs.size(); ++run_index) {
      const FilterParameters& parameters = plan.runs[run_index];
      bool as_displayed = false;
      const FilterParameters stored = stored_parameters(parameters, page.info, as_displayed);
      // Must come before prepare_run, which is given this image. The result is turned back after
      // the run, so each run finds the page in stored order whatever the one before it needed.
      if (as_displayed) page.image = displayed_raster(page.image, page.info.orientation);
      std::optional<PreparedRun> prepared = prepare_run(module, &page.image, stored, false);
      if (!prepared) throw HostError(module.path() + ": CreateFilterSettings refused the request");
      HostCounters counters;
      RunResult run;
      {
        // The inner scope ends the attachment before `counters` is destroyed, also when
        // execute_run throws; the board would otherwise be left with counters that no longer
        // exist.
        const AttachedRun attached(progress, counters, static_cast<int64_t>(page_index),
                                   passes_before, passes_of(parameters));
        run = execute_run(module, *prepared, page.image, threads, counters);
      }
      if (run.interrupted) {
        // The pages finished so far are returned too, but the result is incomplete: callers must
        // test `interrupted` before using them.
        result.interrupted = true;
        return result;
      }
      if (page_index == 0 && run_index == 0) result.palette = run.palette;
      page.image =
          as_displayed ? stored_raster(run.image, page.info.orientation) : std::move(run.image);
      passes_before += passes_of(parameters);
    }
    result.pages.push_back(std::move(page));
  }
  return result;
}

LoadedDocument load_input(const std::string& input, const ThresholdRule& rule,
                          ProgressBoard* board) {
  const std::string name = shown_name(input, "standard input");
  std::vector<uint8_t> bytes;
  if (board != nullptr)
    board->begin_transfer("reading " + name, is_stream(input) ? 0 : file_size(input));
  if (is_stream(input)) {
    // A stream cannot be examined before it is read, so its announced size is checked on the first
    // bytes as they arrive. A file is checked before it is read in full.
    bytes = read_standard_input(name, transfer_to(board), [&](std::span<const uint8_t> start) {
      check_announced_size_of_start(start, name);
    });
  } else {
    check_announced_size(input);
    bytes = read_whole_file(input, transfer_to(board));
  }
  if (board != nullptr) board->begin_step("decoding " + name);
  LoadedDocument document = read_document(bytes, name, rule);
  if (board != nullptr) board->end_phase();
  return document;
}

JobOutcome run_job(const Job& job, const JobContext& context,
                   std::optional<LoadedDocument> preloaded) {
  const HostOptions& options = context.options;
  if (options.skip_existing && !is_stream(job.input) && !is_stream(job.output) &&
      output_is_newer(job.input, job.output)) {
    return JobOutcome::skipped;
  }
  // Comes before reading and filtering, so that a folder that cannot be written fails the job
  // before the long work.
  if (!is_stream(job.output)) check_writable_folder(job.output);

  LoadedDocument document = preloaded ? std::move(*preloaded)
                                      : load_input(job.input, options.threshold, context.progress);
  if (!document.note.empty()) context.log.line("note: " + document.note);
  const ImageFormat format = job.format.value_or(document.format);
  // Repeats the check of plan_batch because a format taken from the input is known only here.
  check_output_form(options, format, job.output);
  if (interrupted()) return JobOutcome::interrupted;

  // Decided once for all pages of the job. This job is already counted as busy: with 15
  // processors, 7 busy jobs still leave the threads on (14 <= 15) and 8 turn them off (16 > 15).
  const bool threads =
      context.plan.threads && (context.load == nullptr || context.load->leaves_cores());
  FilteredPages filtered = filter_pages(context.module, context.plan, std::move(document.pages),
                                        threads, context.progress);
  if (filtered.interrupted || interrupted()) return JobOutcome::interrupted;

  SaveOptions save;
  save.pbm_form = options.plain ? PbmForm::plain : PbmForm::raw;
  save.palette = filtered.palette;
  if (options.compress) save.compression = *options.compress;
  const std::string name = shown_name(job.output, "standard output");
  ProgressBoard* board = context.progress;
  if (board != nullptr) board->begin_step("encoding " + name);
  std::vector<uint8_t> bytes;
  try {
    bytes = encode_document(filtered.pages, format, save);
  } catch (const ImageFormatError& e) {
    // run_batch reports a HostError as this job's failure and goes on, so encoding errors are
    // turned into one that names the output.
    throw HostError(name + ": " + e.what());
  }
  // The last poll in this function: an interrupt after it no longer changes the outcome returned
  // here.
  if (interrupted()) return JobOutcome::interrupted;
  if (board != nullptr)
    board->begin_transfer("writing " + name, static_cast<int64_t>(bytes.size()));
  if (is_stream(job.output)) {
    write_standard_output(bytes, transfer_to(board));
  } else {
    write_file_atomically(job.output, bytes, transfer_to(board));
  }
  if (board != nullptr) board->end_phase();
  if (const std::string dropped = dropped_info_note(filtered.pages, format); !dropped.empty())
    context.log.line("note: " + name + ": " + dropped);
  return JobOutcome::written;
}
