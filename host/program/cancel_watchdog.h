// cancel_watchdog: the host's promise that Ctrl-C ends a run, kept even if the module is slow.
//
//   CancelWatchdog   a thread that watches interrupted() while ExecuteFilter runs
//
// Notes
//  1. After Ctrl-C the module should see its kill flag and return soon. If it has not returned
//     `grace` after the watchdog saw the interrupt, the watchdog prints
//     "bitmorph: interrupted; the module did not stop in time, nothing written" and ends the
//     process with _exit(130). Nothing has been written at that point (outputs are written
//     only after the run), so leaving at once cannot leave a partial file.
//  2. The destructor stops the thread; call it as soon as ExecuteFilter has returned.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

class CancelWatchdog {
 public:
  explicit CancelWatchdog(std::chrono::milliseconds grace);
  ~CancelWatchdog();
  CancelWatchdog(const CancelWatchdog&) = delete;
  CancelWatchdog& operator=(const CancelWatchdog&) = delete;

 private:
  void watch(std::chrono::milliseconds grace);
  std::mutex mutex_;
  std::condition_variable wake_;
  bool finished_ = false;
  std::thread thread_;
};
