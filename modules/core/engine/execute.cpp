// ExecuteFilterBlock and ExecuteFilterBox (execute.h).
#include "modules/core/engine/execute.h"

#include <memory>
#include <optional>

#include "modules/core/engine/partition.h"

namespace FilterSpace {
namespace {

// Side buffers are loaded and copied back in bands of at least this many rows per worker.
constexpr int32_t kSideBufferBandRows = 128;

enum class PassForm { kRefused, kSingleCall, kThreaded };

PassForm ChoosePassForm(const filtersettings* f) {
  if (f == nullptr || !PartitionGeometryFits(*f)) return PassForm::kRefused;
  if (f->ncore_enabled < 1 || !PartitionUsable(*f) || f->width * f->height < kSingleCallPixels) {
    return PassForm::kSingleCall;
  }
  return PassForm::kThreaded;
}

// The worker table of a pass: entry i is task i of the current phase.
class WorkerTable {
 public:
  explicit WorkerTable(int32_t size)
      : entries_(std::make_unique<std::optional<nCoreProcessor>[]>(static_cast<size_t>(size))) {}

  void Hand(int32_t i, Synchronizer* sync, Updater* upd, Kernel kernel, filtersettings* fset,
            const TaskRect& r, WorkerPool* pool) {
    entries_[i].reset();
    entries_[i].emplace(sync, upd, kernel, fset, r.x, r.y, r.w, r.h, pool);
  }
  // Only after every task of the phase released its synchroniser.
  void Collect(int32_t count, bool* failed) const {
    for (int32_t i = 0; i < count; ++i) *failed |= entries_[i]->failed();
  }

 private:
  std::unique_ptr<std::optional<nCoreProcessor>[]> entries_;
};

void FillBand(void* part, int32_t y0, int32_t y1) {
  static_cast<MultiThreadTaskVariables*>(part)->FillSideBuffers(y0, y1);
}

void FinalizeBand(void* part, int32_t y0, int32_t y1) {
  static_cast<MultiThreadTaskVariables*>(part)->FinalizeBoxFilterRows(y0, y1);
}

// Puts the record's execution_size back when the fallback block pass ends, also by a throw.
class ExecutionSizeRestorer {
 public:
  explicit ExecutionSizeRestorer(filtersettings* f) : f_(f), saved_(f->execution_size) {}
  ~ExecutionSizeRestorer() { f_->execution_size = saved_; }
  ExecutionSizeRestorer(const ExecutionSizeRestorer&) = delete;
  ExecutionSizeRestorer& operator=(const ExecutionSizeRestorer&) = delete;

 private:
  filtersettings* f_;
  int32_t saved_;
};

// The result of a pass that is refused or runs as one call on this thread; nothing when the
// pass is to be threaded.
std::optional<bool> UnthreadedPass(filtersettings* f, Kernel kernel) {
  switch (ChoosePassForm(f)) {
    case PassForm::kRefused:
      return false;
    case PassForm::kSingleCall:
      return kernel(f, 0, 0, f->width, f->height, nullptr);
    case PassForm::kThreaded:
      break;
  }
  return std::nullopt;
}

}  // namespace

bool ExecuteFilterBlock(filtersettings* fsets, Kernel kernel, WorkerPool* pool) {
  if (const std::optional<bool> direct = UnthreadedPass(fsets, kernel)) return *direct;
  if (fsets->execution_size < 1) return false;
  std::optional<WorkerPool> own_pool;  // declared first: joined after the partition is gone
  if (pool == nullptr) pool = &own_pool.emplace();

  MultiThreadTaskVariables part(fsets, false, pool->processors());
  const int32_t tasks = part.task_rows * part.task_columns;
  pool->Start(tasks);  // may throw; nothing runs yet
  WorkerTable table(tasks);
  Updater updater(1);
  Synchronizer sync(0);
  part.Init_BlockMatrixTasks();
  for (int32_t r = 0; r < part.task_rows; ++r) {
    for (int32_t c = 0; c < part.task_columns; ++c) {
      const int32_t i = r * part.task_columns + c;
      table.Hand(i, &sync, &updater, kernel, &part.task_settings[i], part.BlockTile(r, c), pool);
    }
  }
  AwaitReleases(sync, tasks);
  bool failed = false;
  table.Collect(tasks, &failed);
  return !failed;
}

bool ExecuteFilterBox(filtersettings* fsets, Kernel kernel, WorkerPool* pool) {
  if (const std::optional<bool> direct = UnthreadedPass(fsets, kernel)) return *direct;
  if (fsets->execution_size < 1) {
    ExecutionSizeRestorer restore(fsets);
    fsets->execution_size = 1;
    return ExecuteFilterBlock(fsets, kernel, pool);
  }
  std::optional<WorkerPool> own_pool;
  if (pool == nullptr) pool = &own_pool.emplace();

  MultiThreadTaskVariables part(fsets, true, pool->processors());
  const int32_t rows = part.task_rows;
  const int32_t columns = part.task_columns;
  const int32_t tasks = rows * columns;
  if (tasks == 1) return kernel(fsets, 0, 0, part.image_width, part.image_height, nullptr);

  pool->Start(tasks);
  WorkerTable table(tasks);
  Updater updater(1);
  bool failed = false;
  RunBands(pool, part.image_height, kSideBufferBandRows, FillBand, &part);

  part.Init_BoxRowTasks();
  {
    Synchronizer sync(0);
    for (int32_t i = 0; i < rows - 1; ++i) {
      table.Hand(i, &sync, &updater, kernel, &part.task_settings[i], part.RowSeam(i), pool);
    }
    AwaitReleases(sync, rows - 1);
    table.Collect(rows - 1, &failed);
  }
  part.Init_BoxColumnTasks();
  {
    Synchronizer sync(0);
    for (int32_t i = 0; i < columns - 1; ++i) {
      table.Hand(i, &sync, &updater, kernel, &part.task_settings[rows + i], part.ColumnSeam(i),
                 pool);
    }
    AwaitReleases(sync, columns - 1);
    table.Collect(columns - 1, &failed);
  }
  part.Init_BoxMatrixTasks();
  {
    Synchronizer sync(0);
    for (int32_t r = 0; r < rows; ++r) {
      for (int32_t c = 0; c < columns; ++c) {
        const int32_t i = r * columns + c;
        table.Hand(i, &sync, &updater, kernel, &part.task_settings[i], part.BoxTile(r, c), pool);
      }
    }
    AwaitReleases(sync, tasks);
    table.Collect(tasks, &failed);
  }
  RunBands(pool, part.image_height, kSideBufferBandRows, FinalizeBand, &part);
  return !failed;
}

}  // namespace FilterSpace
