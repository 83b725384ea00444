// The footprint's combine of a band: run levels per input row, runs added to a ring of output
// rows.
//
// Functions
//   FootprintOf, CombineFootprint, FootprintScratchWords
//
// Notes
//  1. Runs are clipped to the row first (from >= -(width - 1), to <= width - 1; a run left
//     empty takes no part). With pad = -min(from, 0) over the clipped runs, level 0 holds
//     S(s) = in(s - pad), so a run's reads x + from + pad are never left of position 0.
//  2. The levels are made on `count` words, enough for every run's reads (positions below
//     width + pad + max(to, 0)); the words after them in each buffer hold neutral positions, past
//     the row's last pixel, as far as the shifted reads of the doubling reach (k / 64 + 2).
//  3. Output row y receives its runs from input rows y - up .. y + down, in that order: its
//     ring row is made neutral when row y - up is visited and stored after row y + down.
#include "modules/morphology/kernels/element_footprint.h"

#include <algorithm>
#include <bit>

#include "modules/morphology/kernels/element_words.h"

namespace bitmorph::elements {
namespace {

// A run clipped to a row of `width` pixels; n == 0 when nothing of it is left.
struct ClippedRun {
  int64_t from = 0;
  int64_t n = 0;
};

ClippedRun Clip(const RowRun& run, int64_t width) {
  const int64_t from = std::max<int64_t>(run.from, 1 - width);
  const int64_t to = std::min<int64_t>(run.to, width - 1);
  return from > to ? ClippedRun{} : ClippedRun{from, to - from + 1};
}

int64_t LevelOf(int64_t n) {
  return std::bit_width(static_cast<uint64_t>(n)) - 1;
}

// The shape of a call's scratch.
struct Layout {
  int64_t pad = 0;
  int64_t levels = 1;  // L_1 .. L_(2^(levels - 1))
  int64_t count = 0;   // words each level is made on
  int64_t level_words = 0;
  int64_t row_words = 0;
  int64_t ring_rows = 0;
};

Layout LayoutOf(int64_t width, const Footprint& footprint) {
  Layout l;
  int64_t right = 0;
  for (const FootprintRow& row : footprint.rows) {
    for (const RowRun& run : row.runs) {
      const ClippedRun c = Clip(run, width);
      if (c.n == 0) continue;
      l.pad = std::max(l.pad, -c.from);
      right = std::max(right, c.from + c.n - 1);
      l.levels = std::max(l.levels, LevelOf(c.n) + 1);
    }
  }
  l.count = WordsOf(width + l.pad + right) + 1;
  l.level_words = l.count + 2 + (int64_t{1} << (l.levels - 1)) / 64;
  l.row_words = WordsOf(width);
  l.ring_rows = int64_t{footprint.up} + footprint.down + 1;
  return l;
}

}  // namespace

Footprint FootprintOf(const uint8_t* cells, int32_t width, int32_t height, int32_t ox, int32_t oy) {
  Footprint f;
  f.up = oy;
  f.down = height - 1 - oy;
  for (int32_t i = 0; i < height; ++i) {
    FootprintRow row;
    row.dy = i - oy;
    const uint8_t* line = cells + int64_t{i} * width;
    for (int32_t j = 0; j < width;) {
      if (line[j] == 0) {
        ++j;
        continue;
      }
      int32_t end = j;
      while (end + 1 < width && line[end + 1] != 0) ++end;
      row.runs.push_back(RowRun{j - ox, end - ox});
      j = end + 1;
    }
    if (!row.runs.empty()) f.rows.push_back(std::move(row));
  }
  return f;
}

int64_t FootprintScratchWords(int64_t width, const Footprint& footprint) {
  const Layout l = LayoutOf(width, footprint);
  return l.levels * l.level_words + l.ring_rows * l.row_words;
}

void CombineFootprint(const SourceRows& in, const BandRows& out, int64_t width, int64_t height,
                      const Footprint& footprint, Combine op, uint64_t* scratch, RowPath path) {
  const ElementWords& words = ElementWordsOn(path);
  const Layout l = LayoutOf(width, footprint);
  const uint64_t neutral = NeutralWord(op);
  auto level = [&](int64_t index) { return scratch + index * l.level_words; };
  uint64_t* ring = scratch + l.levels * l.level_words;
  auto acc = [&](int64_t y) { return ring + (y % l.ring_rows) * l.row_words; };
  for (int64_t index = 1; index < l.levels; ++index) {
    std::fill(level(index) + l.count, level(index) + l.level_words, neutral);
  }
  const int64_t up = footprint.up;
  const int64_t down = footprint.down;
  for (int64_t r = out.first - up; r <= out.end - 1 + down; ++r) {
    const int64_t y_new = r + up;
    if (y_new >= out.first && y_new < out.end) std::fill_n(acc(y_new), l.row_words, neutral);
    if (r >= 0 && r < height) {
      words.load(in.Row(r), width, -l.pad, level(0), l.level_words, op);
      for (int64_t index = 1; index < l.levels; ++index) {
        words.twice(level(index - 1), level(index), l.count, int64_t{1} << (index - 1), op);
      }
      for (const FootprintRow& row : footprint.rows) {
        const int64_t y = r - row.dy;
        if (y < out.first || y >= out.end) continue;
        for (const RowRun& run : row.runs) {
          const ClippedRun c = Clip(run, width);
          if (c.n == 0) continue;
          const int64_t index = LevelOf(c.n);
          const int64_t a = c.from + l.pad;
          words.add_run(level(index), a, a + c.n - (int64_t{1} << index), acc(y), l.row_words, op);
        }
      }
    }
    const int64_t y_done = r - down;
    if (y_done >= out.first && y_done < out.end) {
      words.store_words(acc(y_done), out.Row(y_done), width);
    }
  }
}

}  // namespace bitmorph::elements
