// batch_plan: which inputs go to which outputs, checked before any work starts.
//
//   plan_batch()         the options as a list of jobs, one per input
//   read_input_list()    the paths of a --files-from list
//   check_output_form()  whether an output format takes --plain and --compress
//
// Notes
//  1. One input goes to -o FILE (or -o - for standard output); any number go to -O FOLDER,
//     each under its own file name. -o with several inputs, -o with -O, and an input "-"
//     with -O (it has no name) are usage errors, as is a folder that would receive two inputs
//     of the same name or an input over itself.
//  2. An output's format is known from its extension (.pbm, .png, .tif, .tiff) or from
//     --format, which replaces the extension under -O. Where neither says (-o - alone, or an
//     input name without a known extension under -O), the output takes the input's format,
//     known once the input is read; `format` is then empty.
//  3. --plain needs PBM output and --compress TIFF output: a planned format that contradicts
//     them is a usage error here, one known only from the input fails that file.
//  4. A --files-from list holds one path a line; empty lines are skipped and a line's final
//     CR is dropped, so lists made on other systems read as meant.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "host/module_access/image_file.h"
#include "host/program/options.h"

inline constexpr char kStandardStream[] = "-";

struct Job {
  std::string input;                  // a path, or "-"
  std::string output;                 // a path, or "-"
  std::optional<ImageFormat> format;  // note 2
};

struct BatchPlan {
  std::vector<Job> jobs;
  bool to_folder = false;  // -O: report every file and a summary
};

// Throws UsageError for the combinations of note 1 and 3, HostError when a list or the
// output folder cannot be read or made.
BatchPlan plan_batch(const HostOptions& options);

// Throws HostError naming `path` when it cannot be read.
std::vector<std::string> read_input_list(const std::string& path);

// Throws UsageError when `format` contradicts --plain or --compress.
void check_output_form(const HostOptions& options, ImageFormat format, const std::string& output);

// The extension written for a format under -O --format.
std::string extension_of(ImageFormat format);
