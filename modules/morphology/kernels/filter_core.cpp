// The pass: rows, slot, progress, cancel test and dispatch to a row kernel.
//
// Functions
//   FilterCore, FilterCoreReplace, bitmorph::RowPathAvailable, bitmorph::BestRowPath,
//   bitmorph::RowPathName, bitmorph::FilterCoreOnPath
//
// Notes
//  1. The slot is read once on entry and added to once at the end; a -1 slot receives 0.
//  2. The cancel flag and the host counter are host memory that the host touches from its own
//     threads: the flag is read through std::atomic_ref (relaxed), the counter is left to
//     UpdateFilterStatus.
//  3. A row's input bytes that may be read are those holding columns below
//     max(width, sx + w): the window columns (< width) and the rectangle's own pixels. No row
//     kernel reads past them.
//  4. The apply form's row copy reads input bytes sx / 8 .. (sx + sw) / 8 - 1 and writes the
//     first sw / 8 output bytes, all inside the rectangle's bytes.
//  5. The change count is the sum of the row kernels' results and, at the end of the pass, of
//     what they left in the pass's ChangeCarry (a cancelled pass counts it too).
#include "modules/morphology/kernels/filter_core.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "modules/core/base/progress.h"
#include "modules/morphology/kernels/filter_core_paths.h"
#include "modules/morphology/kernels/row_filters.h"
#include "modules/morphology/kernels/row_kernel.h"
#include "modules/morphology/kernels/whole_row.h"

