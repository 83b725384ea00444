// The sweep's row filters on every path this machine runs, against the per-pixel reference: the
// output row, the kept padding bits and the "anything changed" answer, told against the centre
// row, against a row of its own and against the output row's old contents; and its plane
// filters against its row filters. Every row is an exact-size heap block, so ASan sees any
// access past a row's last byte.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "modules/morphology/kernels/filter_core_paths.h"
#include "modules/morphology/kernels/row_filters.h"
#include "tests/modules/morphology/kernels/filter_core_reference.h"

namespace {

using bitmorph::RowPath;
using Bytes = std::vector<uint8_t>;

class ExactRow {
 public:
  explicit ExactRow(const Bytes& bytes) : size_(bytes.size()), data_(new uint8_t[bytes.size()]) {
    std::memcpy(data_.get(), bytes.data(), size_);
  }
  uint8_t* data() { return data_.get(); }
  Bytes bytes() const { return Bytes(data_.get(), data_.get() + size_); }

 private:
  size_t size_;
  std::unique_ptr<uint8_t[]> data_;
};

enum class Style { random, sparse, dense, white, black, dot };

Bytes RandomRow(std::mt19937& rng, int32_t width, Style style) {
  Bytes row(static_cast<size_t>((width + 7) / 8));
  std::bernoulli_distribution sparse(0.05), dense(0.95), half(0.5);
  for (int32_t x = 0; x < 8 * static_cast<int32_t>(row.size()); ++x) {
    bool set = half(rng);  // the padding is random whatever the style
    if (x < width) {
      switch (style) {
        case Style::random:
          break;
        case Style::sparse:
          set = sparse(rng);
          break;
        case Style::dense:
          set = dense(rng);
          break;
        case Style::white:
          set = true;
          break;
        case Style::black:
        case Style::dot:
          set = false;
          break;
      }
    }
    if (set) row[x / 8] |= static_cast<uint8_t>(0x80u >> (x % 8));
  }
  if (style == Style::dot) row[(width / 2) / 8] |= static_cast<uint8_t>(0x80u >> ((width / 2) % 8));
  return row;
}

// The three rows as a 3-row image: the pass's value of row 1 by the per-pixel rule.
Bytes ExpectedRow(const Bytes& above, const Bytes& centre, const Bytes& below, int32_t width,
                  bool erosion) {
  const auto stride = static_cast<int32_t>(centre.size());
  Bytes image;
  for (const Bytes* row : {&above, &centre, &below})
    image.insert(image.end(), row->begin(), row->end());
  const Bytes after = reference::reference_image_pass(image.data(), width, 3, stride, erosion);
  return Bytes(after.begin() + stride, after.begin() + 2 * stride);
}

bool PixelsDiffer(const Bytes& a, const Bytes& b, int32_t width) {
  for (int32_t x = 0; x < width; ++x) {
    if (((a[x / 8] ^ b[x / 8]) >> (7 - x % 8)) & 1) return true;
  }
  return false;
}

// The pixels of `pixels`, the padding bits of `padding`.
Bytes WithPadding(const Bytes& pixels, const Bytes& padding, int32_t width) {
  Bytes row = pixels;
  if (width % 8 != 0) {
    const auto keep = static_cast<uint8_t>(0xFFu >> (width % 8));
    row.back() = static_cast<uint8_t>((pixels.back() & ~keep) | (padding.back() & keep));
  }
  return row;
}

enum class Against { centre, own_row, old_output };

TEST(RowFilters, MatchTheReferenceOnEveryPath) {
  std::mt19937 rng(20261222);
  std::vector<int32_t> widths;
  for (int32_t w = 1; w <= 80; ++w) widths.push_back(w);
  // Around 256-pixel AVX2 and 512-pixel AVX-512 blocks: one, two, three and several of them.
  for (int32_t w : {127,  128,  129,  191,  192,  255,  256,  257,  263,  319,  320,
                    511,  512,  513,  767,  768,  769,  1000, 1023, 1024, 1025, 1535,
                    1536, 1537, 1700, 2047, 2048, 2049, 4095, 4096, 4097, 4100}) {
    widths.push_back(w);
  }
  const Style styles[] = {Style::random, Style::sparse, Style::dense,
                          Style::white,  Style::black,  Style::dot};
  for (RowPath path : bitmorph::kAllRowPaths) {
    if (!bitmorph::RowPathAvailable(path)) continue;
    SCOPED_TRACE(bitmorph::RowPathName(path));
    for (const int32_t width : widths) {
      for (int trial = 0; trial < 12; ++trial) {
        const Style style = styles[static_cast<size_t>(trial) % std::size(styles)];
        const bool erosion = trial % 2 == 0;
        const auto against = static_cast<Against>(trial / 2 % 3);
        SCOPED_TRACE(::testing::Message() << "width " << width << " trial " << trial);
        const Bytes above = RandomRow(rng, width, style), centre = RandomRow(rng, width, style),
                    below = RandomRow(rng, width, style), old = RandomRow(rng, width, style);
        Bytes own = ExpectedRow(above, centre, below, width, erosion);
        if (trial % 4 == 1) own[rng() % own.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
        ExactRow a(above), c(centre), b(below), out(old), own_row(own);
        FilterSpace::RowPass row;
        row.above = a.data();
        row.centre = c.data();
        row.below = b.data();
        row.out = out.data();
        row.reference = against == Against::own_row      ? own_row.data()
                        : against == Against::old_output ? out.data()
                                                         : nullptr;
        const bool changed = bitmorph::RowFilterOnPath(path, erosion)(row, width);

        const Bytes want =
            WithPadding(ExpectedRow(above, centre, below, width, erosion), old, width);
        ASSERT_EQ(out.bytes(), want);
        const Bytes& reference = against == Against::own_row      ? own
                                 : against == Against::old_output ? old
                                                                  : centre;
        EXPECT_EQ(changed, PixelsDiffer(want, reference, width));
        EXPECT_EQ(a.bytes(), above);
        EXPECT_EQ(c.bytes(), centre);
        EXPECT_EQ(b.bytes(), below);
      }
    }
  }
}

// A plane filter on rows [first, end) of a plane gives, row for row, what the row filter of its
// path gives (tested above against the reference): every row of `out` in the range as the row
// filter writes it, the rows outside untouched, and "anything changed" over the range, told
// against the centre rows, a plane of its own or the output plane's old contents. The planes are
// exact-size heap blocks with strides of their own.
TEST(PlaneFilters, MatchTheirRowFilterOnEveryPath) {
  std::mt19937 rng(77);
  const int32_t widths[] = {1,   7,   8,   9,   63,   200,  255,  256,  257,  511, 512,
                            513, 767, 768, 769, 1023, 1024, 1025, 1536, 2048, 4097};
  for (RowPath path : bitmorph::kAllRowPaths) {
    if (!bitmorph::RowPathAvailable(path)) continue;
    SCOPED_TRACE(bitmorph::RowPathName(path));
    for (const int32_t width : widths) {
      for (int trial = 0; trial < 16; ++trial) {
        const bool erosion = trial % 2 == 0;
        const auto against = static_cast<Against>(trial / 2 % 3);
        const int64_t height = 1 + static_cast<int64_t>(rng() % 9);
        const int64_t first = static_cast<int64_t>(rng() % static_cast<uint32_t>(height));
        const int64_t end =
            first + 1 + static_cast<int64_t>(rng() % static_cast<uint32_t>(height - first));
        const auto row_bytes = static_cast<int64_t>((width + 7) / 8);
        const int64_t source_stride = row_bytes + static_cast<int64_t>(rng() % 3);
        const int64_t out_stride = row_bytes + static_cast<int64_t>(rng() % 3);
        SCOPED_TRACE(::testing::Message() << "width " << width << " height " << height << " rows "
                                          << first << ".." << end << " trial " << trial);
        const Style style = trial % 3 == 0 ? Style::random : Style::dense;
        Bytes source, out, own;
        for (int64_t y = 0; y < height; ++y) {
          const Bytes row = RandomRow(rng, width, style);
          source.insert(source.end(), row.begin(), row.end());
          source.resize(static_cast<size_t>((y + 1) * source_stride), 0x3C);
          const Bytes old = RandomRow(rng, width, style);
          out.insert(out.end(), old.begin(), old.end());
          out.resize(static_cast<size_t>((y + 1) * out_stride), 0xC3);
        }
        own = out;
        for (uint8_t& b : own) b ^= static_cast<uint8_t>(rng() % 4 == 0 ? 1 : 0);
        // The row filter, row by row, on copies.
        Bytes want = out;
        Bytes want_reference = against == Against::old_output ? want : own;
        bool want_changed = false;
        const FilterSpace::RowFilter row_filter = bitmorph::RowFilterOnPath(path, erosion);
        for (int64_t y = first; y < end; ++y) {
          FilterSpace::RowPass row;
          row.centre = source.data() + y * source_stride;
          row.above = y > 0 ? row.centre - source_stride : row.centre;
          row.below = y + 1 < height ? row.centre + source_stride : row.centre;
          row.out = want.data() + y * out_stride;
          if (against == Against::own_row) row.reference = want_reference.data() + y * out_stride;
          if (against == Against::old_output) row.reference = row.out;
          want_changed |= row_filter(row, width);
        }
        ExactRow s(source), o(out), r(own);
        FilterSpace::PlanePass plane;
        plane.source = s.data();
        plane.source_stride = source_stride;
        plane.out = o.data();
        plane.out_stride = out_stride;
        if (against == Against::own_row) {
          plane.reference = r.data();
          plane.reference_stride = out_stride;
        } else if (against == Against::old_output) {
          plane.reference = o.data();
          plane.reference_stride = out_stride;
        }
        plane.height = height;
        plane.first = first;
        plane.end = end;
        const bool changed = bitmorph::PlaneFilterOnPath(path, erosion)(plane, width);
        ASSERT_EQ(o.bytes(), want);
        EXPECT_EQ(changed, want_changed);
        EXPECT_EQ(s.bytes(), source);
        EXPECT_EQ(r.bytes(), own);
      }
    }
  }
}

}  // namespace
