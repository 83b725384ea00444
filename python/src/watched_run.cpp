// watched_run: ExecuteFilter inline or on a helper thread (see watched_run.h).
#include "python/src/watched_run.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

bool execute_inline(const ModuleApi& api, const uint8_t* block) {
  py::gil_scoped_release release;
  return api.ExecuteFilter(block);
}

// The pass the counter shows, from its restarts (note 2 of watched_run.h).
class PassCounter {
 public:
  explicit PassCounter(HostCounters& counters) : counters_(counters) {}
  void sample() {
    const int32_t done = load_counter(counters_.processing_ptr);
    if (done < last_done_) ++restarts_;
    last_done_ = done;
  }
  int64_t restarts() const { return restarts_; }
  int32_t done() const { return last_done_; }

 private:
  HostCounters& counters_;
  int64_t restarts_ = 0;
  int32_t last_done_ = 0;
};

}  // namespace

bool execute_watched(const ModuleApi& api, const uint8_t* block, HostCounters& counters,
                     const RunWatch& watch) {
  const bool long_run = watch.pixels > 0 && watch.passes > kInlineWork / watch.pixels;
  if (!long_run) return execute_inline(api, block);

  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  bool accepted = false;
  std::thread helper;
  try {
    helper = std::thread([&] {
      const bool answer = api.ExecuteFilter(block);
      const std::lock_guard lock(mutex);
      accepted = answer;
      done = true;
      finished.notify_one();
    });
  } catch (const std::system_error&) {
    return execute_inline(api, block);
  }

  // Anything that leaves the watch loop raises the kill flag and waits for the helper first:
  // the module must be done with the buffers before they go.
  PassCounter passes(counters);
  std::exception_ptr failure;
  {
    py::gil_scoped_release release;
    Clock::time_point next_signals = Clock::now() + kSignalsEvery;
    Clock::time_point next_progress = Clock::now() + kProgressEvery;
    std::unique_lock lock(mutex);
    while (!failure && !finished.wait_for(lock, kSampleEvery, [&] { return done; })) {
      passes.sample();
      const Clock::time_point now = Clock::now();
      const bool signals = now >= next_signals;
      const bool report = !watch.progress.is_none() && now >= next_progress;
      if (!signals && !report) continue;
      lock.unlock();
      try {
        py::gil_scoped_acquire acquire;
        if (signals) {
          next_signals = now + kSignalsEvery;
          if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        }
        if (report) {
          next_progress = now + kProgressEvery;
          const int64_t pass = watch.passes_before + std::min(passes.restarts() + 1, watch.passes);
          watch.progress(pass, passes.done(), watch.pixels);
        }
      } catch (...) {
        failure = std::current_exception();
      }
      lock.lock();
    }
    if (failure) {
      store_counter(counters.kill_signal, 1);
      finished.wait(lock, [&] { return done; });
    }
  }
  helper.join();
  if (failure) std::rethrow_exception(failure);
  return accepted;
}
