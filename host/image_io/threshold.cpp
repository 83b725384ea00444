// threshold: the --threshold rule and Otsu's method (see threshold.h).
#include "host/image_io/threshold.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace {

constexpr int kMaxDecimals = 6;

std::string lower(std::string_view text) {
  std::string word(text);
  std::transform(word.begin(), word.end(), word.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return word;
}

bool all_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](unsigned char c) { return std::isdigit(c) != 0; });
}

// A plain decimal "[-]D[.D]": `units` of 10^-places. Large values saturate, since everything
// above 100 is refused alike.
struct Decimal {
  bool negative = false;
  int64_t units = 0;
  int places = 0;  // after the trailing zeros of the fraction are dropped
};

std::optional<Decimal> read_decimal(std::string_view text) {
  Decimal d;
  if (!text.empty() && text.front() == '-') {
    d.negative = true;
    text.remove_prefix(1);
  }
  const size_t point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  std::string_view fraction = point == std::string_view::npos ? "" : text.substr(point + 1);
  if (whole.empty() || !all_digits(whole) || !all_digits(fraction)) return std::nullopt;
  if (point != std::string_view::npos && fraction.empty()) return std::nullopt;  // "5."
  while (!fraction.empty() && fraction.back() == '0') fraction.remove_suffix(1);
  constexpr int64_t kSaturated = int64_t{1} << 50;
  for (const char c : whole) d.units = std::min(kSaturated, d.units * 10 + (c - '0'));
  for (const char c : fraction) {
    d.units = std::min(kSaturated, d.units * 10 + (c - '0'));
    ++d.places;
  }
  return d;
}

std::optional<ThresholdRule> percent_rule(std::string_view text, std::string& problem) {
  const std::string shown(text);
  const std::optional<Decimal> d = read_decimal(text.substr(0, text.size() - 1));
  if (!d) {
    problem = shown + " is not a number, N% or otsu";
    return std::nullopt;
  }
  if (d->places > kMaxDecimals) {
    problem = shown + " has more than " + std::to_string(kMaxDecimals) + " decimals";
    return std::nullopt;
  }
  int64_t scale = 1;
  for (int i = 0; i < d->places; ++i) scale *= 10;
  if ((d->negative && d->units != 0) || d->units > 100 * scale) {
    problem = shown + " is not in range 0% to 100%";
    return std::nullopt;
  }
  // units / scale * 255 / 100, rounded half up: floor((2 * 255 * units + 100 * scale) /
  // (200 * scale)); at most 5.1e10, well inside 64 bits.
  const int64_t value = (510 * d->units + 100 * scale) / (200 * scale);
  return ThresholdRule{ThresholdRule::Kind::fixed, static_cast<int>(value)};
}

// Unsigned integers of up to 384 bits in 32-bit limbs, least significant first: room for every
// product in otsu_threshold while the counts add up to less than 2^56.
using Wide = std::array<uint32_t, 12>;

Wide wide(uint64_t value) {
  Wide w{};
  w[0] = static_cast<uint32_t>(value);
  w[1] = static_cast<uint32_t>(value >> 32);
  return w;
}

Wide times(const Wide& a, const Wide& b) {
  Wide product{};
  for (size_t i = 0; i < a.size(); ++i) {
    uint64_t carry = 0;
    for (size_t j = 0; i + j < product.size(); ++j) {
      // At most (2^32 - 1)^2 + 2 (2^32 - 1) = 2^64 - 1.
      const uint64_t t = uint64_t{a[i]} * b[j] + product[i + j] + carry;
      product[i + j] = static_cast<uint32_t>(t);
      carry = t >> 32;
    }
  }
  return product;
}

int compare(const Wide& a, const Wide& b) {
  for (size_t i = a.size(); i-- > 0;) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

// |a - b|.
Wide distance(const Wide& a, const Wide& b) {
  const bool a_larger = compare(a, b) >= 0;
  const Wide& high = a_larger ? a : b;
  const Wide& low = a_larger ? b : a;
  Wide difference{};
  int64_t borrow = 0;
  for (size_t i = 0; i < high.size(); ++i) {
    int64_t t = int64_t{high[i]} - low[i] - borrow;
    borrow = t < 0 ? 1 : 0;
    if (t < 0) t += int64_t{1} << 32;
    difference[i] = static_cast<uint32_t>(t);
  }
  return difference;
}

}  // namespace

std::optional<ThresholdRule> parse_threshold(std::string_view text, std::string& problem) {
  const std::string shown(text);
  if (lower(text) == "otsu") return kOtsu;
  if (!text.empty() && text.back() == '%') return percent_rule(text, problem);
  int64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || stop != end || error == std::errc::invalid_argument) {
    problem =
        shown + (read_decimal(text) ? " is not a whole number" : " is not a number, N% or otsu");
    return std::nullopt;
  }
  if (error == std::errc::result_out_of_range || value < 0 || value > 255) {
    problem = shown + " is not in range 0 to 255";
    return std::nullopt;
  }
  return ThresholdRule{ThresholdRule::Kind::fixed, static_cast<int>(value)};
}

int otsu_threshold(const GreyHistogram& histogram) {
  uint64_t total = 0, sum = 0;
  for (size_t g = 0; g < histogram.size(); ++g) {
    total += histogram[g];
    sum += g * histogram[g];
  }
  // With W, S the count and grey sum of the page and w0, s0 those of [0, t):
  // w0 * w1 * (m0 - m1)^2 = D^2 / (w0 * w1) with D = W * s0 - w0 * S; a candidate beats the
  // best so far when D^2 * best_product > best_square * w0 * w1.
  int best = kMidGrey;
  Wide best_square{}, best_product{};
  bool found = false;
  uint64_t w0 = 0, s0 = 0;
  for (int t = 1; t < 256; ++t) {
    const auto below = static_cast<size_t>(t - 1);
    w0 += histogram[below];
    s0 += below * histogram[below];
    const uint64_t w1 = total - w0;
    if (w0 == 0 || w1 == 0) continue;
    const Wide d = distance(times(wide(total), wide(s0)), times(wide(w0), wide(sum)));
    const Wide square = times(d, d);
    const Wide product = times(wide(w0), wide(w1));
    if (!found || compare(times(square, best_product), times(best_square, product)) > 0) {
      found = true;
      best = t;
      best_square = square;
      best_product = product;
    }
  }
  return best;
}
