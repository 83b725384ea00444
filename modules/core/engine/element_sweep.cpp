// RunElementSweep and its workspace (element_sweep.h).
//
// Notes
//  1. The workspace's memory: the Shared counters, then each member's scratch, then each
//     member's band rows (band copies only), each part and each member's share starting on a
//     line of 64 bytes, so that no two members write the same line.
//  2. Where a pass reads and writes, and what it is told against: PassAt. Its destination
//     alternates between output and working so that pass `passes` writes the output; the band
//     copies (element_sweep.h, note 3) write a band's rows back only where the band changed,
//     since otherwise the destination already holds them.
//  3. The band rows' last bytes are set once when the workspace is made: a filter keeps the
//     bits after the last pixel of the rows it writes, so it reads those bytes.
//  4. Progress and passes: bands add their rows to rows_done, and Publish shows the sum of
//     the open pass, never a smaller value than one shown before (a member that was late to
//     the lock brings an older sum). Every publisher of a pass has let go of the lock before
//     its band counts as done, so the member that ends the pass stores width x height, the
//     pass count and the next pass's 0 after every store of the pass's own.
//  5. Waits (a pass to start) go through AwaitReady (modules/core/threads/waiting.h) on `gate`,
//     which changes, with a notify, whenever `opened` or `finished` does.
#include "modules/core/engine/element_sweep.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <type_traits>

#include "modules/core/engine/host_counters.h"
#include "modules/core/engine/team.h"
#include "modules/core/threads/waiting.h"

namespace FilterSpace {

namespace {

// The host's kill flag is read at most once per so many bytes of rows a member computes: a host
// may keep it next to its progress counter, which a member writes.
constexpr int64_t kKillCheckBytes = 32 << 10;

constexpr size_t RoundUp64(size_t n) {
  return (n + 63) / 64 * 64;
}

int64_t RowBytes(int32_t width) {
  return (int64_t{width} + 7) / 8;
}

}  // namespace

struct ElementWorkspace::Shared {
  // Read by every member, written before the run.
  const ElementSweepRequest* request = nullptr;
  const ElementPlan* plan = nullptr;
  ElementWorkspace* workspace = nullptr;

  alignas(64) std::atomic<int64_t> claims{0};
  alignas(64) std::atomic<int64_t> bands_done{0};  // of all passes
  alignas(64) std::atomic<int64_t> opened{1};      // the pass under way
  std::atomic<int32_t> gate{0};
  std::atomic<bool> finished{false};
  std::atomic<bool> cancelled{false};
  alignas(64) std::atomic<bool> changed{false};   // by a band of the open pass
  alignas(64) std::atomic<int64_t> rows_done{0};  // of the open pass
  std::atomic<bool> progress_busy{false};
  int64_t shown_pixels = 0;  // guarded by progress_busy

