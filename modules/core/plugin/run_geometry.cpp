// Run geometry checks (see run_geometry.h).
#include "modules/core/plugin/run_geometry.h"

#include <limits>

namespace FilterSpace {
namespace {

bool FitsInt32(int64_t v) {
  return v >= 0 && v <= std::numeric_limits<int32_t>::max();
}

}  // namespace

RunGeometry MeasureInputGeometry(const filtersettings& f) {
  RunGeometry g;
  if (f.width < 0 || f.height < 0 || f.stride_in < 0) return g;
  // Widened before multiplying: 50000 x 50000 = 2500000000 would overflow int32_t, but here it is
  // formed exactly and then refused.
  const int64_t pixels = int64_t{f.width} * f.height;
  const int64_t input_bytes = int64_t{f.stride_in} * f.height;
  if (!FitsInt32(pixels) || !FitsInt32(input_bytes)) return g;
  g.pixels = static_cast<int32_t>(pixels);
  g.input_bytes = static_cast<int32_t>(input_bytes);
  // Rounds up to whole bytes: width 17 gives 24 / 8 = 3. The 64-bit sum keeps + 7 from overflowing
  // near the int32_t maximum.
  g.row_bytes = static_cast<int32_t>((int64_t{f.width} + 7) / 8);
  g.usable = true;
  return g;
}

RunGeometry MeasureRunGeometry(const filtersettings& f) {
  RunGeometry g = MeasureInputGeometry(f);
  if (!g.usable) return g;
  // Withdrawn until the output checks pass; a refusal below still returns the input sizes filled
  // in.
  g.usable = false;
  if (f.stride_out < 0) return g;
  const int64_t output_bytes = int64_t{f.stride_out} * f.height;
  if (!FitsInt32(output_bytes)) return g;
  // With height 0 there are no rows to hold, so short strides are accepted.
  if (f.height > 0 && (f.stride_in < g.row_bytes || f.stride_out < g.row_bytes)) return g;
  g.output_bytes = static_cast<int32_t>(output_bytes);
  g.usable = true;
  return g;
}

bool BuffersSeparate(const uint8_t* in, int32_t in_bytes, const uint8_t* out, int32_t out_bytes) {
  if (in == out) return false;
  // Compared as numbers: the two buffers are unrelated objects.
  const uintptr_t a = reinterpret_cast<uintptr_t>(in);
  const uintptr_t b = reinterpret_cast<uintptr_t>(out);
  // Touching ranges count as separate: a = 100 with 50 bytes and b = 150 passes, b = 149 does not.
  // Lengths must be non-negative, since the cast turns a negative one into a huge value.
  return a < b ? a + static_cast<uintptr_t>(in_bytes) <= b
               : b + static_cast<uintptr_t>(out_bytes) <= a;
}

}  // namespace FilterSpace
