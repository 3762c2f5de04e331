/*
 * Expands a two-word key and a counter into pseudo-random words, and fills a byte buffer from
 * them, two words per block.
 */
#include "platform/mlx/kernels/Threefry.h"

#include <cstring>
#include <vector>

namespace mx::kernels {

namespace {
inline uint32_t rotl(uint32_t v, int r) { return (v << r) | (v >> (32 - r)); }
}  // namespace

std::pair<uint32_t, uint32_t> threefry2x32(uint32_t k0, uint32_t k1, uint32_t x0, uint32_t x1) {
  const uint32_t ks[3] = {k0, k1, k0 ^ k1 ^ 0x1BD11BDAu};
  static const int rot[2][4] = {{13, 15, 26, 6}, {17, 29, 16, 24}};
  x0 += ks[0];
  x1 += ks[1];
  for (int i = 0; i < 5; ++i) {
    for (int r : rot[i % 2]) {
      x0 += x1;
      x1 = rotl(x1, r);
      x1 ^= x0;
    }
    x0 += ks[(i + 1) % 3];
    x1 += ks[(i + 2) % 3] + static_cast<uint32_t>(i + 1);
  }
  return {x0, x1};
}

void randomBits(uint32_t k0, uint32_t k1, void* out, std::size_t bytes) {
  // Rounds up to whole words, and the final copy drops the surplus. For 10 bytes, words is 3, half
  // 1 and odd 1: counter (0, 2) fills w[0] and w[2], then counter (1, 0) fills the middle word
  // w[1].
  std::size_t words = (bytes + 3) / 4;
  std::size_t half = words / 2, odd = words % 2;
  std::vector<uint32_t> w(words);
  for (std::size_t i = 0; i < half; ++i) {
    auto [a, b] =
        threefry2x32(k0, k1, static_cast<uint32_t>(i), static_cast<uint32_t>(i + half + odd));
    w[i] = a;
    w[i + half + odd] = b;
  }
  if (odd) w[half] = threefry2x32(k0, k1, static_cast<uint32_t>(half), 0).first;
  std::memcpy(out, w.data(), bytes);
}

}  // namespace mx::kernels
