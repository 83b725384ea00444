// watched_run: ExecuteFilter inline or on a helper thread (see watched_run.h).
#include "python/src/watched_run.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>

#include "modules/core/threads/parked_team.h"

namespace {

using Clock = std::chrono::steady_clock;

// The helper (note 5): a team of one parked thread, the package's own, so that a long run never
// waits for another Python thread's conversions. The platform's stack: it runs the module's
// code. A caller in a loop posts again soon, so it looks for the next run for a while before it
// sleeps.
constinit FilterSpace::ParkedTeam helper_team(FilterSpace::TeamOptions{
    .max_workers = 1, .stack_bytes = 0, .awake = std::chrono::microseconds(300)});

bool execute_inline(const ModuleApi& api, const uint8_t* block) {
  py::gil_scoped_release release;
  return api.ExecuteFilter(block);
}

// One watched run: the helper's side (work) and the calling thread's (watch); lives on the
// calling thread's stack, which RunBeside leaves only once both have returned.
struct WatchedRun {
  WatchedRun(const ModuleApi& api_, const uint8_t* block_, HostCounters& counters_,
             const RunWatch& watch_)
      : api(api_), block(block_), counters(counters_), watch(watch_) {}

  const ModuleApi& api;
  const uint8_t* block;
  HostCounters& counters;
  const RunWatch& watch;
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;  // guarded by mutex
  bool accepted = false;
  std::exception_ptr failure;  // what ended the watch early (note 3), read after RunBeside

  static void helper_side(void* context) noexcept {
    auto* run = static_cast<WatchedRun*>(context);
    const bool answer = run->api.ExecuteFilter(run->block);
    const std::lock_guard lock(run->mutex);
    run->accepted = answer;
    run->done = true;
    run->finished.notify_one();
  }

  static void caller_side(void* context) noexcept {
    auto* run = static_cast<WatchedRun*>(context);
    try {
      run->watch_until_done();
    } catch (...) {
      // The kill flag ends the run; RunBeside returns only once the helper has.
      store_counter(run->counters.kill_signal, 1);
      if (!run->failure) run->failure = std::current_exception();
    }
  }

  // Anything that leaves the watch loop raises the kill flag and waits for the helper first:
  // the module must be done with the buffers before they go.
  void watch_until_done() {
    py::gil_scoped_release release;
    const bool reporting = !watch.progress.is_none();
    Clock::time_point next_signals = Clock::now() + kSignalsEvery;
    Clock::time_point next_progress = Clock::now() + kProgressEvery;
    std::unique_lock lock(mutex);
    while (!failure && !finished.wait_until(
                           lock, reporting ? std::min(next_signals, next_progress) : next_signals,
                           [&] { return done; })) {
      const Clock::time_point now = Clock::now();
      const bool signals = now >= next_signals;
      const bool report = reporting && now >= next_progress;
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
          const int64_t passes = passes_done(counters.processing_passes, watch.passes, false);
          const int64_t pass = watch.passes_before + std::min(passes + 1, watch.passes);
          watch.progress(pass, load_counter(counters.processing_ptr), watch.pixels);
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
};

}  // namespace

bool is_watched_run(int64_t pixels, int64_t passes) {
  return pixels > 0 && passes > kInlineWork / pixels;
}

bool execute_watched(const ModuleApi& api, const uint8_t* block, HostCounters& counters,
                     const RunWatch& watch) {
  if (!is_watched_run(watch.pixels, watch.passes)) return execute_inline(api, block);

  WatchedRun run(api, block, counters, watch);
  if (!helper_team.RunBeside(&WatchedRun::helper_side, &WatchedRun::caller_side, &run)) {
    return execute_inline(api, block);  // no thread to be had (note 4)
  }
  if (run.failure) std::rethrow_exception(run.failure);
  return run.accepted;
}
