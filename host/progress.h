// progress: the progress bar shown on stderr while the filter runs.
//
//   render_progress()   the text of one bar for done / total
//   ProgressWatcher     a thread that redraws the bar from the host counters
//
// Notes
//  1. The watcher only reads the counters (through std::atomic_ref, host_counters.h); the
//     module owns the writes. "Processing_Ptr" restarts at 0 for every pass, so the bar shows
//     the current pass, and the count of restarts gives the pass number.
//  2. Nothing is drawn unless `draw` is true (the caller passes isatty(2)): logs and test
//     runs stay clean. The line is erased when the watcher stops.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "host/host_counters.h"

// "pass 3 [##########          ]  50%"; a total of 0 or less shows 0 %.
std::string render_progress(int64_t done, int64_t total, int pass, int bar_width);

class ProgressWatcher {
 public:
  // Starts the thread when `draw` is true; otherwise does nothing at all.
  ProgressWatcher(HostCounters& counters, bool draw);
  ~ProgressWatcher();  // stops the thread and erases the line
  ProgressWatcher(const ProgressWatcher&) = delete;
  ProgressWatcher& operator=(const ProgressWatcher&) = delete;

 private:
  void watch();
  HostCounters& counters_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};