namespace bitmorph {
namespace {

using rows::RowJob;
using rows::RowKernel;
using rows::RowWrite;

RowKernel KernelOf(RowPath path) {
  switch (path) {
    case RowPath::avx2:
      return rows::FilterRowAvx2;
    case RowPath::avx512:
      return rows::FilterRowAvx512;
    case RowPath::portable:
      break;
  }
  return rows::FilterRowPortable;
}

// A rectangle row that spans the whole image row, as a whole-row kernel sees it.
FilterSpace::RowPass WholeRowOf(const RowJob& job) {
  FilterSpace::RowPass row;
  row.above = job.above;
  row.centre = job.centre;
  row.below = job.below;
  row.out = job.out;
  return row;
}

template <bool kAvx2>
int64_t WholeRowKernel(const RowJob& job) {
  const FilterSpace::RowPass row = WholeRowOf(job);
  const auto write =
      job.write == RowWrite::replace ? whole_rows::Write::replace : whole_rows::Write::apply;
  return kAvx2 ? whole_rows::CountRowAvx2(row, job.w, job.erosion, write, *job.carry)
               : whole_rows::CountRowPortable(row, job.w, job.erosion, write);
}

// The kernel for rows of the rectangle: the whole-row kernels where the rectangle spans whole
// image rows. The AVX-512 row kernel keeps them: the AVX-512 whole-row kernel with the exact count
// measured slower on them at 2048, 16384 and 32768 pixels wide (bench/filter_core_bench).
RowKernel RowKernelFor(RowPath path, const RowJob& job) {
  const bool whole_rows = job.sx == 0 && job.w == job.width;
  if (whole_rows && path == RowPath::avx2) return WholeRowKernel<true>;
  if (whole_rows && path == RowPath::portable) return WholeRowKernel<false>;
  return KernelOf(path);
}

// The sweep's whole-row filters of one path.
struct SweepKernels {
  FilterSpace::RowFilter erode_row, dilate_row;
  FilterSpace::PlaneFilter erode_plane, dilate_plane;
};

const SweepKernels& SweepKernelsOf(RowPath path) {
  using namespace whole_rows;
  static constexpr SweepKernels kPortable{ErodeRowPortable, DilateRowPortable, ErodePlanePortable,
                                          DilatePlanePortable};
  static constexpr SweepKernels kAvx2{ErodeRowAvx2, DilateRowAvx2, ErodePlaneAvx2, DilatePlaneAvx2};
  static constexpr SweepKernels kAvx512{ErodeRowAvx512, DilateRowAvx512, ErodePlaneAvx512,
                                        DilatePlaneAvx512};
  switch (path) {
    case RowPath::avx512:
      return kAvx512;
    case RowPath::avx2:
      return kAvx2;
    case RowPath::portable:
      break;
  }
  return kPortable;
}

bool Cancelled(const filtersettings* f) {
  if (f->kill_signal == nullptr) return false;
  return std::atomic_ref<int32_t>(*f->kill_signal).load(std::memory_order_relaxed) != 0;
}

bool RunPass(RowPath path, PassForm form, filtersettings* f, int32_t sx, int32_t sy, int32_t sw,
             int32_t sh, FilterSpace::Updater* updater) {
  if (f == nullptr || f->data_in == nullptr) return false;
  int32_t& slot = f->changed_counts[f->worker_index];
  const bool frozen = slot == -1;
  const int32_t w = sw == 0 ? f->width : sw;
  const int32_t h = sh == 0 ? f->height : sh;

  kernels::ChangeCarry carry;
  RowJob job;
  job.carry = &carry;
  job.width = f->width;
  job.sx = sx;
  job.w = w;
  job.readable = (std::max<int64_t>(f->width, int64_t{sx} + w) + 7) / 8;
  job.erosion = f->iterations_limit < 0;
  job.write = form == PassForm::apply ? RowWrite::apply : RowWrite::replace;
  const RowKernel kernel = RowKernelFor(path, job);
  const bool filter = !frozen && f->width > 0;
  const int64_t stride_in = f->stride_in;
  const uint8_t* in = f->data_in;
  auto point_at = [&](int32_t y, uint8_t* out) {
    job.above = in + std::max(y - 1, 0) * stride_in;
    job.centre = in + y * stride_in;
    job.below = in + std::min(y + 1, f->height - 1) * stride_in;
    job.out = out;
  };

  int64_t changed = 0;
  uint8_t* out = f->data_out;
  int32_t row = 0;
  while (row < h) {
    const int32_t y = sy + row;
    point_at(y, out);
    if (form == PassForm::apply && sw / 8 > 0) {
      std::memcpy(out, job.centre + sx / 8, static_cast<size_t>(sw / 8));
    }
    if (w > 0) {
      if (filter) {
        changed += kernel(job);
      } else if (form == PassForm::replace) {
        rows::CopyRowPixels(job);
      }
    }
    out += f->stride_out;
    ++row;
    FilterSpace::UpdateFilterStatus(f, w, updater);
    if (Cancelled(f)) break;
  }
  if (form == PassForm::replace && w > 0) {
    for (; row < h; ++row, out += f->stride_out) {
      point_at(sy + row, out);
      rows::CopyRowPixels(job);
    }
  }
  changed += carry.Count();
  slot = static_cast<int32_t>(static_cast<uint32_t>(slot) + static_cast<uint32_t>(changed));
  return true;
}

}  // namespace

bool RowPathAvailable(RowPath path) {
  switch (path) {
    case RowPath::portable:
      return true;
#if defined(__x86_64__) || defined(__i386__)
    case RowPath::avx2:
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
    case RowPath::avx512:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
             __builtin_cpu_supports("avx512vpopcntdq");
#else
    case RowPath::avx2:
    case RowPath::avx512:
      return false;
#endif
  }
  return false;
}

RowPath BestRowPath() {
  if (RowPathAvailable(RowPath::avx512)) return RowPath::avx512;
  if (RowPathAvailable(RowPath::avx2)) return RowPath::avx2;
  return RowPath::portable;
}

const char* RowPathName(RowPath path) {
  switch (path) {
    case RowPath::avx2:
      return "avx2";
    case RowPath::avx512:
      return "avx512";
    case RowPath::portable:
      break;
  }
  return "portable";
}

bool FilterCoreOnPath(RowPath path, PassForm form, filtersettings* f, int32_t sx, int32_t sy,
                      int32_t sw, int32_t sh, FilterSpace::Updater* updater) {
  return RunPass(path, form, f, sx, sy, sw, sh, updater);
}

FilterSpace::RowFilter RowFilterOnPath(RowPath path, bool erosion) {
  const SweepKernels& k = SweepKernelsOf(path);
  return erosion ? k.erode_row : k.dilate_row;
}

FilterSpace::PlaneFilter PlaneFilterOnPath(RowPath path, bool erosion) {
  const SweepKernels& k = SweepKernelsOf(path);
  return erosion ? k.erode_plane : k.dilate_plane;
}

FilterSpace::RowFilter ErosionRowFilter() {
  return RowFilterOnPath(BestRowPath(), true);
}

FilterSpace::RowFilter DilationRowFilter() {
  return RowFilterOnPath(BestRowPath(), false);
}

FilterSpace::PlaneFilter ErosionPlaneFilter() {
  return PlaneFilterOnPath(BestRowPath(), true);
}

FilterSpace::PlaneFilter DilationPlaneFilter() {
  return PlaneFilterOnPath(BestRowPath(), false);
}

}  // namespace bitmorph

bool FilterCore(filtersettings* f, int32_t sx, int32_t sy, int32_t sw, int32_t sh,
                FilterSpace::Updater* updater) {
  return bitmorph::FilterCoreOnPath(bitmorph::BestRowPath(), bitmorph::PassForm::apply, f, sx, sy,
                                    sw, sh, updater);
}

bool FilterCoreReplace(filtersettings* f, int32_t sx, int32_t sy, int32_t sw, int32_t sh,
                       FilterSpace::Updater* updater) {
  return bitmorph::FilterCoreOnPath(bitmorph::BestRowPath(), bitmorph::PassForm::replace, f, sx, sy,
                                    sw, sh, updater);
}
