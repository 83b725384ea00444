// The AVX2 whole-row kernel's carry-save change count
// (modules/morphology/kernels/change_count_avx2.h) against std::popcount: whole groups handed on
// from row to row through one ChangeCarry, single vectors past the point where their byte counts
// are widened, dense and sparse vectors. The kernel itself is tested against the per-pixel
// reference in filter_core_test.
#include "modules/morphology/kernels/change_count_avx2.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)

namespace {

using bitmorph::kernels::CarrySaveAvx2;
using bitmorph::kernels::ChangeCarry;
using bitmorph::kernels::SingleCountAvx2;

enum class Fill { random, ones, sparse };

// One row of a pass: `groups` whole groups of 16 vectors, then `singles` vectors one by one.
struct Row {
  int groups;
  int singles;
  Fill fill;
};

struct Words {
  uint64_t lanes[4];
};

Words Make(Fill fill, std::mt19937_64& rng) {
  Words w{};
  for (uint64_t& lane : w.lanes) {
    switch (fill) {
      case Fill::ones:
        lane = ~uint64_t{0};
        break;
      case Fill::sparse:
        lane = rng() & rng() & rng() & rng();
        break;
      case Fill::random:
        lane = rng();
        break;
    }
  }
  return w;
}

int64_t SetBits(const Words& w) {
  int64_t n = 0;
  for (uint64_t lane : w.lanes) n += std::popcount(lane);
  return n;
}

__attribute__((target("avx2"))) __m256i Vector(const Words& w) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w.lanes));
}

// What the kernels would report for the pass: the rows' own counts and the carry at the end.
__attribute__((target("avx2"))) int64_t CountPass(const std::vector<Row>& rows,
                                                  std::mt19937_64& rng, int64_t& expected) {
  ChangeCarry carry;
  int64_t counted = 0;
  for (const Row& row : rows) {
    if (row.groups > 0) {
      CarrySaveAvx2 groups(carry);
      for (int g = 0; g < row.groups; ++g) {
        for (int i = 0; i < 16; ++i) {
          const Words w = Make(row.fill, rng);
          expected += SetBits(w);
          groups.Add(Vector(w), i);
        }
      }
      groups.Leave(carry);
    }
    SingleCountAvx2 singles;
    for (int s = 0; s < row.singles; ++s) {
      const Words w = Make(row.fill, rng);
      expected += SetBits(w);
      singles.Add(Vector(w));
    }
    counted += singles.Total();
  }
  return counted + carry.Count();
}

TEST(ChangeCountAvx2, MatchesPopcountOverRowsOfGroupsAndSingles) {
  if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "no AVX2";
  struct Pass {
    const char* name;
    std::vector<Row> rows;
  };
  const Pass passes[] = {
      {"one group", {{1, 0, Fill::random}}},
      {"singles only", {{0, 7, Fill::random}}},
      {"singles past the widening, all ones", {{0, 31, Fill::ones}, {0, 95, Fill::ones}}},
      {"groups then singles", {{2, 15, Fill::random}}},
      {"planes handed on", {{1, 3, Fill::ones}, {0, 2, Fill::ones}, {3, 0, Fill::ones}}},
      {"rows without groups between rows with",
       {{1, 1, Fill::sparse}, {0, 17, Fill::random}, {2, 1, Fill::sparse}}},
      {"every bit counted thousands of times", {{500, 5, Fill::ones}, {700, 0, Fill::ones}}},
      {"many sparse rows", std::vector<Row>(200, Row{1, 9, Fill::sparse})},
  };
  std::mt19937_64 rng(16);
  for (const Pass& pass : passes) {
    SCOPED_TRACE(pass.name);
    int64_t expected = 0;
    const int64_t counted = CountPass(pass.rows, rng, expected);
    EXPECT_EQ(counted, expected);
  }
}

TEST(ChangeCountAvx2, CarryOfNothingCountsNothing) {
  EXPECT_EQ(ChangeCarry{}.Count(), 0);
  ChangeCarry carry;
  carry.ones[3] = 1;
  carry.eights[0] = 3;
  carry.sixteens[3] = 5;
  EXPECT_EQ(carry.Count(), 1 + 8 * 2 + 16 * 5);
}

}  // namespace

#endif
