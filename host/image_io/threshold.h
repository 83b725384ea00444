// threshold: how grey and colour input becomes one bit.
//
//   ThresholdRule      a fixed grey value, or Otsu's method page by page
//   parse_threshold()  the text of --threshold: "N" (0 to 255), "N%" (of 255) or "otsu"
//   otsu_threshold()   the value Otsu's method picks from a page's 256-bin grey histogram
//
// Notes
//  1. A pixel whose grey value (0 black to 255 white) is below the threshold is black, the
//     object. The readers say how they make that value (png_io.h, tiff_io.h). The default,
//     128, is the mid-grey they have always used; 0 makes every pixel white, 255 every pixel
//     but pure white black.
//  2. N% is N / 100 * 255 rounded to the nearest integer, halves up: 50% is 128, 10% is 26,
//     0.2% is 1. N may have up to six decimals, and the rounding is done in integers, so it is
//     exact.
//  3. Otsu's method takes the t in 1 to 255 that maximises the between-class variance
//     w0 * w1 * (m0 - m1)^2 of the classes [0, t) and [t, 255] (w: pixel counts, m: mean grey
//     values). It is compared in exact integers, so that equal variances (the mirrored splits
//     of a symmetric histogram) tie on every compiler; the lowest tied t wins. A histogram with
//     fewer than two grey levels has nothing to split: the result is then 128, so that a
//     uniform page comes out as it would by default.
//  4. A rule applies only where a reader thresholds. One-bit input is read exactly whatever the
//     rule (no note, no error), because one batch may mix one-bit and grey files.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

inline constexpr int kMidGrey = 128;

struct ThresholdRule {
  enum class Kind { fixed, otsu };
  Kind kind = Kind::fixed;
  int value = kMidGrey;  // Kind::fixed: grey values below it are black (0 to 255)

  bool operator==(const ThresholdRule&) const = default;
};

inline constexpr ThresholdRule kOtsu{ThresholdRule::Kind::otsu, kMidGrey};

// The rule for `text`, or nothing with the reason in `problem`, one line that starts with the
// text ("300 is not in range 0 to 255").
std::optional<ThresholdRule> parse_threshold(std::string_view text, std::string& problem);

// Pixel counts by grey value.
using GreyHistogram = std::array<uint64_t, 256>;

// The threshold (1 to 255, or 128) of note 3. The counts must add up to less than 2^56; a page
// has fewer than 2^31 pixels.
int otsu_threshold(const GreyHistogram& histogram);
