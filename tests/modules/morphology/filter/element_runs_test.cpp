// ExecuteFilter with a structuring element other than the 3 x 3 square, through the module as a
// host runs it: every result against a per-pixel rule of the element's erosion and dilation of
// black objects, on random and structured images with widths across word and vector edges,
// bricks, lines, the cross and footprints of even and odd sizes, off-centre ones and ones larger
// than the image, several passes with alternation, threads on and off; then the counters, the
// pass counter, a cancel and the refusals of bad elements.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "modules/core/settings_tree/xml_node.h"
#include "tests/support/plugin_host.h"

namespace {

using plugin_host::AddChild;
using plugin_host::HostCounters;
using plugin_host::HostImage;
using plugin_host::Module;

class ElementRuns : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { plugin_host::ForgetDisplay(); }
};

// An element as a host names it, and its cells for the rule.
struct Element {
  int32_t width = 0;
  int32_t height = 0;
  std::u16string footprint;  // empty: a brick of width x height
  bool Cell(int32_t i, int32_t j) const {
    return footprint.empty() || footprint[static_cast<size_t>(i * (width + 1) + j)] == u'1';
  }
};

Element Brick(int32_t w, int32_t h) {
  return Element{w, h, u""};
}

// "rows/of/cells": the width is the first row's.
Element Mask(const std::u16string& rows) {
  const size_t slash = rows.find(u'/');
  const int32_t w = static_cast<int32_t>(slash == std::u16string::npos ? rows.size() : slash);
  return Element{w, static_cast<int32_t>((rows.size() + 1) / static_cast<size_t>(w + 1)), rows};
}

bool White(const HostImage& im, int32_t x, int32_t y) {
  return (im.bytes[static_cast<size_t>(y) * static_cast<size_t>(im.stride) +
                   static_cast<size_t>(x / 8)] >>
              (7 - x % 8) &
          1) != 0;
}

// One pass by the rule: an erosion of black objects makes a pixel white where any set cell over
// it (origin at the centre cell) is white; a dilation makes it black where any set cell of the
// point-reflected element is black. Cells outside the image take no part. Padding bits are kept.
HostImage Pass(const HostImage& in, const Element& e, bool erode) {
  HostImage out = in;
  const int32_t ox = e.width / 2;
  const int32_t oy = e.height / 2;
  for (int32_t y = 0; y < in.height; ++y) {
    for (int32_t x = 0; x < in.width; ++x) {
      bool v = !erode;
      for (int32_t i = 0; i < e.height; ++i) {
        for (int32_t j = 0; j < e.width; ++j) {
          if (!e.Cell(i, j)) continue;
          const int32_t xx = erode ? x + j - ox : x - (j - ox);
          const int32_t yy = erode ? y + i - oy : y - (i - oy);
          if (xx < 0 || yy < 0 || xx >= in.width || yy >= in.height) continue;
          v = erode ? (v || White(in, xx, yy)) : (v && White(in, xx, yy));
        }
      }
      uint8_t& byte = out.bytes[static_cast<size_t>(y) * static_cast<size_t>(in.stride) +
                                static_cast<size_t>(x / 8)];
      const auto bit = static_cast<uint8_t>(0x80 >> (x % 8));
      byte = static_cast<uint8_t>(v ? byte | bit : byte & ~bit);
    }
  }
  return out;
}

// Every pass the request asks for (an early stop gives the same image).
HostImage Expected(const HostImage& in, const Element& e, int32_t limit, int32_t alternating) {
  HostImage image = in;
  bool erode = limit < 0;
  const int64_t passes = (limit < 0 ? -int64_t{limit} : limit) * (alternating != 0 ? 2 : 1);
  for (int64_t p = 0; p < passes; ++p) {
    image = Pass(image, e, erode);
    if (alternating != 0) erode = !erode;
  }
  return image;
}

void AddElement(xml_node& root, const Element& e, bool sizes_with_footprint) {
  if (e.footprint.empty() || sizes_with_footprint) {
    root.XmlSetChildValueByName(u"ElementWidth", e.width);
    root.XmlSetChildValueByName(u"ElementHeight", e.height);
  }
  if (!e.footprint.empty()) root.XmlSetChildValueByName(u"ElementFootprint", e.footprint, false);
}

