// The one-row element kernels against the per-pixel rule on every path this machine runs: the
// horizontal run combine (runs around the pixel, beside it, longer than the row, in place) and
// the 3 x 3 cross row filter. Rows and scratch are exact-size heap blocks, so ASan sees any
// access past their last byte or word.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "modules/morphology/kernels/element_cross.h"
#include "modules/morphology/kernels/element_line.h"
#include "tests/modules/morphology/kernels/element_test_images.h"

namespace {

using bitmorph::RowPath;
using bitmorph::elements::Combine;
using bitmorph::elements::RowRun;
using element_test::Image;
using element_test::Pattern;

// The widths cluster at and beside byte and 64-bit word boundaries. Width 65 leaves a single pixel
// in its last byte, with seven padding bits after it, while 1000 fills 125 whole bytes but ends 40
// bits into its sixteenth word.
constexpr int32_t kWidths[] = {1,   2,   7,   8,   9,   31,  63,  64,  65,  127,
                               128, 129, 255, 256, 257, 300, 511, 513, 1000};

// Brick reaches, lines longer than the row, and runs beside the pixel (footprint rows).
constexpr RowRun kRuns[] = {{0, 0},      {-1, 1},      {-1, 0},     {0, 1},          {-10, 10},
                            {0, 20},     {-20, 0},     {-3, 17},    {-31, 32},       {-32, 32},
                            {-63, 64},   {-150, 150},  {-600, 300}, {-32766, 32766}, {0, 32766},
                            {-32766, 0}, {5, 9},       {-9, -5},    {64, 64},        {-64, -64},
                            {2, 32766},  {-32766, -2}, {100, 200},  {-900, -700}};

std::string Describe(int32_t width, RowRun run, Pattern pattern, Combine op, RowPath path) {
  return "width " + std::to_string(width) + ", run [" + std::to_string(run.from) + ", " +
         std::to_string(run.to) + "], " + element_test::PatternName(pattern) + ", " +
         (op == Combine::any ? "any" : "all") + ", " + bitmorph::RowPathName(path);
}

// The kernel's row, into an output that held `before` (in place when before is null).
Image LineOf(const Image& in, const Image* before, RowRun run, Combine op, RowPath path) {
  // The kernel works on copies, because the in-place case overwrites its input and the caller uses
  // the same picture again for the next operation and run.
  std::vector<uint8_t> row(in.bits);
  std::vector<uint8_t> out = before != nullptr ? before->bits : in.bits;
  // The kernel states its own scratch need for this width, and the block holds exactly that many
  // words.
  std::vector<uint64_t> scratch(
      static_cast<size_t>(bitmorph::elements::LineScratchWords(in.width)));
  // With no `before`, source and target are the same row, so the kernel must not lose a pixel that
  // a later window still needs.
  uint8_t* target = before != nullptr ? out.data() : row.data();
  bitmorph::elements::CombineLine(row.data(), target, in.width, run, op, scratch.data(), path);
  Image result = in;
  // In place the result is in `row`; `out` is then just an unused copy of the input.
  result.bits = before != nullptr ? out : row;
  return result;
}

void ExpectLine(const Image& in, const Image& before, RowRun run, Combine op, RowPath path) {
  const bool any = op == Combine::any;
  // With top and bottom both 0 the window stays in the one row. For width 9 and run [5, 9], pixel
  // 3 sees only pixel 8 of its window 8..12, while pixel 4 would start at 9 and so takes the
  // neutral value.
  const Image expected =
      element_reference::RectangleWindow(in, before, run.from, run.to, 0, 0, any);
  EXPECT_EQ(element_test::FirstDifference(expected, LineOf(in, &before, run, op, path)), "");
  // Passing `in` as its own `before` makes the expected padding bits the input's, which an
  // in-place run has to leave as they were.
  const Image in_place = element_reference::RectangleWindow(in, in, run.from, run.to, 0, 0, any);
  EXPECT_EQ(element_test::FirstDifference(in_place, LineOf(in, nullptr, run, op, path)), "")
      << "in place";
}

TEST(ElementLine, MatchesTheReferenceOnEveryWidthRunAndPattern) {
  // The generator is not reseeded per path, so a later path gets different random pictures from an
  // earlier one.
  std::mt19937 rng(7);
  for (RowPath path : element_test::TestPaths()) {
    for (int32_t width : kWidths) {
      for (Pattern pattern : element_test::kPatterns) {
        const Image in = element_test::MakeImage(width, 1, pattern, rng);
        // Random starting bytes expose both a pixel the kernel fails to write and a padding bit it
        // disturbs.
        const Image before = element_test::Garbage(width, 1, rng);
        for (RowRun run : kRuns) {
          for (Combine op : {Combine::any, Combine::all}) {
            SCOPED_TRACE(Describe(width, run, pattern, op, path));
            ExpectLine(in, before, run, op, path);
          }
        }
      }
    }
  }
}

TEST(ElementLine, MatchesTheReferenceOnRandomRuns) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int32_t> width_of(1, 1200);
  for (RowPath path : element_test::TestPaths()) {
    for (int n = 0; n < 400; ++n) {
      const int32_t width = width_of(rng);
      // Even cases keep offsets within 80 whatever the width. Odd cases scale with the row: width
      // 100 allows offsets from -200 to 200, so a run such as [120, 180] misses the row for every
      // pixel.
      const int32_t reach = n % 2 == 0 ? 80 : 2 * width;
      std::uniform_int_distribution<int32_t> offset(-reach, reach);
      int32_t from = offset(rng), to = offset(rng);
      // The ends must be ordered, since with from > to the reference finds every window empty and
      // expects only neutral values.
      if (from > to) std::swap(from, to);
      // The pattern cycles by 3 and the reach by 2, so each pattern meets both reaches within six
      // cases.
      const Pattern pattern = n % 3 == 0   ? Pattern::random
                              : n % 3 == 1 ? Pattern::sparse
                                           : Pattern::dense;
      const Image in = element_test::MakeImage(width, 1, pattern, rng);
      const Image before = element_test::Garbage(width, 1, rng);
      for (Combine op : {Combine::any, Combine::all}) {
        SCOPED_TRACE(Describe(width, RowRun{from, to}, pattern, op, path));
        ExpectLine(in, before, RowRun{from, to}, op, path);
      }
    }
  }
}

