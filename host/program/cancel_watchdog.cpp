// cancel_watchdog: leaves the process when a cancelled run does not return (see the header).
#include "host/program/cancel_watchdog.h"

#include <unistd.h>

#include "host/program/interrupt.h"

// Starts a thread that checks interrupted() every 20 ms. Once it sees an interrupt it waits up to
// `grace` for the destructor to set finished_, and otherwise ends the process. finished_ changes
// under mutex_, so the wake-up cannot be missed.
CancelWatchdog::CancelWatchdog(std::chrono::milliseconds grace)
    : thread_([this, grace] { watch(grace); }) {}

CancelWatchdog::~CancelWatchdog() {
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void CancelWatchdog::watch(std::chrono::milliseconds grace) {
  std::unique_lock lock(mutex_);
  const auto poll = std::chrono::milliseconds(20);
  while (!wake_.wait_for(lock, poll, [this] { return finished_; })) {
    if (!interrupted()) continue;
    if (wake_.wait_for(lock, grace, [this] { return finished_; })) return;
    static constexpr char message[] =
        "\nbitmorph: interrupted; the module did not stop in time, nothing written\n";
    // write and _exit run no destructors or exit handlers, which could wait on the thread that is
    // stuck.
    [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, message, sizeof message - 1);
    ::_exit(130);
  }
}
