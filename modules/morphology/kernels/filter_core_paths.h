// The instruction-set paths of the pass, for the dispatcher and for tests that force a path.
//
// Functions
//   bitmorph::RowPathAvailable, bitmorph::BestRowPath, bitmorph::RowPathName,
//   bitmorph::FilterCoreOnPath, bitmorph::RowFilterOnPath, bitmorph::PlaneFilterOnPath
//
// Notes
//  1. The portable path runs everywhere; the others only where RowPathAvailable says so.
//     Running a path the CPU lacks is undefined (illegal instruction).
#pragma once

#include <cstdint>

#include "modules/core/base/filtersettings.h"
#include "modules/core/base/kernel.h"
#include "modules/core/base/row_filter.h"

namespace bitmorph {

enum class RowPath { portable, avx2, avx512 };

inline constexpr RowPath kAllRowPaths[] = {RowPath::portable, RowPath::avx2, RowPath::avx512};

enum class PassForm {
  apply,    // FilterCore
  replace,  // FilterCoreReplace
};

bool RowPathAvailable(RowPath path);

// The fastest path this CPU supports.
RowPath BestRowPath();

const char* RowPathName(RowPath path);

// FilterCore (form apply) or FilterCoreReplace (form replace) on the given path.
bool FilterCoreOnPath(RowPath path, PassForm form, filtersettings* f, int32_t sx, int32_t sy,
                      int32_t sw, int32_t sh, FilterSpace::Updater* updater);

// The sweep row filter (modules/morphology/kernels/row_filters.h) of the given path: the
// whole-row kernel of that instruction set (modules/morphology/kernels/whole_row.h).
FilterSpace::RowFilter RowFilterOnPath(RowPath path, bool erosion);
// The sweep plane filter of the given path, likewise.
FilterSpace::PlaneFilter PlaneFilterOnPath(RowPath path, bool erosion);

}  // namespace bitmorph
