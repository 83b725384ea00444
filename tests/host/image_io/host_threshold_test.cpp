// Tests of host/threshold: Otsu's method against a brute-force search of the between-class
// variance, and the --threshold text through parse_threshold and the command line parser.
#include "host/image_io/threshold.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "host/program/options.h"

// Checks otsu_threshold against a slow search written from the definition, and the option's text
// against the rule or message expected. levels(), flat() and bimodal() build histograms, some with
// an answer known by hand. Each option text goes through parse_threshold and then through
// parse_options, which must agree. PrintTo makes failures readable and stays outside the unnamed
// namespace, where GoogleTest can find it by the type of its argument.
void PrintTo(const ThresholdRule& rule, std::ostream* out) {
  *out << (rule.kind == ThresholdRule::Kind::otsu ? "otsu" : std::to_string(rule.value));
}

namespace {

// Otsu's method from its definition: every t, each class's weight and mean computed afresh, the
// largest variance, the lowest t among those equal to it up to rounding.
int brute_force_otsu(const GreyHistogram& h) {
  // -1 marks a t that leaves one class empty; a real variance is never negative.
  std::vector<long double> variance(256, -1);
  long double best = -1;
  // Greys below t form the dark class and t itself is already light, so t = 0 would leave the dark
  // class empty.
  for (int t = 1; t < 256; ++t) {
    long double w0 = 0, w1 = 0, s0 = 0, s1 = 0;
    for (int g = 0; g < 256; ++g) {
      const auto n = static_cast<long double>(h[static_cast<size_t>(g)]);
      (g < t ? w0 : w1) += n;
      (g < t ? s0 : s1) += n * g;
    }
    // An empty class has no mean and would divide by zero. With a single grey level this skips
    // every t, and best stays at -1.
    if (w0 == 0 || w1 == 0) continue;
    const long double total = w0 + w1, gap = s0 / w0 - s1 / w1;
    variance[static_cast<size_t>(t)] = w0 / total * (w1 / total) * gap * gap;
    best = std::max(best, variance[static_cast<size_t>(t)]);
  }
  if (best < 0) return 128;  // nothing to split
  for (int t = 1; t < 256; ++t) {
    // Variances that are equal on paper can differ in their last digits, and an exact comparison
    // could miss the lowest t. With one pixel each at 0, 1 and 2, both t = 1 and t = 2 give 2/9 *
    // 1.5 * 1.5 = 0.5, and 1 is returned.
    if (variance[static_cast<size_t>(t)] >= best * (1 - 1e-12L)) return t;
  }
  return -1;
}

// Greys must be 0 to 255; one listed twice keeps its last count.
GreyHistogram levels(std::initializer_list<std::pair<int, uint64_t>> counts) {
  GreyHistogram h{};
  for (const auto& [grey, count] : counts) h[static_cast<size_t>(grey)] = count;
  return h;
}

// Both ends are included, with the same count at each level.
GreyHistogram flat(int from, int to) {
  GreyHistogram h{};
  for (int g = from; g <= to; ++g) h[static_cast<size_t>(g)] = 3;
  return h;
}

// Two rounded bumps of different weight and width, as a scanned page gives.
GreyHistogram bimodal(int dark, int light, uint64_t dark_count, uint64_t light_count) {
  GreyHistogram h{};
  for (int d = -20; d <= 20; ++d) {
    // A triangle: 21 at the centre, falling to 1 at d = -20 and d = 20. Levels outside 0 to 255
    // are dropped, which cuts off the bumps placed near the edges.
    const auto weight = static_cast<uint64_t>(21 - std::abs(d));
    if (dark + d >= 0 && dark + d < 256) h[static_cast<size_t>(dark + d)] += dark_count * weight;
    // The division rounds toward zero, so the light bump reaches only 10 levels to each side, and
    // d = -1, 0 and 1 all add to its centre.
    const int g = light + d / 2;
    if (g >= 0 && g < 256) h[static_cast<size_t>(g)] += light_count * weight;
  }
  return h;
}

TEST(HostThreshold, OtsuMatchesTheBruteForceSearch) {
  struct Case {
    const char* name;
    GreyHistogram histogram;
    int expected;  // -1: only the brute-force search says
  };
  // Ties go to the lowest t. Flat 0-254 has 255 levels: t = 127 splits them 127 to 128 and t = 128
  // splits them 128 to 127, with equal variance, so 127 is expected. With black and white only,
  // every t from 1 to 255 gives the same split, hence 1.
  std::vector<Case> cases = {
      {"empty", GreyHistogram{}, 128},
      {"one level, black", levels({{0, 40}}), 128},
      {"one level, grey", levels({{77, 1}}), 128},
      {"one level, white", levels({{255, 9}}), 128},
      {"black and white", levels({{0, 5}, {255, 5}}), 1},
      {"0 and 1", levels({{0, 1}, {1, 1}}), 1},
      {"254 and 255", levels({{254, 3}, {255, 1}}), 255},
      {"neighbours, uneven", levels({{100, 1}, {101, 1000}}), 101},
      {"three levels, mirrored ties", levels({{0, 1}, {1, 1}, {2, 1}}), 1},
      {"flat 0-255", flat(0, 255), 128},
      {"flat 0-254, mirrored ties", flat(0, 254), 127},
      {"flat 100-110", flat(100, 110), 105},
      {"bimodal", bimodal(60, 190, 1, 4), -1},
      {"bimodal at the edges", bimodal(5, 250, 3, 1), -1},
      {"bimodal, close", bimodal(110, 140, 2, 2), -1},
  };
  std::mt19937 random(5);
  for (int k = 0; k < 300; ++k) {
    GreyHistogram h{};
    const int used = 1 + static_cast<int>(random() % 12);  // a few levels, or many
    // Even rounds draw at most 12 greys, odd ones 256; a grey drawn twice adds up.
    const int levels_used = k % 2 == 0 ? used : 256;
    for (int i = 0; i < levels_used; ++i) {
      const uint32_t grey = random() % 256;
      // Counts of 0 to 2 make ties and empty levels likely. A histogram may even stay empty, for
      // which 128 is expected.
      h[grey] += random() % (k % 3 == 0 ? 3 : 500);
    }
    cases.push_back({"random", h, -1});
  }
  for (const Case& c : cases) {
    const int reference = brute_force_otsu(c.histogram);
    // A hand-worked answer tests the brute-force search first, so that both cannot be wrong in the
    // same way unnoticed.
    if (c.expected >= 0) {
      EXPECT_EQ(reference, c.expected) << c.name << ": the reference itself";
    }
    EXPECT_EQ(otsu_threshold(c.histogram), reference) << c.name;
    // The variances scale by the square of the counts; the choice does not, however large.
    GreyHistogram scaled = c.histogram;
    // A count of 1 becomes 2^36, whose square no longer fits 64 bits, while the counts used here
    // still fit after the shift.
    for (uint64_t& count : scaled) count <<= 36;
    EXPECT_EQ(otsu_threshold(scaled), reference) << c.name << " times 2^36";
  }
}

// The option's text, through parse_threshold and through the command line.
TEST(HostThreshold, OptionTextGivesTheRuleOrTheReason) {
  const ThresholdRule otsu{ThresholdRule::Kind::otsu, 128};
  auto fixed = [](int value) { return ThresholdRule{ThresholdRule::Kind::fixed, value}; };
  struct Case {
    const char* text;
    ThresholdRule rule;   // when accepted
    const char* problem;  // empty: accepted
  };
  // Further values worked out: 37.5% of 255 is 95.625, so 96; 12.5% is 31.875, so 32; 66.666667%
  // is just above 170.
  const Case cases[] = {
      {"0", fixed(0), ""},
      {"100", fixed(100), ""},
      {"255", fixed(255), ""},
      {"007", fixed(7), ""},
      {"otsu", otsu, ""},
      {"OTSU", otsu, ""},
      // N% of 255, rounded half up.
      {"0%", fixed(0), ""},
      {"50%", fixed(128), ""},  // 127.5: the default
      {"10%", fixed(26), ""},   // 25.5
      {"30%", fixed(77), ""},   // 76.5
      {"37.5%", fixed(96), ""},
      {"0.19%", fixed(0), ""},    // 0.4845
      {"0.197%", fixed(1), ""},   // 0.50235
      {"99.8%", fixed(254), ""},  // 254.49
      {"99.9%", fixed(255), ""},  // 254.745
      {"100.000%", fixed(255), ""},
      {"12.5000000%", fixed(32), ""},  // trailing zeros are no decimals
      {"66.666667%", fixed(170), ""},
      // Refused.
      {"abc", {}, "abc is not a number, N% or otsu"},
      {"otsu2", {}, "otsu2 is not a number, N% or otsu"},
      {"+5", {}, "+5 is not a number, N% or otsu"},
      {"1e2", {}, "1e2 is not a number, N% or otsu"},
      {"%", {}, "% is not a number, N% or otsu"},
      {"5.%", {}, "5.% is not a number, N% or otsu"},
      {".5%", {}, ".5% is not a number, N% or otsu"},
      {"50 %", {}, "50 % is not a number, N% or otsu"},
      {"50%%", {}, "50%% is not a number, N% or otsu"},
      {"12.5", {}, "12.5 is not a whole number"},
      {"256", {}, "256 is not in range 0 to 255"},
      {"-1", {}, "-1 is not in range 0 to 255"},
      {"99999999999999999999", {}, "99999999999999999999 is not in range 0 to 255"},
      {"101%", {}, "101% is not in range 0% to 100%"},
      {"100.01%", {}, "100.01% is not in range 0% to 100%"},
      {"-5%", {}, "-5% is not in range 0% to 100%"},
      {"99999999999999999999%", {}, "99999999999999999999% is not in range 0% to 100%"},
      {"1.2345678%", {}, "1.2345678% has more than 6 decimals"},
  };
  for (const Case& c : cases) {
    const bool good = c.problem[0] == '\0';
    std::string problem;
    const std::optional<ThresholdRule> rule = parse_threshold(c.text, problem);
    EXPECT_EQ(rule.has_value(), good) << c.text;
    if (good && rule) {
      EXPECT_EQ(*rule, c.rule) << c.text;
    }
    // The string starts empty, so accepted text must also leave it empty.
    EXPECT_EQ(problem, c.problem) << c.text;

    const std::string option = std::string("--threshold=") + c.text;
    // The option is joined to its value by "=", so a text such as -1 cannot be taken for an option
    // of its own.
    const char* argv[] = {"bitmorph", option.c_str(), "in.png", "-o", "out.pbm"};
    int status = -1;
    std::ostringstream out, err;
    const std::optional<HostOptions> options = parse_options(5, argv, status, out, err);
    EXPECT_EQ(options.has_value(), good) << c.text << ": " << err.str();
    if (good && options) {
      EXPECT_EQ(options->threshold, c.rule) << c.text;
    } else if (!good) {
      // A refusal sets status 2, and the error output repeats parse_threshold's reason after the
      // option's name.
      EXPECT_EQ(status, 2) << c.text;
      EXPECT_NE(err.str().find(std::string("--threshold: ") + c.problem), std::string::npos)
          << err.str();
    }
  }
  // Without the option the rule is the fixed 128, the same as for 50%.
  const char* argv[] = {"bitmorph", "in.png", "-o", "out.pbm"};
  int status = -1;
  std::ostringstream out, err;
  const std::optional<HostOptions> options = parse_options(4, argv, status, out, err);
  ASSERT_TRUE(options.has_value()) << err.str();
  EXPECT_EQ(options->threshold, fixed(128)) << "mid-grey without the option";
}

}  // namespace
