// watched_run: one ExecuteFilter with the GIL released; a long one runs on a helper thread while
// the calling thread keeps Python responsive (Ctrl-C, progress).
//
//   RunWatch         what the caller wants to hear about the run, and where it stands in the call
//   execute_watched()  the run, inline or watched
//
// Notes
//  1. A run of fewer than kInlineWork pixel-passes is called inline with the GIL released:
//     it ends within a few milliseconds, and a thread start would cost more than it saves.
//  2. A longer run goes to a helper thread. The calling thread waits without the GIL;
//     every kSignalsEvery it takes the GIL for PyErr_CheckSignals (the handlers run on the main
//     thread only, hence this thread does the waiting), and every kProgressEvery it calls
//     progress(pass, done, total) with the pass the module is on ("Processing_Passes" + 1, as
//     the bitmorph program's progress line shows it) and the pixels done of it
//     ("Processing_Ptr").
//  3. When a handler raises (KeyboardInterrupt from Ctrl-C) or progress raises, the module's
//     kill flag is raised (a relaxed atomic store of 1), the run ends within a row of each
//     thread, and the exception propagates once the helper has returned: the module never
//     touches the buffers after this function. The input is untouched; the output's pixels
//     are unspecified.
//  4. When no helper thread can be had, the run is called inline (no Ctrl-C, no progress).
//  5. The helper is one thread parked between calls, a ParkedTeam of its own
//     (modules/core/threads/parked_team.h): started on the first long run (its signals
//     blocked), joined at exit; a fork child starts a new one when it needs it. While it serves
//     one Python thread's run, another's gets a thread of its own for the call.
#pragma once

#include <pybind11/pybind11.h>

#include <chrono>
#include <cstdint>

#include "host/module_access/host_counters.h"
#include "host/module_access/module_loader.h"

namespace py = pybind11;

inline constexpr int64_t kInlineWork = int64_t{1} << 27;
inline constexpr std::chrono::milliseconds kSignalsEvery{25};
inline constexpr std::chrono::milliseconds kProgressEvery{200};

struct RunWatch {
  py::handle progress;        // a callable, or None
  int64_t pixels = 0;         // width x height
  int64_t passes = 0;         // the run's passes (fewer when it stops early)
  int64_t passes_before = 0;  // passes of the call's runs before this one
};

// Whether a run of `passes` on `pixels` goes to the helper thread (note 2) rather than inline.
bool is_watched_run(int64_t pixels, int64_t passes);

// ExecuteFilter's answer. Throws py::error_already_set after a cancel (note 3). Called with the
// GIL held.
bool execute_watched(const ModuleApi& api, const uint8_t* block, HostCounters& counters,
                     const RunWatch& watch);
