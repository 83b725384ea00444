// The erosion and the dilation of black objects by a structuring element, as the band filters of
// the element sweep (modules/core/engine/element_sweep.h): where the module's convention becomes
// the kernels' windows and combines.
//
//   ElementOperation     one operation's element in the kernels' terms, given to its filter
//   ErosionOf, DilationOf  the operation of an element record (modules/core/base/element_setting.h)
//   IsCross              whether a record is the 3 x 3 cross, which runs as a row filter
//   OperationScratchBytes  a member's scratch for both operations of a run
//
// Notes
//  1. The module's set bit is white background, black the object. F is the element of w x h
//     cells with origin (ox, oy) = (w / 2, h / 2). An erosion of black objects makes a pixel
//     black only where every cell of F over it is black, so on the module's bits
//       erosion:  white_out(x, y) = OR  over set cells (i, j) of white(x + j - ox, y + i - oy),
//     and a dilation of black objects takes the point-reflected element,
//       dilation: white_out(x, y) = AND over set cells (i, j) of white(x - (j - ox), y - (i - oy)),
//     each window clipped to the image (a pixel outside takes no part). These are
//     scipy.ndimage.binary_erosion(objects, F, border_value=1) and binary_dilation(objects, F,
//     border_value=0) with the default origin.
//  2. So a brick's erosion reaches ox to the left, w - 1 - ox to the right, oy up and h - 1 - oy
//     down, and its dilation the mirror; the dilation's mask is the mask turned half round, with
//     origin (w - 1 - ox, h - 1 - oy). For odd sizes both are the same window.
#pragma once

#include <cstddef>
#include <cstdint>

#include "modules/core/base/band_filter.h"
#include "modules/core/base/element_setting.h"
#include "modules/morphology/kernels/element_columns.h"
#include "modules/morphology/kernels/element_footprint.h"

namespace bitmorph::elements {

struct ElementOperation {
  Combine op = Combine::any;
  bool brick = true;
  Reach reach;          // brick: its window's reaches
  Footprint footprint;  // otherwise: the mask's runs, origin applied
  RowPath path = BestRowPath();
  FilterSpace::BandFilter filter = nullptr;  // computes a band of this operation
};

// Allocate (a footprint's runs): std::bad_alloc may come.
ElementOperation ErosionOf(const ElementSetting& element);
ElementOperation DilationOf(const ElementSetting& element);

bool IsCross(const ElementSetting& element);

// Scratch bytes a member needs for bands of rows of `width` pixels of either operation.
size_t OperationScratchBytes(int64_t width, const ElementOperation& a, const ElementOperation& b);

// Rows of context a band of `operation` reads above and below its own.
int64_t OperationReach(const ElementOperation& operation);

// The work of a pass over a row byte, as that of a 3 x 3 pass (element_plan.h).
int64_t OperationCost(const ElementOperation& operation);

}  // namespace bitmorph::elements
