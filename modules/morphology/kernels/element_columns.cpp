// The vertical combine of a band, direct or by block suffixes and prefixes.
//
// Functions
//   CombineColumns, CombineColumnsThen, ColumnScratchWords
//
// Notes
//  1. Rows outside the image are absent, not neutral rows: a suffix or prefix that has met no
//     image row yet is empty, and the first row it meets is taken as it is. The suffix of a
//     block is never empty where it is used: the block's last row a + h - 1 is at or below
//     output row a + up >= 0, and its rows below the image are never needed (a < height - up).
//     For rows a < 0 the suffix is copied into the output row unchanged.
//  2. The last block of a band may hold rows a past the band's last one (a >= out.end - up);
//     their suffix is combined into the scratch row `tail` until it reaches the band.
#include "modules/morphology/kernels/element_columns.h"

#include <algorithm>

#include "modules/morphology/kernels/element_words.h"

namespace bitmorph::elements {
namespace {

struct Columns {
  const ElementWords& words;
  const SourceRows& in;
  int64_t width;
  int64_t height;
  Combine op;

  // Image row a, or null outside the image.
  const uint8_t* Row(int64_t a) const { return a >= 0 && a < height ? in.Row(a) : nullptr; }

  void Copy(uint8_t* out, const uint8_t* row) const { words.combine_rows(&row, 1, out, width, op); }

  void Combine2(uint8_t* out, const uint8_t* a, const uint8_t* b) const {
    const uint8_t* rows[2] = {a, b};
    words.combine_rows(rows, 2, out, width, op);
  }

  // acc op= row, where acc is a row pointer or null (empty): returns the new acc, which is
  // `row` itself for an empty acc and `into` otherwise.
  const uint8_t* Add(const uint8_t* acc, const uint8_t* row, uint8_t* into) const {
    if (row == nullptr) return acc;
    if (acc == nullptr) return row;
    Combine2(into, row, acc);
    return into;
  }
};

void Direct(const Columns& c, const BandRows& out, int64_t up, int64_t down, FinishedRow then,
            void* context) {
  const uint8_t* rows[kDirectRows];
  for (int64_t y = out.first; y < out.end; ++y) {
    const int64_t top = std::max<int64_t>(0, y - up);
    const int64_t bottom = std::min(c.height - 1, y + down);
    for (int64_t a = top; a <= bottom; ++a) rows[a - top] = c.in.Row(a);
    uint8_t* row = out.Row(y);
    c.words.combine_rows(rows, bottom - top + 1, row, c.width, c.op);
    if (then != nullptr) then(context, row, y);
  }
}

void Blocks(const Columns& c, const BandRows& out, int64_t up, int64_t down, uint8_t* tail,
            uint8_t* prefix, FinishedRow then, void* context) {
  const int64_t h = up + down + 1;
  const int64_t a_end = out.end - up;
  for (int64_t first = out.first - up; first < a_end; first += h) {
    const int64_t last_row = first + h - 1;
    const int64_t last = std::min(last_row, a_end - 1);
    const uint8_t* suffix = nullptr;
    for (int64_t a = last_row; a > last; --a) suffix = c.Add(suffix, c.Row(a), tail);
    for (int64_t a = last; a >= first; --a) {
      uint8_t* row = out.Row(a + up);
      const uint8_t* own = c.Row(a);
      if (own == nullptr) {
        c.Copy(row, suffix);
      } else if (suffix == nullptr) {
        c.Copy(row, own);
      } else {
        c.Combine2(row, own, suffix);
      }
      suffix = row;
    }
    const uint8_t* running = nullptr;
    for (int64_t a = first; a <= last; ++a) {
      uint8_t* row = out.Row(a + up);
      if (a > first) {
        running = c.Add(running, c.Row(a + h - 1), prefix);
        if (running != nullptr) c.Combine2(row, row, running);
      }
      if (then != nullptr) then(context, row, a + up);
    }
  }
}

}  // namespace

int64_t ColumnScratchWords(int64_t width) {
  return 2 * WordsOf(width);
}

void CombineColumnsThen(const SourceRows& in, const BandRows& out, int64_t width, int64_t height,
                        int32_t up, int32_t down, Combine op, uint64_t* scratch, RowPath path,
                        FinishedRow then, void* context) {
  const Columns c{ElementWordsOn(path), in, width, height, op};
  const int64_t clipped_up = std::min<int64_t>(up, height - 1);
  const int64_t clipped_down = std::min<int64_t>(down, height - 1);
  if (clipped_up + clipped_down + 1 <= kDirectRows) {
    Direct(c, out, clipped_up, clipped_down, then, context);
    return;
  }
  auto* tail = reinterpret_cast<uint8_t*>(scratch);
  auto* prefix = reinterpret_cast<uint8_t*>(scratch + WordsOf(width));
  Blocks(c, out, clipped_up, clipped_down, tail, prefix, then, context);
}

void CombineColumns(const SourceRows& in, const BandRows& out, int64_t width, int64_t height,
                    int32_t up, int32_t down, Combine op, uint64_t* scratch, RowPath path) {
  CombineColumnsThen(in, out, width, height, up, down, op, scratch, path, nullptr, nullptr);
}

}  // namespace bitmorph::elements
