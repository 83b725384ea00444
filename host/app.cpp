// app: bitmorph's top level: options, module, image in, run, image out (see app.h).
#include "host/app.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "host/atomic_file.h"
#include "host/filter_run.h"
#include "host/host_error.h"
#include "host/image_file.h"
#include "host/interrupt.h"
#include "host/module_loader.h"
#include "host/options.h"
#include "host/presets.h"
#include "host/reports.h"

namespace {

// Turns a command line into one filter run and an exit status. Control enters at run_bitmorph,
// which parses the options, sets up the interrupt handler and calls run; run signals failure by
// throwing, and run_bitmorph turns the exception into a line on `err` and a status. Inside run the
// cheap checks come first (usage, display, output folders), then the module is opened, the
// document loaded and each page filtered. The filtered pages stay in memory until the last one is
// done, and only then is the output saved, followed by the settings.
constexpr int kExitInterrupted = 130;

std::vector<std::string> modules_to_list(const HostOptions& o) {
  if (!o.module.empty()) return {o.module};
  std::vector<std::string> paths;
  for (const std::string& folder : default_module_folders(executable_path())) {
    for (std::string& path : modules_in_folder(folder)) paths.push_back(std::move(path));
  }
  return paths;
}

// The status 130 follows the shell's convention for a program ended by SIGINT: 128 plus signal
// number 2.
int report_interrupt(std::ostream& err) {
  err << "bitmorph: interrupted; nothing written\n";
  return kExitInterrupted;
}

void check_usage(const HostOptions& o) {
  if (o.input.empty() && !o.output.empty()) {
    throw UsageError("-o " + o.output + " needs an input image");
  }
  // A run without an input is still valid when settings are to be saved: run then prepares the
  // parameters with a null image and writes just the preset.
  if (o.input.empty() && o.settings_out.empty()) {
    throw UsageError("no input image given (try 'bitmorph --help')");
  }
  if (!o.input.empty() && o.output.empty()) {
    throw UsageError("no output file given: add -o OUTPUT (.pbm, .png, .tif or .tiff)");
  }
  const std::optional<ImageFormat> format =
      o.output.empty() ? std::nullopt : output_format_for(o.output);
  if (!o.output.empty() && !format) {
    throw UsageError(o.output + ": unsupported output format (use .pbm, .png, .tif or .tiff)");
  }
  // An empty `format` also compares unequal to tiff, so --compress without an output file is
  // refused here too.
  if (o.compress && format != ImageFormat::tiff) {
    throw UsageError("--compress applies to TIFF output (.tif, .tiff) only");
  }
}

int run(const HostOptions& o, std::ostream& out, std::ostream& err) {
  if (o.cpu) cpu_report(out);
  if (o.list) {
    const std::vector<std::string> paths = modules_to_list(o);
    if (paths.empty()) throw HostError("no modules found (name one with --module PATH)");
    return list_modules(paths, out) > 0 ? 0 : 1;
  }
  if (o.cpu) return 0;
  check_usage(o);

  FilterParameters parameters;
  bool threads = true;
  // The preset is applied first so that command-line values override it. A field it lacks becomes
  // 0, or true for threads; `o.alternate` can switch alternation on but not off.
  if (!o.settings_in.empty()) {
    const Preset preset = load_preset(o.settings_in);
    parameters.iterations = preset.iterations.value_or(0);
    parameters.alternating = preset.alternating.value_or(0);
    threads = preset.threads.value_or(true);
  }
  if (o.iterations) parameters.iterations = *o.iterations;
  if (o.alternate) parameters.alternating = 1;
  if (o.threads) threads = *o.threads;

  if (o.dialog && std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) {
    throw HostError("--dialog needs a graphical display (DISPLAY and WAYLAND_DISPLAY are unset)");
  }
  // Checked before the module and the image are loaded, so that a bad destination fails before a
  // long run and not after it.
  if (!o.output.empty()) check_writable_folder(o.output);
  if (!o.settings_out.empty()) check_writable_folder(o.settings_out);
  const FilterModule module =
      FilterModule::open(o.module.empty() ? find_default_module(executable_path()) : o.module);
  check_supported_formats(module);

  std::optional<LoadedDocument> loaded;
  if (!o.input.empty()) {
    loaded = load_document(o.input);
    if (!loaded->note.empty()) err << "bitmorph: note: " << loaded->note << "\n";
  }
  const BitImage* first = loaded ? &loaded->pages.front().image : nullptr;
  if (interrupted()) return report_interrupt(err);

  std::optional<PreparedRun> prepared = prepare_run(module, first, parameters, o.dialog);
  if (!prepared) {
    throw HostError("the settings dialog was cancelled or could not open; nothing written");
  }
  // The dialog may have changed the values, so later pages and the saved preset use this copy and
  // not `parameters`.
  const FilterParameters chosen = prepared->parameters;

  if (loaded) {
    // Every page with the parameters of the first (chosen once, in the dialog or not).
    std::vector<Page> results;
    TwoColourPalette palette = black_and_white;
    for (size_t i = 0; i < loaded->pages.size(); ++i) {
      const Page& page = loaded->pages[i];
      std::optional<PreparedRun> page_run;
      // The first page uses the run prepared above; each later page gets its own, with the dialog
      // off so that the user is not asked again.
      if (i > 0) page_run = prepare_run(module, &page.image, chosen, false);
      PreparedRun& run = i == 0 ? *prepared : *page_run;
      RunResult result =
          execute_run(module, run, page.image, threads, ::isatty(STDERR_FILENO) == 1);
      // Returning here drops the pages done so far, since none is saved until the loop ends.
      if (result.interrupted) return report_interrupt(err);
      if (i == 0) palette = result.palette;
      results.push_back(Page{std::move(result.image), page.info});
    }
    SaveOptions save;
    save.pbm_form = o.plain ? PbmForm::plain : PbmForm::raw;
    save.palette = palette;
    if (o.compress) save.compression = *o.compress;
    if (interrupted()) return report_interrupt(err);
    save_document(o.output, results, save);
  }
  if (interrupted()) return report_interrupt(err);
  if (!o.settings_out.empty()) save_preset(o.settings_out, chosen, threads);
  return 0;
}

}  // namespace

int run_bitmorph(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  int status = 0;
  const std::optional<HostOptions> options = parse_options(argc, argv, status, out, err);
  if (!options) return status;
  const InterruptHandler handler;
  try {
    return run(*options, out, err);
  } catch (const UsageError& e) {
    err << "bitmorph: " << e.what() << "\n";
    // UsageError derives from HostError, so its handler has to stand first, or status 2 would
    // become 1.
    return 2;
  } catch (const HostError& e) {
    err << "bitmorph: " << e.what() << "\n";
    return 1;
  } catch (const std::bad_alloc&) {
    err << "bitmorph: out of memory\n";
    return 1;
  }
}
