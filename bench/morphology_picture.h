// The picture of the morphology benchmarks: a white square page with black discs and strokes
// and 0.5 % salt-and-pepper noise, built once per size from a fixed seed. Black (clear bits)
// are the objects.
#pragma once

#include <cstdint>
#include <map>
#include <random>
#include <vector>

namespace morphology_bench {

struct Picture {
  int32_t side = 0;
  int32_t stride = 0;
  std::vector<uint8_t> bits;  // side * stride bytes
};

inline void Clear(Picture& p, int64_t x, int64_t y) {
  if (x < 0 || y < 0 || x >= p.side || y >= p.side) return;
  p.bits[y * p.stride + x / 8] &= static_cast<uint8_t>(~(0x80u >> (x % 8)));
}

inline const Picture& PictureOf(int32_t side) {
  static std::map<int32_t, Picture> pictures;
  Picture& p = pictures[side];
  if (!p.bits.empty()) return p;
  p.side = side;
  p.stride = side / 8;
  p.bits.assign(static_cast<size_t>(side) * static_cast<size_t>(p.stride), 0xFF);
  std::mt19937_64 rng(side);
  auto uniform = [&](int64_t lo, int64_t hi) {
    return std::uniform_int_distribution<int64_t>(lo, hi)(rng);
  };
  const int64_t scale = side / 2048;
  for (int64_t n = 0; n < 60 * scale * scale; ++n) {  // discs
    const int64_t cx = uniform(0, side - 1), cy = uniform(0, side - 1), r = uniform(4, 60);
    for (int64_t y = cy - r; y <= cy + r; ++y) {
      for (int64_t x = cx - r; x <= cx + r; ++x) {
        if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r) Clear(p, x, y);
      }
    }
  }
  for (int64_t n = 0; n < 200 * scale * scale; ++n) {  // strokes
    const int64_t x0 = uniform(0, side - 1), y0 = uniform(0, side - 1);
    const int64_t dx = uniform(-300, 300), dy = uniform(-300, 300), thick = uniform(1, 4);
    for (int64_t s = 0; s <= 300; ++s) {
      const int64_t x = x0 + dx * s / 300, y = y0 + dy * s / 300;
      for (int64_t t = 0; t < thick; ++t) {
        Clear(p, x + t, y);
        Clear(p, x, y + t);
      }
    }
  }
  const int64_t pixels = int64_t{side} * side;
  for (int64_t n = 0; n < pixels / 200; ++n) {  // noise
    const int64_t x = uniform(0, side - 1), y = uniform(0, side - 1);
    p.bits[y * p.stride + x / 8] ^= static_cast<uint8_t>(0x80u >> (x % 8));
  }
  return p;
}

}  // namespace morphology_bench
