/*
 * Turns a 64-bit seed into four state words, steps them for each 64-bit draw, and derives integers
 * in 0 ... 2^24 from the low 32 bits of such draws. Each draw changes the state, so equal seeds
 * give equal noise only when the calls come in the same order.
 */
#include "speech/pocket/SeededRNG.h"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

namespace kelmora {

namespace {
constexpr std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
}  // namespace

SeededRNG::SeededRNG(std::uint64_t seed) {
  for (int k = 0; k < 4; ++k) {
    std::uint64_t z = seed + static_cast<std::uint64_t>(k + 1) * 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    s_[static_cast<std::size_t>(k)] = z ^ (z >> 31);
  }
}

std::uint64_t SeededRNG::next() {
  const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
  const std::uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = rotl(s_[3], 45);
  return result;
}

std::uint32_t SeededRNG::nextUniformInteger() {
  constexpr std::uint64_t bound = (1u << 24) + 1;
  std::uint64_t m = (next() & 0xFFFFFFFFull) * bound;
  // 2^32 = 255 × bound + 16,776,961, so low halves below 16,776,961 are redrawn, which leaves 255
  // draws for each result.
  if ((m & 0xFFFFFFFFull) < bound) {
    constexpr std::uint64_t threshold = ((std::uint64_t{1} << 32) - bound) % bound;
    while ((m & 0xFFFFFFFFull) < threshold) m = (next() & 0xFFFFFFFFull) * bound;
  }
  return static_cast<std::uint32_t>(m >> 32);
}

std::uint64_t SeededRNG::systemSeed() {
  std::uint64_t seed = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(&seed);
  std::size_t got = 0;
  while (got < sizeof seed) {
    // getrandom may return fewer bytes than asked or be interrupted by a signal; the loop fills
    // the rest.
    const ssize_t n = ::getrandom(bytes + got, sizeof seed - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    got += static_cast<std::size_t>(n);
  }
  return seed;
}

}  // namespace kelmora
