// watched_run: ExecuteFilter inline or on a helper thread (see watched_run.h).
#include "python/src/watched_run.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// How long the parked helper looks for the next run before it sleeps.
constexpr std::chrono::microseconds kRunnerLooks{300};

bool execute_inline(const ModuleApi& api, const uint8_t* block) {
  py::gil_scoped_release release;
  return api.ExecuteFilter(block);
}

// Where a helper run reports its end; lives on the calling thread's stack.
struct Completion {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  bool accepted = false;
  // The last touch of *this by the running thread.
  void finish(bool answer) {
    const std::lock_guard lock(mutex);
    accepted = answer;
    done = true;
    finished.notify_one();
  }
};

// One helper thread kept between calls (note 5 of watched_run.h): starting a thread for each
// long run, and joining it, cost more than waking a parked one.
class ParkedRunner {
 public:
  // Gives the run to the parked thread, started on first use; false when it is busy with
  // another Python thread's run, cannot start, or the process is exiting.
  static bool post(const ModuleApi& api, const uint8_t* block, Completion& run) {
    ParkedRunner* runner = instance();
    if (runner == nullptr || runner->busy_.exchange(true, std::memory_order_acquire)) return false;
    if (!runner->ensure_thread()) {
      runner->busy_.store(false, std::memory_order_release);
      return false;
    }
    {
      const std::lock_guard lock(runner->mutex_);
      runner->job_ = Job{&api, block, &run};
      runner->pending_.store(true, std::memory_order_release);
    }
    runner->wake_.notify_one();
    return true;
  }

 private:
  struct Job {
    const ModuleApi* api = nullptr;
    const uint8_t* block = nullptr;
    Completion* run = nullptr;
  };

  // The process's runner; a fork child gets a new one (the parent's thread is not in it, and
  // the old one's lock may have been held: it is left as it is, never touched again).
  static ParkedRunner* instance();
  friend struct RunnerOwner;

  ParkedRunner() = default;

  bool ensure_thread() {
    if (thread_.joinable()) return true;
    // The thread blocks every signal: Python's handlers run on the main thread anyway.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    try {
      thread_ = std::thread([this] { work(); });
    } catch (const std::system_error&) {
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return thread_.joinable();
  }

  void stop() {
    if (!thread_.joinable()) return;
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
      pending_.store(true, std::memory_order_release);
    }
    wake_.notify_one();
    thread_.join();
  }

  void work() {
    for (;;) {
      // A caller in a loop posts again soon: look for a while before sleeping.
      const Clock::time_point give_up = Clock::now() + kRunnerLooks;
      while (!pending_.load(std::memory_order_acquire) && Clock::now() < give_up) {
        std::this_thread::yield();
      }
      Job job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return pending_.load(std::memory_order_relaxed); });
        pending_.store(false, std::memory_order_relaxed);
        if (stopping_) return;
        job = job_;
      }
      const bool answer = job.api->ExecuteFilter(job.block);
      // Free for the next run before the caller hears of this one's end, so that its next
      // call finds the thread free.
      busy_.store(false, std::memory_order_release);
      job.run->finish(answer);
    }
  }

  std::thread thread_;  // touched by holders of busy_ only
  std::mutex mutex_;
  std::condition_variable wake_;
  Job job_;                // guarded by mutex_
  bool stopping_ = false;  // guarded by mutex_
  std::atomic<bool> pending_{false};
  alignas(64) std::atomic<bool> busy_{false};
};

struct RunnerOwner {
  std::atomic<ParkedRunner*> current{new (std::nothrow) ParkedRunner};
  RunnerOwner() {
    global = this;
    pthread_atfork(nullptr, nullptr, &RunnerOwner::after_fork_in_child);
  }
  ~RunnerOwner() {
    ParkedRunner* runner = current.exchange(nullptr, std::memory_order_acq_rel);
    global = nullptr;
    if (runner == nullptr) return;
    // A run still in progress ends first (its caller waits for it); then the thread stops.
    while (runner->busy_.exchange(true, std::memory_order_acquire)) std::this_thread::yield();
    runner->stop();
    delete runner;
  }
  RunnerOwner(const RunnerOwner&) = delete;
  RunnerOwner& operator=(const RunnerOwner&) = delete;
  static void after_fork_in_child() {
    if (global != nullptr)
      global->current.store(new (std::nothrow) ParkedRunner, std::memory_order_release);
  }
  static inline RunnerOwner* global = nullptr;
};

ParkedRunner* ParkedRunner::instance() {
  static RunnerOwner owner;
  return owner.current.load(std::memory_order_acquire);
}

}  // namespace

bool execute_watched(const ModuleApi& api, const uint8_t* block, HostCounters& counters,
                     const RunWatch& watch) {
  const bool long_run = watch.pixels > 0 && watch.passes > kInlineWork / watch.pixels;
  if (!long_run) return execute_inline(api, block);

  Completion run;
  std::thread helper;
  if (!ParkedRunner::post(api, block, run)) {
    try {
      helper = std::thread([&] { run.finish(api.ExecuteFilter(block)); });
    } catch (const std::system_error&) {
      return execute_inline(api, block);
    }
  }
  std::mutex& mutex = run.mutex;
  std::condition_variable& finished = run.finished;
  const bool& done = run.done;

  // Anything that leaves the watch loop raises the kill flag and waits for the helper first:
  // the module must be done with the buffers before they go.
  std::exception_ptr failure;
  {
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
          const int64_t done = passes_done(counters.processing_passes, watch.passes, false);
          const int64_t pass = watch.passes_before + std::min(done + 1, watch.passes);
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
  if (helper.joinable()) helper.join();
  if (failure) std::rethrow_exception(failure);
  return run.accepted;
}
