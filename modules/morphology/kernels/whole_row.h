// Whole-row kernels: one pass over one complete image row (columns 0 .. width - 1), the fast
// path of the sweeps and of FilterCore's whole-width rows.
//
// Functions
//   ErodeRowPortable, DilateRowPortable, CountRowPortable, ErodeRowAvx2, DilateRowAvx2,
//   CountRowAvx2, ErodeRowAvx512, DilateRowAvx512, ErodePlanePortable,
//   DilatePlanePortable, ErodePlaneAvx2, DilatePlaneAvx2, ErodePlaneAvx512, DilatePlaneAvx512
//
// Notes
//  1. Rows are ceil(width / 8) bytes (modules/core/base/row_filter.h, note 1). Nothing outside
//     them is read or written: the last, partial block of a row goes through masked loads and
//     stores (or, in the AVX2 kernel, byte by byte for its last partial word).
//  2. The horizontal step works on MSB-first words: bytes are swapped into big-endian lanes,
//     the three rows are combined vertically first (OR for erosion, AND for dilation), and each
//     word's neighbour bits come from the words on either side held in registers. Left of
//     column 0 and right of column width - 1 the combination is neutral (0 for OR, 1 for AND),
//     which is the same as repeating the edge column.
//  3. Write forms: replace writes every pixel of the row; apply sets (erosion) or clears
//     (dilation) only the pixels that change against the centre row, leaving the rest of `out`
//     as it was. Both keep the bits after pixel width - 1.
//  4. Change measures: `any` tells whether a pixel differs from the reference row (the centre
//     row when there is none); `count` gives the exact number of pixels that differ from the
//     centre row.
#pragma once

#include <cstdint>

#include "modules/core/base/row_filter.h"
#include "modules/morphology/kernels/change_carry.h"

namespace bitmorph::whole_rows {

enum class Write { replace, apply };
enum class Measure { any, count };

// The AVX2 and AVX-512 kernels carry their instruction set in their declaration too, so that
// their callers (built for the baseline) take the same function; call them only where
// RowPathAvailable reports their path.
#if defined(__x86_64__) || defined(__i386__)
#define BITMORPH_WHOLE_ROW_AVX2 __attribute__((target("avx2,popcnt")))
#define BITMORPH_WHOLE_ROW_AVX512 __attribute__((target("avx512f,avx512bw,avx512vpopcntdq,popcnt")))
#else
#define BITMORPH_WHOLE_ROW_AVX2
#define BITMORPH_WHOLE_ROW_AVX512
#endif

// The sweep's row filters (modules/core/base/row_filter.h): the replace form with the "anything
// changed" measure.
bool ErodeRowPortable(const FilterSpace::RowPass& row, int32_t width);
bool DilateRowPortable(const FilterSpace::RowPass& row, int32_t width);
BITMORPH_WHOLE_ROW_AVX2 bool ErodeRowAvx2(const FilterSpace::RowPass& row, int32_t width);
BITMORPH_WHOLE_ROW_AVX2 bool DilateRowAvx2(const FilterSpace::RowPass& row, int32_t width);

// The sweep's plane filters (modules/core/base/row_filter.h): the row filters above over many
// rows.
bool ErodePlanePortable(const FilterSpace::PlanePass& plane, int32_t width);
bool DilatePlanePortable(const FilterSpace::PlanePass& plane, int32_t width);
BITMORPH_WHOLE_ROW_AVX2 bool ErodePlaneAvx2(const FilterSpace::PlanePass& plane, int32_t width);
BITMORPH_WHOLE_ROW_AVX2 bool DilatePlaneAvx2(const FilterSpace::PlanePass& plane, int32_t width);

// FilterCore's whole-width rows: either write form, the exact change count against the centre
// row (row.reference is not used). The AVX2 kernel leaves part of its count in `carry`
// (modules/morphology/kernels/change_carry.h) and returns the rest.
int64_t CountRowPortable(const FilterSpace::RowPass& row, int64_t width, bool erosion, Write write);
BITMORPH_WHOLE_ROW_AVX2 int64_t CountRowAvx2(const FilterSpace::RowPass& row, int64_t width,
                                             bool erosion, Write write,
                                             kernels::ChangeCarry& carry);

// The AVX-512 row and plane filters, 512 pixels a step (FilterCore's whole-width rows stay on
// the AVX-512 row kernel, modules/morphology/kernels/row_kernel.h). Off x86 they are names for
// the portable ones, which the dispatcher never picks there.
#if defined(__x86_64__) || defined(__i386__)
BITMORPH_WHOLE_ROW_AVX512 bool ErodeRowAvx512(const FilterSpace::RowPass& row, int32_t width);
BITMORPH_WHOLE_ROW_AVX512 bool DilateRowAvx512(const FilterSpace::RowPass& row, int32_t width);
BITMORPH_WHOLE_ROW_AVX512 bool ErodePlaneAvx512(const FilterSpace::PlanePass& plane, int32_t width);
BITMORPH_WHOLE_ROW_AVX512 bool DilatePlaneAvx512(const FilterSpace::PlanePass& plane,
                                                 int32_t width);
#else
inline constexpr auto* ErodeRowAvx512 = ErodeRowPortable;
inline constexpr auto* DilateRowAvx512 = DilateRowPortable;
inline constexpr auto* ErodePlaneAvx512 = ErodePlanePortable;
inline constexpr auto* DilatePlaneAvx512 = DilatePlanePortable;
#endif

}  // namespace bitmorph::whole_rows
