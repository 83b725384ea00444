// The portable row kernel (plain 64-bit words) and the unfiltered row copy of the Replace form.
//
// Functions
//   FilterRowPortable, CopyRowPixels
//
// Notes
//  1. This path is built on every machine and tested on its own; the SIMD paths fall back to
//     its word helpers at the ends of every row.
//  2. Byte-aligned rows (the whole image, every engine rectangle) read each interior word once;
//     other rows shift every window into place from two loads (FilterWordInterior).
#include "modules/morphology/kernels/row_kernel.h"

namespace bitmorph::rows {

namespace {

// Bytes i .. i + 7 of a row that InteriorWords vouches for, as an MSB-first word.
uint64_t LoadInside(const uint8_t* row, int64_t i) {
  uint64_t v;
  std::memcpy(&v, row + i, 8);
  return FromBigEndian(v);
}

// The interior words of a byte-aligned row (sx a multiple of 8): each word is read once, at its
// own 8 bytes, and its neighbour bits come from the words before and after it. Word first - 1
// (whose last bit is column c - 1, inside the image) may start before the row and goes through
// LoadWord; word `end` is readable by InteriorWords' rule.
template <bool kErosion, RowWrite kWrite>
int64_t InteriorAligned(const RowJob& job, int64_t first, int64_t end) {
  const int64_t base = job.sx >> 3;
  auto combine = [](uint64_t a, uint64_t c, uint64_t b) {
    return kErosion ? a | c | b : a & c & b;
  };
  const int64_t before = base + 8 * (first - 1);
  uint64_t prev =
      combine(LoadWord(job.above, before, job.readable), LoadWord(job.centre, before, job.readable),
              LoadWord(job.below, before, job.readable));
  uint64_t centre = LoadInside(job.centre, base + 8 * first);
  uint64_t cur = combine(LoadInside(job.above, base + 8 * first), centre,
                         LoadInside(job.below, base + 8 * first));
  int64_t changed = 0;
  for (int64_t j = first; j < end; ++j) {
    const int64_t at = base + 8 * (j + 1);
    const uint64_t next_centre = LoadInside(job.centre, at);
    const uint64_t next =
        combine(LoadInside(job.above, at), next_centre, LoadInside(job.below, at));
    const uint64_t left = (cur >> 1) | (prev << 63);
    const uint64_t right = (cur << 1) | (next >> 63);
    const uint64_t result = combine(left, cur, right);
    const uint64_t diff = result ^ centre;
    uint8_t* out = job.out + 8 * j;
    if constexpr (kWrite == RowWrite::replace) {
      StoreOut(out, 8, result);
    } else if (diff != 0) {
      const uint64_t held = LoadOut(out, 8);
      StoreOut(out, 8, kErosion ? held | diff : held & ~diff);
    }
    changed += CountBits(diff);
    prev = cur;
    cur = next;
    centre = next_centre;
  }
  return changed;
}

template <bool kErosion, RowWrite kWrite>
int64_t Interior(const RowJob& job, int64_t first, int64_t end) {
  if (end <= first) return 0;
  if (job.sx % 8 == 0) return InteriorAligned<kErosion, kWrite>(job, first, end);
  int64_t changed = 0;
  for (int64_t j = first; j < end; ++j) changed += FilterWordInterior(job, j);
  return changed;
}

template <bool kErosion, RowWrite kWrite>
int64_t Row(const RowJob& job) {
  return FilterRowWith(job, Interior<kErosion, kWrite>);
}

}  // namespace

int64_t FilterRowPortable(const RowJob& job) {
  if (job.erosion) {
    return job.write == RowWrite::apply ? Row<true, RowWrite::apply>(job)
                                        : Row<true, RowWrite::replace>(job);
  }
  return job.write == RowWrite::apply ? Row<false, RowWrite::apply>(job)
                                      : Row<false, RowWrite::replace>(job);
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
