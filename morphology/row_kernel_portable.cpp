// The portable row kernel (plain 64-bit words) and the unfiltered row copy of the Replace form.
//
// Functions
//   FilterRowPortable, CopyRowPixels
//
// Notes
//  1. This path is built on every machine and tested on its own; the SIMD paths fall back to
//     its word helpers at the ends of every row.
#include "morphology/row_kernel.h"

namespace bitmorph::rows {

int64_t FilterRowPortable(const RowJob& job) {
  return FilterRowWith(job, [](const RowJob& row, int64_t first, int64_t end) {
    int64_t changed = 0;
    for (int64_t j = first; j < end; ++j) changed += FilterWordInterior(row, j);
    return changed;
  });
}

void CopyRowPixels(const RowJob& job) {
  const int64_t bytes = (job.w + 7) / 8;
  if (job.sx % 8 == 0) {
    // Byte-aligned: whole bytes straight across, the last partial byte merged.
    const uint8_t* from = job.centre + job.sx / 8;
    const int64_t whole = job.w / 8;
    if (whole > 0) std::memcpy(job.out, from, static_cast<size_t>(whole));
    if (whole < bytes) {
      const auto keep = static_cast<uint8_t>(0xFFu >> (job.w % 8));
      job.out[whole] = static_cast<uint8_t>((job.out[whole] & keep) | (from[whole] & ~keep));
    }
    return;
  }
  for (int64_t j = 0; j < (job.w + 63) / 64; ++j) {
    const int64_t c = job.sx + 64 * j;
    const int64_t q = c >> 3;
    const auto t = static_cast<unsigned>(c - 8 * q);
    const uint64_t self =
        Funnel(LoadWord(job.centre, q, job.readable), LoadWord(job.centre, q + 8, job.readable), t);
    const uint64_t rect = BitRange(0, job.w - 64 * j);
    uint8_t* at = job.out + 8 * j;
    const int64_t n = WordBytes(job, j);
    const uint64_t held = rect == ~uint64_t{0} ? 0 : LoadOut(at, n);
    StoreOut(at, n, (held & ~rect) | (self & rect));
  }
}

}  // namespace bitmorph::rows
