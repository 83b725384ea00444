// app: the bitmorph program as a function, so that tests can drive it in-process.
//
//   run_bitmorph()   parses the command line and does the work; returns the exit status
//
// Notes
//  1. Exit status: 0 done; 1 a failure (unreadable input, module refused, unwritable output,
//     dialog cancelled); 2 a usage error; 130 interrupted by Ctrl-C. Every failure prints one
//     line "bitmorph: FILE: problem" on stderr.
//  2. Outputs (the image, the preset) are written only after the run has succeeded, each
//     through a temporary file in its own folder, so a failure or an interrupt leaves no file.
//  3. The SIGINT handler is in place for the whole call: a Ctrl-C while the image loads ends
//     the program with 130 before the run, one during the run cancels it (interrupt.h).
#pragma once

#include <ostream>

int run_bitmorph(int argc, const char* const* argv, std::ostream& out, std::ostream& err);
