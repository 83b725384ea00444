// progress: the progress line on stderr, drawn only when stderr is a terminal.
//
//   render_progress()   the text of one line: what is being done, bar, percentage, times
//   clock_text()        a duration as "m:ss" or "h:mm:ss"
//   remaining_time()    the time left, from the share done and the time taken so far
//   ProgressBoard       the line's owner: a thread that redraws it from what the work reports
//   RunProgress         what the filtering of one document tells the board about its runs
//
// Notes
//  1. The board shows one phase at a time: reading or writing a file (bytes of a known
//     total), decoding or encoding (no share known, elapsed time only), filtering a document
//     ("pass k of N" over all its pages and runs), or a batch ("k of N files"). A phase that
//     ends within kQuietStart is never drawn, so small files and short runs print nothing.
//  2. While a module run is attached, every redraw reads its counters (std::atomic_ref,
//     host_counters.h): "Processing_Passes" gives the passes done, so the pass shown is the
//     one the module is on, also where it computes many passes in one sweep, and
//     "Processing_Ptr" / "Processing_Size" the share of that pass.
//  3. A run may stop early (the image stops changing): N counts the passes planned, so the
//     share done and the time left are upper bounds until the document is done. When a run
//     ends, the line is drawn once more at once with the pass it reached: its last pass, the
//     pass at which it stopped early, or after a cancel the pass it was on; the share counts
//     the passes an early stop skipped as done.
//  4. Messages printed while the line is shown go through print_above(), which erases the
//     line first; the next redraw puts it back under the message.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "host/module_access/host_counters.h"

inline constexpr std::chrono::milliseconds kQuietStart{300};
inline constexpr std::chrono::milliseconds kRedrawEvery{100};

// "pass 3 of 10 [######              ]  30%  0:04 elapsed, 0:09 left". Without a share
// (`fraction` empty) only the label and the elapsed time; without an estimate no "left".
std::string render_progress(const std::string& label, std::optional<double> fraction,
                            std::chrono::seconds elapsed,
                            std::optional<std::chrono::seconds> remaining, int bar_width);

std::string clock_text(std::chrono::seconds duration);

// Nothing until a share of at least 1 % has taken at least a second: earlier figures mislead.
std::optional<std::chrono::seconds> remaining_time(double fraction,
                                                   std::chrono::steady_clock::duration elapsed);

class ProgressBoard {
 public:
  explicit ProgressBoard(bool draw);  // no thread at all when `draw` is false
  ~ProgressBoard();                   // erases the line
  ProgressBoard(const ProgressBoard&) = delete;
  ProgressBoard& operator=(const ProgressBoard&) = delete;

  bool drawing() const { return thread_.joinable(); }

  void begin_transfer(const std::string& label, int64_t total_bytes);
  void transfer_progress(int64_t done_bytes);
  void begin_step(const std::string& label);  // decoding, encoding: no share known
  void begin_filtering(int64_t pages, int64_t total_passes);
  void begin_batch(int64_t files);
  void file_finished();
  void end_phase();  // erases the line

  // A module run of the document being filtered: its counters, the passes before it (over
  // all pages and runs), its own passes and the page it belongs to (from 1). detach_run() is
  // called while the counters still hold the run's last values; `cancelled`: the run was
  // cancelled (note 3).
  void attach_run(HostCounters* counters, int64_t passes_before, int64_t passes, int64_t page);
  void detach_run(bool cancelled);

  // Runs `write` (which prints a message on stderr) with the line erased.
  void print_above(const std::function<void()>& write);

 private:
  enum class Phase { none, transfer, step, filtering, batch };
  void begin(Phase phase, const std::string& label);
  void watch();
  void draw(std::chrono::steady_clock::time_point now);  // called with mutex_ held
  std::string line_text(std::chrono::steady_clock::time_point now) const;
  void erase_line();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool shown_ = false;
  Phase phase_ = Phase::none;
  std::string label_;
  std::chrono::steady_clock::time_point started_;
  int64_t total_ = 0;  // bytes, passes or files
  int64_t done_ = 0;
  int64_t pages_ = 1;
  int64_t reached_pass_ = 1;  // filtering, between runs: the pass shown
  // The attached run (filtering only).
  HostCounters* counters_ = nullptr;
  int64_t run_first_pass_ = 0;  // passes before the run
  int64_t run_passes_ = 0;
  int64_t run_page_ = 1;
  std::thread thread_;
};

// The board's view of one document's runs, or nothing when no board is drawing.
class RunProgress {
 public:
  RunProgress(ProgressBoard* board, int64_t pages, int64_t passes_per_page);
  ~RunProgress();
  RunProgress(const RunProgress&) = delete;
  RunProgress& operator=(const RunProgress&) = delete;

  // Around one ExecuteFilter: `page` from 0, `passes_before` within the page. run_finished()
  // while the counters still exist; `cancelled`: the run was cancelled.
  void run_started(HostCounters& counters, int64_t page, int64_t passes_before, int64_t passes);
  void run_finished(bool cancelled);

 private:
  ProgressBoard* board_;
  int64_t passes_per_page_;
};
