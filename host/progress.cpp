// progress: rendering and the watcher thread (see progress.h).
#include "host/progress.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>

// Draws a bar for the current pass from counters that a filter updates while it runs. The watcher
// thread polls them every 100 ms, works out the pass number and writes the line over the previous
// one. Destroying the watcher stops the thread, then erases the line.
std::string render_progress(int64_t done, int64_t total, int pass, int bar_width) {
  const int64_t percent = total > 0 ? std::clamp<int64_t>(done * 100 / total, 0, 100) : 0;
  const int64_t filled =
      total > 0 ? std::clamp<int64_t>(done * bar_width / total, 0, bar_width) : 0;
  std::string text = "pass " + std::to_string(pass) + " [";
  text.append(static_cast<size_t>(filled), '#');
  text.append(static_cast<size_t>(bar_width - filled), ' ');
  const std::string number = std::to_string(percent);
  // Pads the number to three places, so 7 and 100 take the same width and the line keeps its
  // length.
  text += "] " + std::string(3 - std::min<size_t>(3, number.size()), ' ') + number + "%";
  return text;
}

ProgressWatcher::ProgressWatcher(HostCounters& counters, bool draw) : counters_(counters) {
  if (draw) thread_ = std::thread([this] { watch(); });
}

ProgressWatcher::~ProgressWatcher() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
  static constexpr char erase[] = "\r\033[K";
  // Leaves out the array's terminating null.
  [[maybe_unused]] ssize_t ignored = ::write(STDERR_FILENO, erase, sizeof erase - 1);
}

void ProgressWatcher::watch() {
  int pass = 1;
  int32_t last_done = 0;
  std::unique_lock lock(mutex_);
  while (!wake_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stopping_; })) {
    const int32_t total = load_counter(counters_.processing_size);
    const int32_t done = load_counter(counters_.processing_ptr);
    // A count lower than at the last poll means a new pass: 900 followed by 40 moves pass 1 to 2.
    if (done < last_done) ++pass;
    last_done = done;
    const std::string line = "\rbitmorph: " + render_progress(done, total, pass, 30);
    [[maybe_unused]] ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  }
}
