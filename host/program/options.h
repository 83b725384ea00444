// options: the command line of bitmorph, parsed with CLI11.
//
//   parse_options()   argv -> HostOptions, or the exit status for --help / a usage error
//   help_text()       what --help prints (also compared with the manual page by a test)
//
// Notes
//  1. --erode N, --dilate N and --iterations N exclude each other; each is kept as the signed
//     count the module uses (erode N -> -N, dilate N -> +N). --open N and --close N are two
//     module runs and exclude the single-run options and the dialog.
//  2. Unset parameters stay empty, so that a preset (--settings) supplies them and any option
//     given on the command line wins over the preset, --alternate=false included.
//  3. --element WxH|cross and --element-file FILE exclude each other; the file is read while
//     the options are parsed, so a bad one is a usage error like a bad value.
//  4. Usage errors print a message and a pointer to --help on stderr and give status 2;
//     --help and --version print on stdout and give 0. parse_options checks the options one
//     by one (an option that takes a value is given once: "--erode given twice: give it
//     once"); how they combine (inputs, outputs, formats) is checked by the batch planner.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "host/image_io/threshold.h"
#include "host/image_io/tiff_io.h"
#include "host/module_access/element.h"
#include "host/module_access/image_file.h"

// Two runs of the module on every page: N erosions then N dilations, or the other way round.
struct NamedOperation {
  enum Kind { open, close } kind = open;
  int32_t count = 0;
};

struct HostOptions {
  std::vector<std::string> inputs;    // "-" is standard input
  std::string files_from;             // --files-from; "-" is standard input
  std::string output;                 // -o; "-" is standard output
  std::string output_folder;          // -O
  std::optional<ImageFormat> format;  // --format
  int jobs = 0;                       // -j; 0: the default for the batch
  bool skip_existing = false;
  std::optional<int32_t> iterations;
  std::optional<bool> alternate;
  std::optional<NamedOperation> operation;
  std::optional<bool> threads;
  std::optional<Element> element;  // --element or --element-file; none: the preset's or 3 x 3
  bool dialog = false;
  bool list = false;
  bool cpu = false;
  bool plain = false;
  std::optional<TiffCompression> compress;  // --compress; TIFF output only
  ThresholdRule threshold;                  // --threshold; grey and colour input only
  std::string module;                       // --module; empty: the default search
  std::string settings_in;
  std::string settings_out;
};

inline constexpr int kMaxJobs = 64;

// Returns the options, or sets `exit_status` (0 after --help/--version, 2 for a usage error)
// having printed what the user needs to `out` / `err`.
std::optional<HostOptions> parse_options(int argc, const char* const* argv, int& exit_status,
                                         std::ostream& out, std::ostream& err);

std::string help_text();
