// filter_run: one run of the module on one image, the way a host application drives it.
//
//   check_supported_formats()  GetSupportedFormats must offer packed one-bit pins
//                              (module_formats.h, shared with the Python extension)
//   prepare_run()              CreateFilterSettings: parameters (dialog or silent), output pin
//   execute_run()              ExecuteFilter with the caller's counters, and Ctrl-C
//
// Notes
//  1. prepare_run sends a request with "InputImage0" and the parameters only, so the module
//     builds the output pin and its buffer. The buffer is held in a ModuleImageBuffer and the
//     answer block in a ModuleBlock; both go back to the module (ReleaseImageBuffer,
//     ReleaseBlock) on every path, also when an exception leaves.
//  2. Without an input image (`input` null) the request carries a 0 x 0 pin with no buffer:
//     the module then builds no output pin but still writes the parameters back, which is
//     all --save-settings needs.
//  3. The input buffer is the image's own vector, exactly stride * height bytes; the module
//     only reads it. The output is copied out of the module's buffer with the stride of the
//     answer's pin, and padding bits are cleared.
//  4. While ExecuteFilter runs, a CancelWatchdog ends the process with 130 if the module has
//     not returned half a second after Ctrl-C (cancel_watchdog.h).
//  5. ExecuteFilter answers false when no pass runs (0 iterations) although the output then
//     holds a copy of the input; that case is a success here.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "host/image_io/bit_image.h"
#include "host/module_access/module_formats.h"
#include "host/module_access/module_loader.h"
#include "host/module_access/module_memory.h"
#include "host/module_access/request.h"

struct PreparedRun {
  std::unique_ptr<xml_node> request;  // the answer's tree, to be completed for ExecuteFilter
  FilterParameters parameters;        // as the module wrote them back (dialog choice)
  std::optional<OutputPin> output;    // absent for the image-less request of note 2
  ModuleImageBuffer output_buffer;
};

// Nothing when the user cancelled the dialog. Throws HostError for a failure.
std::optional<PreparedRun> prepare_run(const FilterModule& module, const BitImage* input,
                                       const FilterParameters& parameters, bool dialog);

struct RunResult {
  bool interrupted = false;  // Ctrl-C arrived: `image` is not to be written
  BitImage image;
  TwoColourPalette palette = black_and_white;
};

// Throws HostError when the module refuses the run. `counters` are the ones the request
// names, so that a progress display can watch them while the call runs.
RunResult execute_run(const FilterModule& module, PreparedRun& prepared, const BitImage& input,
                      bool threads, HostCounters& counters);