std::unique_ptr<uint8_t[]> ElementRequest(HostImage& in, HostImage& out, HostCounters& host,
                                          int32_t limit, int32_t alternating, int32_t threads,
                                          const Element& e, int32_t* passes = nullptr) {
  xml_node root(nullptr, u"", u"", u"");
  const auto block = plugin_host::RunRequest(in, out, host, limit, alternating, threads, passes);
  root.XML_Tree_DeMarshal(block.get());
  AddElement(root, e, threads != 0);
  return plugin_host::Marshal(root);
}

// Random pixels, or a structured page: boxes and strokes of black on white.
HostImage Picture(std::mt19937& rng, int32_t width, int32_t height, bool structured) {
  HostImage im(width, height, (width + 7) / 8 + static_cast<int32_t>(rng() % 3));
  im.Fill(rng, structured ? 1.0 : 0.6);
  if (!structured) return im;
  for (int k = 0; k < 12; ++k) {
    const int32_t x0 = static_cast<int32_t>(rng() % static_cast<uint32_t>(width));
    const int32_t y0 = static_cast<int32_t>(rng() % static_cast<uint32_t>(height));
    const int32_t w = 1 + static_cast<int32_t>(rng() % 40);
    const int32_t h = 1 + static_cast<int32_t>(rng() % 12);
    for (int32_t y = y0; y < std::min(height, y0 + h); ++y) {
      for (int32_t x = x0; x < std::min(width, x0 + w); ++x) {
        im.bytes[static_cast<size_t>(y) * static_cast<size_t>(im.stride) +
                 static_cast<size_t>(x / 8)] &= static_cast<uint8_t>(~(0x80 >> (x % 8)));
      }
    }
  }
  return im;
}

TEST_F(ElementRuns, ResultsEqualThePerPixelRule) {
  struct Case {
    int32_t width, height;
    Element element;
    int32_t limit, alternating, threads;
  };
  const Case cases[] = {
      {1, 1, Brick(1, 1), -1, 0, 0},
      {63, 9, Brick(2, 1), -1, 0, 0},
      {64, 9, Brick(1, 2), 1, 0, 0},
      {65, 13, Brick(4, 3), -2, 1, 0},
      {127, 21, Brick(5, 5), 2, 1, 1},
      {129, 11, Brick(21, 1), -1, 0, 0},
      {255, 31, Brick(1, 21), 1, 0, 0},
      {257, 7, Brick(2, 2), 3, 2, 0},
      {31, 5, Brick(300, 2), -1, 0, 0},
      {40, 9, Brick(3, 40), 1, 1, 0},
      {513, 17, Brick(32767, 1), 1, 0, 0},
      {77, 15, Mask(u"010/111/010"), -2, 1, 0},
      {200, 23, Mask(u"010/111/010"), 3, 0, 1},
      {97, 19, Mask(u"1000/0000/0001"), -1, 0, 0},
      {97, 19, Mask(u"1000/0000/0001"), 2, 1, 0},
      {100, 14, Mask(u"0001"), -1, 0, 0},
      {100, 14, Mask(u"11/10"), 1, 2, 0},
      {300, 21, Mask(u"00111/01110/11100/11000"), -2, 1, 1},
      {129, 33, Mask(u"0000000001/0000000000/0000000000/1000000000"), 1, 0, 0},
      {20, 6, Mask(u"111111111111111111111111111111/000000000000000000000000000001"), -1, 0, 0},
      {1500, 600, Brick(5, 3), -1, 1, 1},
      {1300, 500, Mask(u"0110/1111/0110"), 2, 0, 1},
  };
  std::mt19937 rng(23);
  int index = 0;
  for (const Case& c : cases) {
    for (const bool structured : {false, true}) {
      HostImage in = Picture(rng, c.width, c.height, structured);
      HostImage out(c.width, c.height, in.stride + static_cast<int32_t>(rng() % 2));
      out.Fill(rng, 0.5);
      HostCounters host;
      int32_t passes = -3;
      const auto request =
          ElementRequest(in, out, host, c.limit, c.alternating, c.threads, c.element, &passes);
      const HostImage before = in;
      ASSERT_TRUE(Module().ExecuteFilter(request.get())) << "case " << index;
      EXPECT_EQ(in.bytes, before.bytes) << "case " << index << ": the input was written";
      const HostImage expected = Expected(in, c.element, c.limit, c.alternating);
      for (int32_t y = 0; y < c.height; ++y) {
        for (int32_t x = 0; x < c.width; ++x) {
          if (White(out, x, y) != White(expected, x, y)) {
            ADD_FAILURE() << "case " << index << (structured ? " structured" : " random")
                          << ": first difference at (" << x << ", " << y << ")";
            y = c.height;
            break;
          }
        }
      }
      EXPECT_EQ(host.processing_size, c.width * c.height) << "case " << index;
      EXPECT_EQ(host.processing_ptr, c.width * c.height) << "case " << index;
      const int32_t asked = (c.limit < 0 ? -c.limit : c.limit) * (c.alternating != 0 ? 2 : 1);
      EXPECT_GE(passes, 1) << "case " << index;
      EXPECT_LE(passes, asked) << "case " << index;
    }
    ++index;
  }
}

