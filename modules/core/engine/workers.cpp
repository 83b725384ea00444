// WorkerPool, nCoreProcessor, RunBands, ParallelCopy (workers.h).
#include "modules/core/engine/workers.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <system_error>
#include <vector>

#include "modules/core/threads/waiting.h"

namespace FilterSpace {
namespace {

// Posted once to each worker by the pool's destructor.
PoolJob stop_job;

// How long an idle worker or a waiting coordinator polls before it sleeps (notes 3, 4).
// The first kPauseSpins looks are pause instructions, the rest until kSpinTime yield the core.
constexpr auto kSpinTime = std::chrono::microseconds(500);
constexpr int kPauseSpins = 16;

// A ParallelCopy is split only above this size, into pieces of at least kCopyPiece bytes.
constexpr size_t kParallelCopyMinimum = size_t{1} << 20;
constexpr size_t kCopyPiece = size_t{256} << 10;

// One band of a RunBands call. It derives from PoolJob so that the pool can pass back the base
// pointer, from which RunBandJob recovers the fields.
struct BandJob : PoolJob {
  void (*band)(void*, int32_t, int32_t) = nullptr;
  void* context = nullptr;
  int32_t y0 = 0;
  int32_t y1 = 0;
  Synchronizer* done = nullptr;
};

void RunBandJob(PoolJob* job) noexcept {
  auto* b = static_cast<BandJob*>(job);
  b->band(b->context, b->y0, b->y1);
  // Release comes last: once the coordinator has taken it, the vector that holds b may be
  // destroyed.
  b->done->release();
}

struct CopyRange {
  uint8_t* dst;
  const uint8_t* src;
  size_t bytes;
  int32_t pieces;
};

void CopyBand(void* context, int32_t p0, int32_t p1) {
  const auto* c = static_cast<const CopyRange*>(context);
  const size_t piece = c->bytes / static_cast<size_t>(c->pieces);
  const size_t begin = piece * static_cast<size_t>(p0);
  // The last piece also takes the remainder of the division: 1048579 bytes in 4 pieces give pieces
  // of 262144 bytes, and the last one copies 262147.
  const size_t end = p1 == c->pieces ? c->bytes : piece * static_cast<size_t>(p1);
  std::memcpy(c->dst + begin, c->src + begin, end - begin);
}

}  // namespace

// processors_ is declared before both arrays, so they are sized by the clamped count. The thread
// objects start out empty; Start fills them.
WorkerPool::WorkerPool(int32_t processors)
    : processors_(std::max(processors, 1)),
      slots_(std::make_unique<PoolJob*[]>(static_cast<size_t>(processors_))),
      threads_(std::make_unique<std::thread[]>(static_cast<size_t>(processors_))) {}

WorkerPool::~WorkerPool() {
  // Every worker claims exactly one stop job: it ends right after claiming it.
  for (int32_t i = 0; i < started_; ++i) Post(&stop_job);
  for (int32_t i = 0; i < started_; ++i) threads_[i].join();
}

void WorkerPool::Start(int32_t n) {
  n = std::min(n, processors_);
  // started_ advances only after a thread has been constructed, so when one throws, the destructor
  // still posts to and joins exactly those that run.
  for (; started_ < n; ++started_) threads_[started_] = std::thread(Loop, this);
}

void WorkerPool::Post(PoolJob* job) noexcept {
  slots_[next_post_ % static_cast<uint32_t>(processors_)] = job;
  ++next_post_;
  // The slot is written before this release store, so a worker that reads the new count with
  // acquire also sees the slot and the job's fields.
  posted_.store(next_post_, std::memory_order_release);
  posted_.notify_one();
}

PoolJob* WorkerPool::Claim() noexcept {
  int looks = 0;
  std::chrono::steady_clock::time_point give_up;
  for (;;) {
    uint32_t claim = claimed_.load(std::memory_order_relaxed);
    const uint32_t posted = posted_.load(std::memory_order_acquire);
    if (claim != posted) {
      // Failure means that another worker took this job or that the weak exchange failed
      // spuriously; both counters are then read afresh.
      if (claimed_.compare_exchange_weak(claim, claim + 1, std::memory_order_acq_rel)) {
        // Reading the slot after claiming it works because the job still counts as outstanding:
        // with at most processors() of those, Post cannot have come round to this slot again.
        return slots_[claim % static_cast<uint32_t>(processors_)];
      }
      continue;
    }
    if (++looks < kPauseSpins) {
      CpuRelax();
    } else if (looks == kPauseSpins) {
      give_up = std::chrono::steady_clock::now() + kSpinTime;
    } else if (std::chrono::steady_clock::now() < give_up) {
      std::this_thread::yield();  // a loaded machine gets the core back
    } else {
      // The wait returns at once if posted_ has moved on from the value read above, so a job
      // posted in between is not slept through.
      posted_.wait(posted, std::memory_order_acquire);
    }
  }
}

void WorkerPool::Loop(WorkerPool* pool) noexcept {
  for (;;) {
    PoolJob* job = pool->Claim();
    if (job == &stop_job) return;
    job->run(job);
  }
}

nCoreProcessor::nCoreProcessor(Synchronizer* synchronizer, Updater* updater, Kernel _func,
                               filtersettings* _fset, int32_t _x, int32_t _y, int32_t _w,
                               int32_t _h, WorkerPool* pool)
    : func(_func), fset(_fset), x(_x), y(_y), w(_w), h(_h), sync(synchronizer), upd(updater) {
  run = ThreadEntryPoint;
  // Posting must stay the last step: a worker may run the task before this constructor returns,
  // and it needs run and every field set.
  pool->Post(this);
}

void nCoreProcessor::ThreadEntryPoint(PoolJob* job) noexcept {
  auto* p = static_cast<nCoreProcessor*>(job);
  try {
    (void)p->func(p->fset, p->x, p->y, p->w, p->h, p->upd);
  } catch (...) {
    // Written before the release below, so a coordinator that has taken sync for this task reads
    // the final value. Catching here also keeps the exception from ending the process at the
    // noexcept boundary.
    p->failed_ = true;
  }
  p->sync->release();  // p may be gone from here on
}

void AwaitReleases(Synchronizer& sync, int32_t count) {
  for (int32_t taken = 0; taken < count; ++taken) {
    if (sync.try_acquire()) continue;
    // The time limit starts anew for each release still missing, and the clock is read only at
    // every 16th poll.
    const auto give_up = std::chrono::steady_clock::now() + kSpinTime;
    bool got = false;
    for (int polls = 1; !(got = sync.try_acquire()); ++polls) {
      if (polls % 16 == 0 && std::chrono::steady_clock::now() > give_up) break;
      std::this_thread::yield();
    }
    if (!got) sync.acquire();
  }
}

void RunBands(WorkerPool* pool, int32_t rows, int32_t min_rows,
              void (*band)(void*, int32_t, int32_t), void* context) {
  int32_t bands = 1;
  if (pool != nullptr && rows > 0) {
    // With 100 rows, min_rows 30 and 8 processors this gives 3 bands; fewer rows than min_rows
    // still give one.
    bands = std::clamp(rows / std::max(min_rows, 1), 1, pool->processors());
    try {
      pool->Start(bands - 1);
    } catch (const std::system_error&) {
    }
    // A failed thread start only lowers the number of bands; the extra one is the calling
    // thread's.
    bands = std::min(bands, pool->started() + 1);
  }
  if (bands <= 1) {
    band(context, 0, rows);
    return;
  }
  // Band 0 runs on the calling thread, the others on workers.
  Synchronizer done(0);
  // Sized once before anything is posted, because workers hold pointers to the elements. An
  // allocation failure here leaves no job behind.
  std::vector<BandJob> jobs(static_cast<size_t>(bands - 1));
  // Neighbouring bands share an edge, so no row is lost or done twice: 10 rows in 4 bands have
  // edges 0, 2, 5, 7, 10. The product is 64-bit because rows * k can exceed int32_t.
  auto edge = [&](int32_t k) { return static_cast<int32_t>(int64_t{rows} * k / bands); };
  for (int32_t k = 1; k < bands; ++k) {
    BandJob& j = jobs[k - 1];
    j.run = RunBandJob;
    j.band = band;
    j.context = context;
    j.y0 = edge(k);
    j.y1 = edge(k + 1);
    j.done = &done;
    pool->Post(&j);
  }
  band(context, 0, edge(1));
  // The jobs and the synchroniser live in this frame, so it must not be left before every posted
  // band has released.
  AwaitReleases(done, bands - 1);
}

void ParallelCopy(WorkerPool* pool, uint8_t* dst, const uint8_t* src, size_t bytes) {
  if (pool == nullptr || bytes < kParallelCopyMinimum) {
    if (bytes > 0) std::memcpy(dst, src, bytes);
    return;
  }
  // At least 4 here, since bytes is no less than kParallelCopyMinimum.
  const size_t most = std::min<size_t>(bytes / kCopyPiece, std::numeric_limits<int32_t>::max());
  CopyRange range{dst, src, bytes,
                  static_cast<int32_t>(std::min<size_t>(most, pool->processors()))};
  try {
    RunBands(pool, range.pieces, 1, CopyBand, &range);
  } catch (...) {  // std::vector of band jobs could not be allocated
    // RunBands can throw only before it posts a band, so no worker is writing to dst while the
    // whole copy is done here.
    std::memcpy(dst, src, bytes);
  }
}

}  // namespace FilterSpace
