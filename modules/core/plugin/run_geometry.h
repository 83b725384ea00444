// Run geometry: the checks that a record's sizes and buffers must pass before anything is
// allocated for, or written into, the host's memory.
//
//   MeasureInputGeometry   sizes of the input image (CreateFilterSettings)
//   MeasureRunGeometry     sizes of both images of a run (ExecuteFilter)
//   BuffersSeparate        the input and output byte ranges share no byte
//
// Notes
//  1. Every product is formed in 64 bits and must fit a signed 32-bit integer, the type the
//     engine and the kernel compute in.
//  2. A stride shorter than the bytes of one row (ceil(width / 8)) would make the kernel read
//     and write past the host's stride x height bytes; a run refuses it.
#pragma once

#include <cstdint>

#include "modules/core/base/filtersettings.h"

namespace FilterSpace {

struct RunGeometry {
  bool usable = false;       // every size non-negative, every product within 32 bits
  int32_t pixels = 0;        // width x height
  int32_t row_bytes = 0;     // bytes that hold one row's pixels: ceil(width / 8)
  int32_t input_bytes = 0;   // stride_in x height
  int32_t output_bytes = 0;  // stride_out x height (MeasureRunGeometry only)
};

// Width, height and stride_in of `f`: usable when none is negative and the pixel and byte
// counts fit in 32 bits.
RunGeometry MeasureInputGeometry(const filtersettings& f);

// As MeasureInputGeometry, and stride_out as well; both strides must hold a row's bytes.
RunGeometry MeasureRunGeometry(const filtersettings& f);

// True when [in, in + in_bytes) and [out, out + out_bytes) share no byte and in != out.
bool BuffersSeparate(const uint8_t* in, int32_t in_bytes, const uint8_t* out, int32_t out_bytes);

}  // namespace FilterSpace