// A white column at the left grows by one pixel each erosion by a 3 x 1 line: no pass is the
// last to change, so the pass counter holds every pass, and a raised flag stops the run.
TEST_F(ElementRuns, PassCounterAndCancel) {
  for (const int32_t threads : {0, 1}) {
    HostImage in(2000, 700, 250);
    for (int32_t y = 0; y < in.height; ++y) in.bytes[static_cast<size_t>(y) * 250] = 0x80;
    HostImage out(2000, 700, 250);
    HostCounters host;
    int32_t passes = -1;
    auto request = ElementRequest(in, out, host, -6, 0, threads, Brick(3, 1), &passes);
    ASSERT_TRUE(Module().ExecuteFilter(request.get()));
    EXPECT_EQ(passes, 6);
    EXPECT_EQ(out.bytes[0], 0xfe);
    EXPECT_EQ(out.bytes[1], 0x00);

    host.kill_signal = 1;
    passes = -1;
    request = ElementRequest(in, out, host, -6, 0, threads, Brick(3, 1), &passes);
    ASSERT_TRUE(Module().ExecuteFilter(request.get()));
    EXPECT_EQ(host.kill_signal, 0);
    EXPECT_EQ(host.processing_ptr, 2000 * 700);
    EXPECT_EQ(passes, 0);
  }
}

// Bad elements: false, nothing written, the step's message on stderr (the message box without
// a display).
TEST_F(ElementRuns, RefusedElementsWriteNothing) {
  const std::pair<std::u16string, std::u16string> bad[] = {
      {u"ElementWidth", u"0"},         {u"ElementHeight", u"-1"},
      {u"ElementWidth", u"32768"},     {u"ElementFootprint", u"01/1"},
      {u"ElementFootprint", u"0a0"},   {u"ElementFootprint", u""},
      {u"ElementFootprint", u"00/00"}, {u"ElementFootprint", std::u16string(256, u'1')},
  };
  for (const auto& [key, value] : bad) {
    HostImage in(30, 5, 4);
    HostImage out(30, 5, 4);
    HostCounters host;
    int32_t passes = -9;
    xml_node root(nullptr, u"", u"", u"");
    const auto good = plugin_host::RunRequest(in, out, host, -1, 0, 0, &passes);
    root.XML_Tree_DeMarshal(good.get());
    root.XmlSetChildValueByName(key, value, false);
    const auto request = plugin_host::Marshal(root);
    plugin_host::StderrCapture capture;
    EXPECT_FALSE(Module().ExecuteFilter(request.get()));
    const std::string message = capture.Text();
    const std::string what(key.begin(), key.end());
    EXPECT_EQ(message, "XmlToMyStruct - 3 - False\n") << what;
    EXPECT_EQ(out.bytes, std::vector<uint8_t>(20, 0)) << what;
    EXPECT_EQ(host.processing_size, -7) << what;
    EXPECT_EQ(host.processing_ptr, -7) << what;
    EXPECT_EQ(passes, -9) << what;
  }
}

}  // namespace
