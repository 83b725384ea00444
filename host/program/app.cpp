// app: bitmorph's top level: options, plans, module, the batch, the summary (see app.h).
#include "host/program/app.h"

#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include "host/image_io/host_error.h"
#include "host/module_access/atomic_file.h"
#include "host/module_access/module_loader.h"
#include "host/module_access/presets.h"
#include "host/program/batch_plan.h"
#include "host/program/batch_run.h"
#include "host/program/document_job.h"
#include "host/program/filter_run.h"
#include "host/program/interrupt.h"
#include "host/program/messages.h"
#include "host/program/options.h"
#include "host/program/progress.h"
#include "host/program/reports.h"
#include "host/program/run_plan.h"

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitDialogCancelled = 3;
// The shell convention for a program ended by a signal: 128 plus the signal number, and SIGINT is
// 2.
constexpr int kExitInterrupted = 130;

// A module named on the command line replaces the search altogether. Otherwise the files of every
// default folder are gathered in folder order, without removing duplicates.
std::vector<std::string> modules_to_list(const HostOptions& o) {
  if (!o.module.empty()) return {o.module};
  std::vector<std::string> paths;
  for (const std::string& folder : default_module_folders(executable_path())) {
    for (std::string& path : modules_in_folder(folder)) paths.push_back(std::move(path));
  }
  return paths;
}

// With both flags the processor report comes first. --cpu alone gives 0; --list gives 0 if
// list_modules returns a count above zero, and failure otherwise.
int informational(const HostOptions& o, std::ostream& out) {
  if (o.cpu) cpu_report(out);
  if (!o.list) return 0;
  const std::vector<std::string> paths = modules_to_list(o);
  if (paths.empty()) throw HostError("no modules found (name one with --module PATH)");
  return list_modules(paths, out) > 0 ? 0 : kExitFailure;
}

// Finds the problems that can be known beforehand, so that they surface before the module is
// opened or an image is loaded. It writes no output itself.
void check_environment(const HostOptions& o, const BatchPlan& batch) {
  // One of the two variables is enough; the dialog is refused only when both are unset.
  if (o.dialog && std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) {
    throw HostError("--dialog needs a graphical display (DISPLAY and WAYLAND_DISPLAY are unset)");
  }
  for (const Job& job : batch.jobs) {
    // Throws UsageError where the other checks give a HostError, so this one ends with status 2
    // and the pointer to --help.
    if (job.output == kStandardStream && ::isatty(STDOUT_FILENO) == 1) {
      throw UsageError("standard output is a terminal: redirect it, or name an output file");
    }
  }
  if (!o.settings_out.empty()) check_writable_folder(o.settings_out);
}

// Names skipped and failed files only when there are some. With 3 written, 1 skipped and 0 failed
// out of 4 it gives "3 of 4 files written, 1 skipped (up to date)".
std::string summary(const BatchCounts& counts, size_t files) {
  std::string text = std::to_string(counts.written) + " of " + std::to_string(files) +
                     (files == 1 ? " file" : " files") + " written";
  if (counts.skipped > 0) text += ", " + std::to_string(counts.skipped) + " skipped (up to date)";
  if (counts.failed > 0) text += ", " + std::to_string(counts.failed) + " failed";
  return text;
}

// Goes from the cheap steps to the costly ones: plans, preset and checks, then the module, the
// optional first load and dialog, the batch, and the preset file last. Problems met on the way
// leave as exceptions, which run_bitmorph turns into a message and a status.
int run(const HostOptions& o, std::ostream& out, std::ostream& err) {
  const BatchPlan batch = plan_batch(o);
  if (o.list || o.cpu) return informational(o, out);

  std::optional<Preset> preset;
  if (!o.settings_in.empty()) preset = load_preset(o.settings_in);
  RunPlan plan = plan_runs(o, preset);
  check_environment(o, batch);
  // Declared before the loaded document, the job context and the batch results. Locals are
  // destroyed in reverse order, so the module outlives them all.
  const FilterModule module =
      FilterModule::open(o.module.empty() ? find_default_module(executable_path()) : o.module);
  check_supported_formats(module);

  ProgressBoard board(::isatty(STDERR_FILENO) == 1);
  MessageLog log(err, board);

  // The parameters as the module takes them: chosen in its dialog (on the first page), or
  // written back by it for a preset. Jobs then run silently with them.
  std::optional<LoadedDocument> first_input;
  if (o.dialog || !o.settings_out.empty()) {
    // An image is loaded here only for the dialog. When settings are merely to be saved,
    // first_page stays null and prepare_run works without a picture.
    if (o.dialog && !batch.jobs.empty()) {
      first_input = load_input(batch.jobs.front().input, o.threshold, &board);
    }
    // Points into first_input, so it must not be used after that document is moved into run_batch
    // below.
    const BitImage* first_page = first_input ? &first_input->pages.front().image : nullptr;
    const std::optional<PreparedRun> prepared =
        prepare_run(module, first_page, plan.runs.front(), o.dialog);
    if (!prepared) {
      log.line("the settings dialog was cancelled or could not open; nothing written");
      return kExitDialogCancelled;
    }
    // Replaces the first run only; further runs in the plan keep their parameters. This same entry
    // is what save_preset stores at the end.
    plan.runs.front() = prepared->parameters;
  }
  // Loading and the dialog can take long, so a Ctrl-C during them is honoured here, before a job
  // starts.
  if (interrupted()) {
    log.line("interrupted; nothing written");
    return kExitInterrupted;
  }

  const JobContext context{module, plan, o, log, &board};
  const int jobs = o.jobs > 0 ? o.jobs : default_jobs(batch.jobs.size());
  // Hands over the document already loaded for the dialog instead of dropping it; without the
  // dialog the optional is empty.
  const BatchCounts counts = run_batch(batch, context, jobs, std::move(first_input));
  // Tested before the failures, so an interrupted batch gives 130 even if some files failed, and
  // it returns before the preset is saved.
  if (counts.interrupted) {
    log.line(counts.written == 0
                 ? "interrupted; nothing written"
                 : "interrupted; " + summary(counts, batch.jobs.size()) + ", the others not");
    return kExitInterrupted;
  }
  if (batch.to_folder) log.line(summary(counts, batch.jobs.size()));
  if (!o.settings_out.empty()) save_preset(o.settings_out, plan.runs.front(), plan.threads);
  return counts.failed > 0 ? kExitFailure : 0;
}

}  // namespace

// Parsing comes first, and --help, --version or a usage error return from there with the status
// parse_options has set. Everything after it runs inside the try block, where each kind of
// exception gets its own message and status.
int run_bitmorph(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  int status = 0;
  const std::optional<HostOptions> options = parse_options(argc, argv, status, out, err);
  if (!options) return status;
  // Must be a named object: it lives until the function returns and so covers the whole of run(),
  // whereas an unnamed temporary would be gone at the end of this statement.
  const InterruptHandler handler;
  try {
    return run(*options, out, err);
  } catch (const UsageError& e) {
    err << "bitmorph: " << e.what() << "\nTry 'bitmorph --help' for more information.\n";
    return kExitUsage;
  } catch (const HostError& e) {
    err << "bitmorph: " << e.what() << "\n";
    return kExitFailure;
  } catch (const std::bad_alloc&) {
    err << "bitmorph: out of memory\n";
    return kExitFailure;
  }
}
