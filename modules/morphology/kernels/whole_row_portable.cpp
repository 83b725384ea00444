// The portable whole-row kernel: one 64-bit word (64 pixels) per step.
//
// Functions
//   WholeRowPortable
//
// Notes
//  1. The last word of a row may be partial: it is read and written byte by byte, so that no
//     byte past the row is touched.
#include <cstring>

#include "modules/morphology/kernels/row_kernel.h"
#include "modules/morphology/kernels/whole_row.h"

namespace bitmorph::whole_rows {
namespace {

// A row's words: `whole` of them are 8 bytes, then `tail` bytes (0 .. 7) of a partial word.
struct Words {
  int64_t whole;
  int64_t tail;
};

// Pixel 0 of the word lands in bit 63. A partial word is left-aligned with zeros below it: with a
// tail of 2, the bytes go to shifts 56 and 48.
uint64_t LoadRowWord(const uint8_t* row, int64_t k, const Words& w) {
  if (k < w.whole) {
    uint64_t v;
    std::memcpy(&v, row + 8 * k, 8);
    return rows::FromBigEndian(v);
  }
  uint64_t v = 0;
  for (int64_t i = 0; i < w.tail; ++i) v |= uint64_t{row[8 * k + i]} << (56 - 8 * i);
  return v;
}

// For the partial word only the top `tail` bytes of v are written; the lower ones are dropped.
void StoreRowWord(uint8_t* row, int64_t k, const Words& w, uint64_t v) {
  if (k < w.whole) {
    const uint64_t raw = rows::FromBigEndian(v);
    std::memcpy(row + 8 * k, &raw, 8);
    return;
  }
  for (int64_t i = 0; i < w.tail; ++i) row[8 * k + i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}

// Combines the three rows vertically, then each word with itself shifted one pixel either way,
// which gives the 3x3 result. Returns the number of differing pixels for Measure::count, otherwise
// 0 or 1.
template <bool kErosion, Write kWrite, Measure kMeasure>
int64_t Row(const FilterSpace::RowPass& row, int64_t width) {
  const int64_t bytes = (width + 7) / 8;
  // For width 70: 9 bytes, so whole = 1, tail = 1, words = 2, last_columns = 6, and `valid` has
  // its top six bits set.
  const Words w{bytes / 8, bytes % 8};
  const int64_t words = (bytes + 7) / 8;
  const int64_t last = words - 1;
  const int64_t last_columns = width - 64 * last;  // 1 .. 64
  // A full last word is handled apart because shifting a 64-bit value by 64 is undefined.
  const uint64_t valid = last_columns == 64 ? ~uint64_t{0} : ~(~uint64_t{0} >> last_columns);
  // The identity of `combine`, so columns outside the image never affect a result.
  constexpr uint64_t kNeutral = kErosion ? 0 : ~uint64_t{0};
  auto combine = [](uint64_t a, uint64_t b, uint64_t c) {
    return kErosion ? a | b | c : a & b & c;
  };
  struct Column {
    uint64_t v, centre;
  };
  auto column = [&](int64_t k) {
    const uint64_t centre = LoadRowWord(row.centre, k, w);
    uint64_t v = combine(LoadRowWord(row.above, k, w), centre, LoadRowWord(row.below, k, w));
    // Padding bits must become neutral here, or the left shift below would carry one into the last
    // real column.
    if (k == last) v = (v & valid) | (kNeutral & ~valid);
    return Column{v, centre};
  };

  uint64_t prev = kNeutral;
  Column cur = column(0);
  uint64_t changes = 0;
  int64_t count = 0;
  for (int64_t k = 0; k < words; ++k) {
    // The next word is read before word k is stored, and `prev` holds the unfiltered combination,
    // so the horizontal step still sees input values when out is the centre row.
    const Column next = k < last ? column(k + 1) : Column{kNeutral, 0};
    // The left neighbour of the pixel in bit 63 is bit 0 of the previous word.
    const uint64_t left = (cur.v >> 1) | (prev << 63);
    const uint64_t right = (cur.v << 1) | (next.v >> 63);
    const uint64_t result = combine(left, cur.v, right);
    // Read before the store, so out may be the reference row. Write::apply ignores row.reference.
    const uint64_t reference = kWrite == Write::replace && row.reference != nullptr
                                   ? LoadRowWord(row.reference, k, w)
                                   : cur.centre;
    uint64_t diff = result ^ reference;
    if (k == last) diff &= valid;
    if constexpr (kMeasure == Measure::count) {
      count += rows::CountBits(diff);
    } else {
      changes |= diff;
    }
    uint64_t value;
    if constexpr (kWrite == Write::replace) {
      value = result;
      // Padding bits after the last column keep what out already held.
      if (k == last && valid != ~uint64_t{0}) {
        value = (result & valid) | (LoadRowWord(row.out, k, w) & ~valid);
      }
    } else {
      // Erosion can only set bits of the centre row and dilation only clear them, so one OR or
      // AND-NOT applies the changes and leaves out's other bits alone.
      const uint64_t changed = (result ^ cur.centre) & (k == last ? valid : ~uint64_t{0});
      const uint64_t held = LoadRowWord(row.out, k, w);
      value = kErosion ? held | changed : held & ~changed;
    }
    StoreRowWord(row.out, k, w, value);
    prev = cur.v;
    cur = next;
  }
  if constexpr (kMeasure == Measure::count) {
    return count;
  } else {
    return changes != 0 ? 1 : 0;
  }
}

}  // namespace

bool ErodeRowPortable(const FilterSpace::RowPass& row, int32_t width) {
  return Row<true, Write::replace, Measure::any>(row, width) != 0;
}

bool DilateRowPortable(const FilterSpace::RowPass& row, int32_t width) {
  return Row<false, Write::replace, Measure::any>(row, width) != 0;
}

bool ErodePlanePortable(const FilterSpace::PlanePass& plane, int32_t width) {
  bool changed = false;
  for (int64_t y = plane.first; y < plane.end; ++y) {
    // `|=` does not short-circuit, so rows after the first change are still filtered.
    changed |= ErodeRowPortable(FilterSpace::RowOf(plane, y), width);
  }
  return changed;
}

bool DilatePlanePortable(const FilterSpace::PlanePass& plane, int32_t width) {
  bool changed = false;
  for (int64_t y = plane.first; y < plane.end; ++y) {
    changed |= DilateRowPortable(FilterSpace::RowOf(plane, y), width);
  }
  return changed;
}

// Turns the runtime flags into template arguments, keeping those branches out of the word loop.
int64_t CountRowPortable(const FilterSpace::RowPass& row, int64_t width, bool erosion,
                         Write write) {
  if (write == Write::replace) {
    return erosion ? Row<true, Write::replace, Measure::count>(row, width)
                   : Row<false, Write::replace, Measure::count>(row, width);
  }
  return erosion ? Row<true, Write::apply, Measure::count>(row, width)
                 : Row<false, Write::apply, Measure::count>(row, width);
}

}  // namespace bitmorph::whole_rows
