// options: the command line of bitmorph, parsed with CLI11.
//
//   parse_options()   argv -> HostOptions, or the exit status for --help / a usage error
//
// Notes
//  1. --erode N, --dilate N and --iterations N exclude each other; each is kept as the signed
//     count the module uses (erode N -> -N, dilate N -> +N).
//  2. Unset parameters stay empty, so that a preset (--settings) supplies them and any option
//     given on the command line wins over the preset.
//  3. Usage errors print CLI11's message and a pointer to --help on stderr and give status 2;
//     --help and --version print on stdout and give 0.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "host/tiff_io.h"

struct HostOptions {
  std::string input;   // empty: no image (only with --save-settings)
  std::string output;  // -o
  std::optional<int32_t> iterations;
  bool alternate = false;
  std::optional<bool> threads;
  bool dialog = false;
  bool list = false;
  bool cpu = false;
  bool plain = false;
  std::optional<TiffCompression> compress;  // --compress; TIFF output only
  std::string module;                       // --module; empty: the default search
  std::string settings_in;
  std::string settings_out;
};

// Returns the options, or sets `exit_status` (0 after --help/--version, 2 for a usage error)
// having printed what the user needs to `out` / `err`.
std::optional<HostOptions> parse_options(int argc, const char* const* argv, int& exit_status,
                                         std::ostream& out, std::ostream& err);
