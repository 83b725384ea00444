// batch_plan: inputs to outputs (see batch_plan.h).
#include "host/program/batch_plan.h"

#include <filesystem>
#include <map>
#include <system_error>

#include "host/image_io/host_error.h"
#include "host/module_access/atomic_file.h"

namespace fs = std::filesystem;

namespace {

// Turns the options into jobs, or throws before image work begins. plan_batch gathers paths
// through all_inputs, which appends a --files-from list to those given directly, then picks one
// branch: folder output, no input, several inputs, or a single output. Under -O, folder_job names
// each output and plan_batch refuses clashes between them. Formats known by then are checked last
// by check_output_form; run_job calls the same function again once an open format is settled.
bool is_stream(const std::string& path) {
  return path == kStandardStream;
}

std::vector<std::string> all_inputs(const HostOptions& o) {
  std::vector<std::string> inputs = o.inputs;
  if (!o.files_from.empty()) {
    for (std::string& path : read_input_list(o.files_from)) inputs.push_back(std::move(path));
  }
  // The list itself and every "-" among the paths count, including a "-" read from the list. So
  // --files-from - together with an input "-" counts 2 and is refused, since the first reader
  // would leave nothing for the second.
  int from_stream = is_stream(o.files_from) ? 1 : 0;
  for (const std::string& input : inputs) from_stream += is_stream(input) ? 1 : 0;
  if (from_stream > 1) throw UsageError("standard input (-) can be read only once");
  return inputs;
}

// An existing folder, made (with its parents) when missing.
void make_output_folder(const std::string& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  // An error is forgiven if the folder is there all the same.
  if (error && !fs::is_directory(folder)) {
    throw HostError(folder + ": cannot make the output folder: " + error.message());
  }
  if (!fs::is_directory(folder)) throw HostError(folder + ": not a folder");
}

// Compares the files themselves, not the spelling of the paths, so links and relative forms are
// seen through. An output that does not exist yet gives an error or false, and so counts as
// different.
bool same_file(const std::string& a, const std::string& b) {
  std::error_code error;
  return fs::equivalent(a, b, error) && !error;
}

Job folder_job(const HostOptions& o, const std::string& input) {
  if (is_stream(input)) {
    throw UsageError("standard input (-) has no name to write under -O; use -o");
  }
  fs::path name = fs::path(input).filename();
  if (name.empty() || name == "." || name == "..") {
    throw UsageError(input + ": not a file name to write under -O");
  }
  // Only the last extension is replaced: in/page.1.tif with --format png becomes page.1.png in the
  // output folder.
  if (o.format) name.replace_extension(extension_of(*o.format));
  Job job{input, (fs::path(o.output_folder) / name).string(), o.format};
  if (!job.format) job.format = output_format_for(job.output);
  return job;
}

}  // namespace

std::string extension_of(ImageFormat format) {
  switch (format) {
    case ImageFormat::png:
      return ".png";
    case ImageFormat::tiff:
      return ".tif";
    case ImageFormat::pbm:
      break;
  }
  return ".pbm";
}

std::vector<std::string> read_input_list(const std::string& path) {
  const std::vector<uint8_t> bytes =
      is_stream(path) ? read_standard_input("standard input") : read_whole_file(path);
  std::vector<std::string> paths;
  std::string line;
  // Ends a line for both callers, the newline and the end of the data. The bytes
  // "a.tif\r\n\nb.pbm" give a.tif and b.pbm: the CR goes, the empty line adds nothing, and the
  // call after the loop picks up the unterminated last line. Spaces are kept as part of the path.
  auto finish_line = [&] {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) paths.push_back(line);
    line.clear();
  };
  for (const uint8_t byte : bytes) {
    if (byte == '\n') {
      finish_line();
    } else {
      line.push_back(static_cast<char>(byte));
    }
  }
  finish_line();
  return paths;
}

void check_output_form(const HostOptions& o, ImageFormat format, const std::string& output) {
  const std::string name = is_stream(output) ? "standard output" : output;
  if (o.plain && format != ImageFormat::pbm) {
    throw UsageError(name + ": --plain applies to PBM output only");
  }
  if (o.compress && format != ImageFormat::tiff) {
    throw UsageError(name + ": --compress applies to TIFF output (.tif, .tiff) only");
  }
}

BatchPlan plan_batch(const HostOptions& o) {
  const bool informational = o.list || o.cpu;
  const std::vector<std::string> inputs = all_inputs(o);
  const bool has_output = !o.output.empty() || !o.output_folder.empty();
  if (informational) {
    if (!inputs.empty() || has_output || !o.files_from.empty()) {
      throw UsageError("--list and --cpu take no input or output");
    }
    return {};
  }
  if (!o.output.empty() && !o.output_folder.empty()) {
    throw UsageError("-o and -O exclude each other: one output file, or a folder for many");
  }
  BatchPlan plan;
  if (!o.output_folder.empty()) {
    plan.to_folder = true;
    // A list that was given but holds no paths is not an error here: the plan then has no jobs.
    if (inputs.empty() && o.files_from.empty()) {
      throw UsageError("-O " + o.output_folder + " needs input images");
    }
    make_output_folder(o.output_folder);
    std::map<std::string, std::string> writers;  // output -> input
    for (const std::string& input : inputs) {
      Job job = folder_job(o, input);
      // Must precede the writing of any job, because an output that replaces its own input would
      // destroy the source.
      if (same_file(job.input, job.output)) {
        throw UsageError(input + ": -O " + o.output_folder + " would write it over itself");
      }
      // emplace keeps the first input for an output, so the message can name both. a/x.tif and
      // b/x.tif clash, and so do x.tif and x.pbm under --format png.
      const auto [at, fresh] = writers.emplace(job.output, input);
      if (!fresh) {
        throw UsageError(at->second + " and " + input + " would both be written to " + job.output);
      }
      plan.jobs.push_back(std::move(job));
    }
  } else if (inputs.empty()) {
    if (!o.output.empty()) throw UsageError("-o " + o.output + " needs an input image");
    // Without input or output the plan may stay empty only when settings_out is set.
    if (o.settings_out.empty()) throw UsageError("no input image given");
  } else if (inputs.size() > 1) {
    throw UsageError("several inputs need an output folder: -O FOLDER instead of -o");
  } else if (o.output.empty()) {
    throw UsageError("no output given: add -o OUTPUT (.pbm, .png, .tif or .tiff) or -O FOLDER");
  } else if (is_stream(o.output)) {
    // A stream has no extension, so o.format is passed on even when empty; run_job then falls back
    // to the input's format.
    plan.jobs.push_back(Job{inputs.front(), o.output, o.format});
  } else {
    if (o.format) {
      throw UsageError("--format applies to -o - and -O; the name " + o.output +
                       " gives its format by its extension");
    }
    const std::optional<ImageFormat> format = output_format_for(o.output);
    if (!format) {
      throw UsageError(o.output + ": unsupported output format (use .pbm, .png, .tif or .tiff)");
    }
    plan.jobs.push_back(Job{inputs.front(), o.output, format});
  }
  for (const Job& job : plan.jobs) {
    if (job.format) check_output_form(o, *job.format, job.output);
  }
  return plan;
}
