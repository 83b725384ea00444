// Progress reporting into the host's counter; see progress.h for the rules.
//
// Functions
//   FilterSpace::UpdateFilterStatus
//
// Notes
//  1. With an updater (a threaded pass) only batches above kBatchPixels are published. Taking
//     the shared lock for every row of every task serialises the workers on one cache line:
//     with 15 workers a pass over 8192 x 8192 pixels took over a hundred times as long as
//     without a host counter. Batches of at least kBatchPixels, and on large images of about
//     1/kBatchesPerPass of the image, keep that cost small and the host's view fine enough
//     for any progress display.
//  2. Sums wrap like the host's 32-bit counter instead of overflowing (which would be
//     undefined): a counter that is never published only grows.
#include "modules/core/base/progress.h"

#include <algorithm>
#include <atomic>

namespace FilterSpace {
namespace {

int32_t WrappingAdd(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

// Moves the pending pixels into the host counter; the caller holds the updater if any.
void Publish(filtersettings* f) {
  std::atomic_ref<int32_t> counter(*f->processing_ptr);
  counter.store(WrappingAdd(counter.load(std::memory_order_relaxed), f->pending_pixels),
                std::memory_order_relaxed);
  f->pending_pixels = 0;
}

}  // namespace

int32_t BatchPixels(const filtersettings& f) {
  const int64_t share = int64_t{f.width} * int64_t{f.height} / kBatchesPerPass;
  return static_cast<int32_t>(
      std::clamp<int64_t>(share, kBatchPixels, int64_t{kBatchPixels} * 1000));
}

void UpdateFilterStatus(filtersettings* f, int32_t processed_pixels, Updater* updater) {
  f->pending_pixels = WrappingAdd(f->pending_pixels, processed_pixels);
  if (f->processing_ptr == nullptr) return;
  if (updater == nullptr) {
    Publish(f);
    return;
  }
  if (f->pending_pixels <= BatchPixels(*f)) return;
  if (!updater->try_acquire_for(kBatchWait)) return;
  Publish(f);
  updater->release();
}

}  // namespace FilterSpace