// The 3 x 3 cross: a 3-row picture, each of its rows filtered with the sweep's rule for the
// missing neighbour rows at the top and bottom.
TEST(ElementCross, MatchesTheCrossMaskOnEveryRow) {
  const std::vector<uint8_t> cross = {0, 1, 0, 1, 1, 1, 0, 1, 0};
  std::mt19937 rng(3);
  for (RowPath path : element_test::TestPaths()) {
    for (int32_t width : kWidths) {
      for (Pattern pattern : element_test::kPatterns) {
        const Image in = element_test::MakeImage(width, 3, pattern, rng);
        const Image before = element_test::Garbage(width, 3, rng);
        for (Combine op : {Combine::any, Combine::all}) {
          // The reference skips mask cells that fall outside the picture, so a missing neighbour
          // row has no influence on the expected pixels.
          const Image expected =
              element_reference::MaskWindow(in, before, cross, 3, 3, 1, 1, op == Combine::any);
          for (int32_t y = 0; y < 3; ++y) {
            for (int told = 0; told < 3; ++told) {  // against the centre, a row, the out row
              SCOPED_TRACE(std::string(bitmorph::RowPathName(path)) + ", width " +
                           std::to_string(width) + ", " + element_test::PatternName(pattern) +
                           ", row " + std::to_string(y) + ", told " + std::to_string(told));
              const size_t bytes = static_cast<size_t>(in.stride);
              // Each row is copied into a block of its own, so an access past its end cannot land
              // unnoticed in the next row of the picture.
              auto row_of = [&](const Image& image, int32_t r) {
                return std::vector<uint8_t>(image.bits.begin() + r * in.stride,
                                            image.bits.begin() + (r + 1) * in.stride);
              };
              // The top row stands in for its missing upper neighbour, as the bottom row does for
              // its lower one. This agrees with the clipped mask because the centre pixel is
              // already in the cross, and combining it twice changes neither OR nor AND.
              std::vector<uint8_t> above = row_of(in, y > 0 ? y - 1 : 0);
              std::vector<uint8_t> centre = row_of(in, y);
              std::vector<uint8_t> below = row_of(in, y < 2 ? y + 1 : 2);
              std::vector<uint8_t> out = row_of(before, y);
              // For the outer rows this is the opposite row of the picture; for y = 1 it has the
              // centre's content at a different address.
              std::vector<uint8_t> reference = row_of(in, 2 - y);
              FilterSpace::RowPass row;
              row.above = above.data();
              row.centre = centre.data();
              row.below = below.data();
              row.out = out.data();
              if (told == 1) row.reference = reference.data();
              if (told == 2) row.reference = out.data();
              // The comparison row is copied before the filter runs, because in the third case it
              // is the output row, which the call overwrites.
              const std::vector<uint8_t> told_against = told == 0   ? centre
                                                        : told == 1 ? reference
                                                                    : out;
              const bool changed = bitmorph::elements::CrossRowFilter(op, path)(row, width);
              const std::vector<uint8_t> want = row_of(expected, y);
              ASSERT_EQ(out.size(), bytes);
              // Whole bytes are compared, so the padding bits must still be those the output held
              // before the call.
              EXPECT_EQ(out, want);
              bool differs = false;
              // Only real pixels decide whether the row changed. For width 9 the loop reads bit 7
              // of byte 1 and ignores the seven padding bits below it, which may differ without
              // counting as a change.
              for (int32_t x = 0; x < width; ++x) {
                differs |= (((want[x / 8] ^ told_against[x / 8]) >> (7 - x % 8)) & 1) != 0;
              }
              EXPECT_EQ(changed, differs);
            }
          }
        }
      }
    }
  }
}

}  // namespace