  // Written by the member that ends a pass, read after the team has ended.
  alignas(64) int64_t passes_done = 0;
  const uint8_t* image = nullptr;
};

namespace {

// Where the parts of a workspace lie in its memory, in bytes from its start (note 1).
struct WorkspaceLayout {
  size_t scratch = 0;
  size_t scratch_stride = 0;
  size_t copies = 0;
  size_t copies_stride = 0;
  int64_t copy_stride = 0;
  size_t bytes = 0;
};

WorkspaceLayout LayoutOf(const ElementPlan& plan, int32_t width, size_t scratch_bytes) {
  WorkspaceLayout l;
  const auto members = static_cast<size_t>(plan.members);
  l.scratch = RoundUp64(sizeof(ElementWorkspace::Shared));
  l.scratch_stride = RoundUp64(scratch_bytes);
  l.copies = l.scratch + members * l.scratch_stride;
  l.copy_stride = (RowBytes(width) + 7) / 8 * 8;
  if (plan.band_copies) {
    l.copies_stride = RoundUp64(static_cast<size_t>(plan.band_rows * l.copy_stride));
  }
  l.bytes = l.copies + members * l.copies_stride;
  return l;
}

}  // namespace

size_t ElementWorkspace::BytesFor(const ElementPlan& plan, int32_t width, size_t scratch_bytes) {
  return LayoutOf(plan, width, scratch_bytes).bytes;
}

ElementWorkspace::ElementWorkspace(const ElementPlan& plan, int32_t width, size_t scratch_bytes,
                                   std::byte* memory) {
  const WorkspaceLayout l = LayoutOf(plan, width, scratch_bytes);
  shared_ = new (memory) Shared();
  scratch_ = memory + l.scratch;
  scratch_stride_ = l.scratch_stride;
  copies_ = reinterpret_cast<uint8_t*>(memory + l.copies);
  copies_stride_ = l.copies_stride;
  copy_stride_ = l.copy_stride;
  if (plan.band_copies && width % 8 != 0) {  // note 3
    const int64_t last = RowBytes(width) - 1;
    for (int32_t m = 0; m < plan.members; ++m) {
      for (int64_t y = 0; y < plan.band_rows; ++y) band_rows(m)[y * copy_stride_ + last] = 0;
    }
  }
}

ElementWorkspace::~ElementWorkspace() {
  static_assert(std::is_trivially_destructible_v<Shared>,
                "the workspace's memory is given back without destroying what lies in it");
}

namespace {

using Shared = ElementWorkspace::Shared;

// What pass n reads, writes and is told against (note 2).
struct Pass {
  int64_t number = 1;
  const uint8_t* source = nullptr;
  int64_t source_stride = 0;
  uint8_t* dest = nullptr;
  BandFilter filter = nullptr;
  const void* element = nullptr;
  bool tested = false;  // the stop rule looks at the pass's changes
  bool copied = false;  // bands go through the member's band rows, told against dest's
  const uint8_t* reference = nullptr;  // image row 0 of what the bands are told against
  int64_t reference_stride = 0;
};

uint8_t* DestOf(const Shared& s, int64_t n) {
  return (s.plan->passes - n) % 2 == 0 ? s.request->output : s.request->working;
}

Pass PassAt(const Shared& s, int64_t n) {
  const ElementSweepRequest& r = *s.request;
  Pass p;
  p.number = n;
  p.dest = DestOf(s, n);
  if (n == 1) {
    p.source = r.input;
    p.source_stride = r.input_stride;
  } else {
    p.source = DestOf(s, n - 1);
    p.source_stride = r.output_stride;
  }
  p.filter = r.filters[(n - 1) % 2];
  p.element = r.elements[(n - 1) % 2];
  if (r.stop == StopRule::unchanged_pass) {
    p.tested = true;
  } else if (n % 2 == 0) {
    p.tested = true;
    if (n == 2) {
      p.reference = r.input;
      p.reference_stride = r.input_stride;
    } else {
      p.copied = true;
    }
  }
  return p;
}

void WakeAll(Shared& s) {
  s.gate.fetch_add(1, std::memory_order_release);
  s.gate.notify_all();
}

void Cancel(Shared& s) {
  if (s.cancelled.exchange(true, std::memory_order_relaxed)) return;
  s.finished.store(true, std::memory_order_release);
  WakeAll(s);
}

// Shows `rows` rows of the open pass in the host's progress counter (note 4); skipped while
// another member publishes.
void Publish(Shared& s, int64_t rows) {
  int32_t* counter = s.request->progress;
  if (counter == nullptr) return;
  if (s.progress_busy.exchange(true, std::memory_order_acquire)) return;
  const int64_t pixels = rows * s.request->width;
  if (pixels > s.shown_pixels) {
    StoreHost(counter, static_cast<int32_t>(pixels));
    s.shown_pixels = pixels;
  }
  s.progress_busy.store(false, std::memory_order_release);
}

// Ends pass n: decides whether the run goes on, then starts the next pass or finishes.
void EndPass(Shared& s, const Pass& pass) {
  const ElementSweepRequest& r = *s.request;
  const bool stop = pass.tested && !s.changed.load(std::memory_order_relaxed);
  s.passes_done = pass.number;
  s.image = pass.dest;
  StoreHost(r.progress, static_cast<int32_t>(int64_t{r.width} * r.height));
  StorePasses(r.passes_done, pass.number);
  if (stop || pass.number >= s.plan->passes) {
    s.finished.store(true, std::memory_order_release);
    WakeAll(s);
    return;
  }
  s.changed.store(false, std::memory_order_relaxed);
  s.rows_done.store(0, std::memory_order_relaxed);
  s.shown_pixels = 0;
  StoreHost(r.progress, 0);
  s.opened.store(pass.number + 1, std::memory_order_release);
  WakeAll(s);
}

// Copies rows [0, rows) of the band rows into `dest`, keeping the bits after the last pixel.
void CopyBand(const uint8_t* from, int64_t from_stride, uint8_t* dest, int64_t dest_stride,
              int64_t rows, int32_t width) {
  const auto whole = static_cast<size_t>(width / 8);
  const int32_t tail = width % 8;
  const auto mask = static_cast<uint8_t>(0xFF00 >> tail);
  for (int64_t y = 0; y < rows; ++y) {
    const uint8_t* in = from + y * from_stride;
    uint8_t* out = dest + y * dest_stride;
    std::memcpy(out, in, whole);
    if (tail != 0) out[whole] = static_cast<uint8_t>((out[whole] & ~mask) | (in[whole] & mask));
  }
}

// Band `band` of `pass` on `member`; returns whether it changed what it is told against.
bool RunBand(Shared& s, const Pass& pass, int32_t band, int32_t member) {
  const ElementSweepRequest& r = *s.request;
  ElementWorkspace& w = *s.workspace;
  BandPass b;
  b.width = r.width;
  b.height = r.height;
  b.source = pass.source;
  b.source_stride = pass.source_stride;
  b.first = band * s.plan->band_rows;
  b.end = std::min<int64_t>(r.height, b.first + s.plan->band_rows);
  b.compare = pass.tested;
  b.scratch = w.scratch(member);
  b.element = pass.element;
  uint8_t* dest = pass.dest + b.first * r.output_stride;
  if (pass.copied) {
    b.out = w.band_rows(member);
    b.out_stride = w.copy_stride();
    b.reference = dest;
    b.reference_stride = r.output_stride;
  } else {
    b.out = dest;
    b.out_stride = r.output_stride;
    if (pass.reference != nullptr) {
      b.reference = pass.reference + b.first * pass.reference_stride;
      b.reference_stride = pass.reference_stride;
    }
  }
  const bool changed = pass.filter(b) && pass.tested;
  if (pass.copied && changed) {
    CopyBand(b.out, b.out_stride, dest, r.output_stride, b.end - b.first, r.width);
  }
  return changed;
}

bool AwaitPass(Shared& s, int64_t n) {
  AwaitReady(s.gate, [&] {
    return s.opened.load(std::memory_order_acquire) >= n ||
           s.finished.load(std::memory_order_acquire);
  });
  return !s.finished.load(std::memory_order_acquire);
}

void MemberBody(void* context, int32_t member) {
  Shared& s = *static_cast<Shared*>(context);
  const ElementSweepRequest& r = *s.request;
  const int32_t bands = s.plan->bands;
  const int64_t row_bytes = RowBytes(r.width);
  int64_t unchecked_bytes = kKillCheckBytes;  // the first band looks at the flag
  for (;;) {
    const int64_t claim = s.claims.fetch_add(1, std::memory_order_relaxed);
    const int64_t n = claim / bands + 1;
    if (n > s.plan->passes || !AwaitPass(s, n)) return;
    if (s.cancelled.load(std::memory_order_relaxed)) return;
    if (unchecked_bytes >= kKillCheckBytes) {
      unchecked_bytes = 0;
      if (r.kill != nullptr && LoadHost(r.kill) != 0) {
        Cancel(s);
        return;
      }
    }
    const Pass pass = PassAt(s, n);
    const auto band = static_cast<int32_t>(claim % bands);
    if (RunBand(s, pass, band, member) && !s.changed.load(std::memory_order_relaxed)) {
      s.changed.store(true, std::memory_order_relaxed);
    }
    const int64_t rows = std::min<int64_t>(r.height - band * s.plan->band_rows, s.plan->band_rows);
    unchecked_bytes += rows * row_bytes;
    Publish(s, s.rows_done.fetch_add(rows, std::memory_order_relaxed) + rows);
    const int64_t done = s.bands_done.fetch_add(1, std::memory_order_acq_rel) + 1;
    if (done == n * bands) EndPass(s, pass);
  }
}

}  // namespace

SweepOutcome RunElementSweep(const ElementSweepRequest& request, const ElementPlan& plan,
                             ElementWorkspace& workspace) noexcept {
  Shared& s = workspace.shared();
  s.request = &request;
  s.plan = &plan;
  s.workspace = &workspace;
  StoreHost(request.progress, 0);
  StorePasses(request.passes_done, 0);
  if (plan.members == 1) {
    MemberBody(&s, 0);  // a team of one needs no team, and never waits
  } else {
    RunTeam(plan.members, MemberBody, &s);
  }
  SweepOutcome outcome;
  outcome.cancelled = s.cancelled.load(std::memory_order_relaxed);
  outcome.passes = s.passes_done;
  outcome.image = s.image;
  return outcome;
}

}  // namespace FilterSpace
