// Test pictures and paths of the structuring-element kernels' tests: random and structured
// images with random padding bits, and the instruction-set paths this machine runs.
#pragma once

#include <random>
#include <string>
#include <vector>

#include "modules/morphology/kernels/filter_core_paths.h"
#include "tests/modules/morphology/kernels/element_reference.h"

namespace element_test {

using element_reference::Image;

enum class Pattern { random, sparse, dense, blank, full, dot, hole, stripes, bars };

inline constexpr Pattern kPatterns[] = {Pattern::random, Pattern::sparse,  Pattern::dense,
                                        Pattern::blank,  Pattern::full,    Pattern::dot,
                                        Pattern::hole,   Pattern::stripes, Pattern::bars};

inline const char* PatternName(Pattern p) {
  switch (p) {
    case Pattern::random:
      return "random";
    case Pattern::sparse:
      return "sparse";
    case Pattern::dense:
      return "dense";
    case Pattern::blank:
      return "blank";
    case Pattern::full:
      return "full";
    case Pattern::dot:
      return "dot";
    case Pattern::hole:
      return "hole";
    case Pattern::stripes:
      return "stripes";
    case Pattern::bars:
      return "bars";
  }
  return "?";
}

// A picture of `pattern`; the padding bits of every row are random whatever the pattern.
inline Image MakeImage(int32_t width, int32_t height, Pattern pattern, std::mt19937& rng) {
  Image image(width, height);
  std::bernoulli_distribution half(0.5), sparse(0.03), dense(0.97);
  for (int64_t y = 0; y < height; ++y) {
    for (int64_t x = 0; x < 8 * image.stride; ++x) {
      bool value = half(rng);
      if (x < width) {
        switch (pattern) {
          case Pattern::random:
            break;
          case Pattern::sparse:
            value = sparse(rng);
            break;
          case Pattern::dense:
            value = dense(rng);
            break;
          case Pattern::blank:
          case Pattern::dot:
            value = false;
            break;
          case Pattern::full:
          case Pattern::hole:
            value = true;
            break;
          case Pattern::stripes:  // columns 2 of 5 set
            value = x % 5 < 2;
            break;
          case Pattern::bars:  // every third row set, and a diagonal
            value = y % 3 == 0 || x == y;
            break;
        }
      }
      image.Set(x, y, value);
    }
  }
  if (pattern == Pattern::dot) image.Set(width / 3, height / 2, true);
  if (pattern == Pattern::hole) image.Set(width / 3, height / 2, false);
  return image;
}

// Random bytes, the "before" of an output.
inline Image Garbage(int32_t width, int32_t height, std::mt19937& rng) {
  Image image(width, height);
  for (uint8_t& b : image.bits) b = static_cast<uint8_t>(rng());
  return image;
}

// The portable path and the AVX2 one where the CPU has it (AVX-512 machines take the AVX2
// element steps).
inline std::vector<bitmorph::RowPath> TestPaths() {
  std::vector<bitmorph::RowPath> paths = {bitmorph::RowPath::portable};
  if (bitmorph::RowPathAvailable(bitmorph::RowPath::avx2)) paths.push_back(bitmorph::RowPath::avx2);
  return paths;
}

// The first pixel at which two images differ, as text, or "" when they agree everywhere,
// padding bits included.
inline std::string FirstDifference(const Image& expected, const Image& actual) {
  for (int64_t y = 0; y < expected.height; ++y) {
    for (int64_t i = 0; i < expected.stride; ++i) {
      const size_t at = static_cast<size_t>(y * expected.stride + i);
      if (expected.bits[at] == actual.bits[at]) continue;
      for (int64_t b = 0; b < 8; ++b) {
        if (((expected.bits[at] ^ actual.bits[at]) >> (7 - b)) & 1) {
          const int64_t x = 8 * i + b;
          return "pixel (" + std::to_string(x) + ", " + std::to_string(y) + ")" +
                 (x >= expected.width ? " (padding)" : "") + ": expected " +
                 std::to_string((expected.bits[at] >> (7 - b)) & 1);
        }
      }
    }
  }
  return "";
}

}  // namespace element_test
