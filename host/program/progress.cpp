// progress: the progress line and the thread that keeps it current (see progress.h).
#include "host/program/progress.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace {

using Clock = std::chrono::steady_clock;

// Keeps one status line on the terminal current while other code does the work. Callers record
// what they are doing under the board's mutex, and a second thread wakes every kRedrawEvery, turns
// that state into text and writes it. During a filter run that thread also reads the module's
// counters, so the line moves on without a call from the worker. A begin call opens a phase, runs
// are attached and detached inside a filtering phase, and end_phase() closes it and clears the
// line.
void put_stderr(const std::string& text) {
  [[maybe_unused]] ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
}

std::string two_digits(int64_t value) {
  return (value < 10 ? "0" : "") + std::to_string(value);
}

}  // namespace

// 3725 seconds give "1:02:05" and 65 give "1:05"; a negative duration shows as "0:00".
std::string clock_text(std::chrono::seconds duration) {
  const int64_t total = std::max<int64_t>(0, duration.count());
  const int64_t hours = total / 3600, minutes = total / 60 % 60, seconds = total % 60;
  if (hours > 0)
    return std::to_string(hours) + ":" + two_digits(minutes) + ":" + two_digits(seconds);
  return std::to_string(minutes) + ":" + two_digits(seconds);
}

std::optional<std::chrono::seconds> remaining_time(double fraction, Clock::duration elapsed) {
  // Tested before the finished case, so work completed within its first second gives no estimate
  // instead of zero.
  if (fraction < 0.01 || elapsed < std::chrono::seconds(1)) return std::nullopt;
  if (fraction >= 1) return std::chrono::seconds(0);
  // Assumes a steady rate: a quarter done in 10 s leaves 10 * 0.75 / 0.25 = 30 s.
  const double seconds = std::chrono::duration<double>(elapsed).count() * (1 - fraction) / fraction;
  return std::chrono::seconds(static_cast<int64_t>(std::min(seconds, 1e9) + 0.5));
}

std::string render_progress(const std::string& label, std::optional<double> fraction,
                            std::chrono::seconds elapsed,
                            std::optional<std::chrono::seconds> remaining, int bar_width) {
  std::string text = label;
  if (fraction) {
    // The clamp keeps `filled` within 0..bar_width; a negative difference below would turn into a
    // huge size_t.
    const double share = std::clamp(*fraction, 0.0, 1.0);
    const auto filled = static_cast<int>(share * bar_width);
    // Truncated, not rounded: a share of 0.999 still shows 99%, and 100% needs the full share.
    const auto percent = static_cast<int>(share * 100);
    text += " [";
    text.append(static_cast<size_t>(filled), '#');
    text.append(static_cast<size_t>(bar_width - filled), ' ');
    char number[8];
    std::snprintf(number, sizeof number, "%3d%%", percent);
    text += std::string("] ") + number;
  }
  text += "  " + clock_text(elapsed) + " elapsed";
  if (remaining) text += ", " + clock_text(*remaining) + " left";
  return text;
}

ProgressBoard::ProgressBoard(bool draw) {
  if (draw) thread_ = std::thread([this] { watch(); });
}

