#pragma once
// Counter-based random numbers (Threefry-2x32, 20 rounds) with MLX's exact bit layout, so a
// seed reproduces MLX's draws.
//
//   mx::random::seed(7);
//   mx::Array u = mx::random::uniform({4});              // advances the implicit key
//   auto keys = mx::random::split(mx::random::key(1));   // [2, 2] uint32
//   mx::Array tok = mx::random::categorical(logits, -1, mx::take(keys, 0, 0));
//
// Without an explicit key each call splits the thread's implicit key (row 0 stays, row 1 is
// used); seed() resets it. Unseeded, it starts from the clock.

#include <cstdint>
#include <optional>

#include "platform/mlx/Array.h"
#include "platform/mlx/Ops.h"

namespace mx::random {

// [seed >> 32, seed & 0xFFFFFFFF] as uint32.
Array key(uint64_t seed);
void seed(uint64_t seed);
// [num, 2] uint32 sub-keys.
Array split(const Array& key, int num = 2);
// Raw bits: width 1, 2 or 4 bytes gives uint8, uint16 or uint32.
Array bits(const Shape& shape, int width = 4, const std::optional<Array>& key = std::nullopt);
Array uniform(const ScalarOrArray& low, const ScalarOrArray& high, const Shape& shape,
              Dtype dtype = float32, const std::optional<Array>& key = std::nullopt);
Array uniform(const Shape& shape, Dtype dtype = float32,
              const std::optional<Array>& key = std::nullopt);
Array normal(const Shape& shape, Dtype dtype = float32, std::optional<float> loc = std::nullopt,
             std::optional<float> scale = std::nullopt,
             const std::optional<Array>& key = std::nullopt);
// Samples class indices (uint32) from unnormalised log-probabilities along `axis`.
Array categorical(const Array& logits, int axis = -1,
                  const std::optional<Array>& key = std::nullopt);
Array categorical(const Array& logits, int axis, const Shape& shape,
                  const std::optional<Array>& key = std::nullopt);
Array categorical(const Array& logits, int axis, int numSamples,
                  const std::optional<Array>& key = std::nullopt);
Array gumbel(const Shape& shape, Dtype dtype = float32,
             const std::optional<Array>& key = std::nullopt);
// floor(uniform(low, high)) cast to dtype, clamped to [low, high - 1].
Array randint(int low, int high, const Shape& shape, Dtype dtype = int32,
              const std::optional<Array>& key = std::nullopt);
Array bernoulli(float p, const Shape& shape, const std::optional<Array>& key = std::nullopt);

}  // namespace mx::random