ProgressBoard::~ProgressBoard() {
  if (!thread_.joinable()) return;
  {
    // Changed under the mutex so that the watcher cannot test stopping_, miss the notification and
    // then sleep on.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
  // Needs no lock, as the watcher thread has ended.
  erase_line();
}

void ProgressBoard::begin(Phase phase, const std::string& label) {
  if (!drawing()) return;
  std::lock_guard lock(mutex_);
  erase_line();
  phase_ = phase;
  label_ = label;
  // Restarts the quiet period too: a new phase stays hidden until it has itself lasted
  // kQuietStart.
  started_ = Clock::now();
  total_ = 0;
  done_ = 0;
  counters_ = nullptr;
}

void ProgressBoard::begin_transfer(const std::string& label, int64_t total_bytes) {
  begin(Phase::transfer, label);
  // Locked only after begin() returns, because begin() takes the same non-recursive mutex.
  std::lock_guard lock(mutex_);
  total_ = total_bytes;
}

void ProgressBoard::transfer_progress(int64_t done_bytes) {
  if (!drawing()) return;
  std::lock_guard lock(mutex_);
  done_ = done_bytes;
}

void ProgressBoard::begin_step(const std::string& label) {
  begin(Phase::step, label);
}

void ProgressBoard::begin_filtering(int64_t pages, int64_t total_passes) {
  begin(Phase::filtering, "");
  std::lock_guard lock(mutex_);
  pages_ = pages;
  total_ = total_passes;
  // Before the first run the line shows pass 1, or pass 0 when no passes are planned.
  reached_pass_ = std::min<int64_t>(1, total_passes);
}

void ProgressBoard::begin_batch(int64_t files) {
  begin(Phase::batch, "");
  std::lock_guard lock(mutex_);
  total_ = files;
}

void ProgressBoard::file_finished() {
  if (!drawing()) return;
  std::lock_guard lock(mutex_);
  ++done_;
}

void ProgressBoard::end_phase() {
  if (!drawing()) return;
  std::lock_guard lock(mutex_);
  erase_line();
  phase_ = Phase::none;
  counters_ = nullptr;
}

void ProgressBoard::attach_run(HostCounters* counters, int64_t passes_before, int64_t passes,
                               int64_t page) {
  if (!drawing()) return;
  std::lock_guard lock(mutex_);
  counters_ = counters;
  run_first_pass_ = passes_before;
  run_passes_ = std::max<int64_t>(passes, 1);
  run_page_ = page;
}

void ProgressBoard::detach_run(bool cancelled) {
  if (!drawing()) return;
  std::lock_guard lock(mutex_);
  if (counters_ == nullptr) return;
  // With 4 passes before the run, 10 planned and 3 done, a cancel gives reached_pass_ 8 and done_
  // 7; an early stop gives reached_pass_ 7 and done_ 14.
  const int64_t passes = passes_done(counters_->processing_passes, run_passes_, !cancelled);
  counters_ = nullptr;
  if (cancelled) {
    reached_pass_ = run_first_pass_ + std::min(passes + 1, run_passes_);
    done_ = run_first_pass_ + passes;
  } else {
    reached_pass_ = run_first_pass_ + passes;
    done_ = run_first_pass_ + run_passes_;
  }
  // counters_ is null by now, so line_text() takes the values just stored instead of reading the
  // module.
  draw(Clock::now());
}

void ProgressBoard::print_above(const std::function<void()>& write) {
  // Held while `write` runs, so no redraw can land inside the message. `write` must therefore not
  // call board methods that lock.
  std::lock_guard lock(mutex_);
  erase_line();
  write();
}

void ProgressBoard::erase_line() {
  if (!shown_) return;
  put_stderr("\r\033[K");
  shown_ = false;
}

std::string ProgressBoard::line_text(Clock::time_point now) const {
  std::optional<double> fraction;
  std::string label = label_;
  switch (phase_) {
    case Phase::transfer:
      if (total_ > 0) fraction = static_cast<double>(done_) / static_cast<double>(total_);
      break;
    case Phase::step:
    case Phase::none:
      break;
    case Phase::batch:
      label = std::to_string(done_) + " of " + std::to_string(total_) + " files";
      fraction = total_ > 0 ? static_cast<double>(done_) / static_cast<double>(total_) : 0.0;
      break;
    case Phase::filtering: {
      double passes = static_cast<double>(done_);
      int64_t pass = reached_pass_;
      if (counters_ != nullptr) {
        const int64_t within = passes_done(counters_->processing_passes, run_passes_, false);
        const int32_t size = load_counter(counters_->processing_size);
        const int32_t done = load_counter(counters_->processing_ptr);
        // Adds the part of the current pass: 4 passes before, 2 done in this run and 50 of 200
        // processed make 6.25 passes, shown as pass 7. A run with all its passes done adds no
        // share, and a size of 0 is never divided by.
        const double share = within < run_passes_ && size > 0
                                 ? std::clamp(static_cast<double>(done) / size, 0.0, 1.0)
                                 : 0.0;
        passes = static_cast<double>(run_first_pass_ + within) + share;
        pass = run_first_pass_ + std::min(within + 1, run_passes_);
      }
      label = "pass " + std::to_string(pass) + " of " + std::to_string(total_);
      if (pages_ > 1) {
        label =
            "page " + std::to_string(run_page_) + " of " + std::to_string(pages_) + ", " + label;
      }
      fraction = total_ > 0 ? passes / static_cast<double>(total_) : 0.0;
      break;
    }
  }
  const Clock::duration elapsed = now - started_;
  const auto remaining = fraction ? remaining_time(*fraction, elapsed) : std::nullopt;
  return render_progress(label, fraction, std::chrono::duration_cast<std::chrono::seconds>(elapsed),
                         remaining, 24);
}

void ProgressBoard::watch() {
  // wait_for() gives up the mutex while it sleeps and holds it again when it returns, which is
  // what draw() requires.
  std::unique_lock lock(mutex_);
  while (!wake_.wait_for(lock, kRedrawEvery, [this] { return stopping_; })) draw(Clock::now());
}

void ProgressBoard::draw(Clock::time_point now) {
  if (phase_ == Phase::none || now - started_ < kQuietStart) return;
  // The trailing escape clears what a longer previous line left behind.
  put_stderr("\rbitmorph: " + line_text(now) + "\033[K");
  shown_ = true;
}

// A board that is not drawing is stored as null, which turns the other methods into no-ops.
RunProgress::RunProgress(ProgressBoard* board, int64_t pages, int64_t passes_per_page)
    : board_(board != nullptr && board->drawing() ? board : nullptr),
      passes_per_page_(passes_per_page) {
  if (board_ != nullptr) board_->begin_filtering(pages, pages * passes_per_page);
}

RunProgress::~RunProgress() {
  // Being in the destructor, this closes the phase also when an exception ends the filtering.
  if (board_ != nullptr) board_->end_phase();
}

void RunProgress::run_started(HostCounters& counters, int64_t page, int64_t passes_before,
                              int64_t passes) {
  if (board_ == nullptr) return;
  // With 5 passes per page, page index 2 and 1 pass before, the run starts after 11 passes and is
  // shown as page 3.
  board_->attach_run(&counters, page * passes_per_page_ + passes_before, passes, page + 1);
}

void RunProgress::run_finished(bool cancelled) {
  if (board_ != nullptr) board_->detach_run(cancelled);
}
