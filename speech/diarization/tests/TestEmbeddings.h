#pragma once
// Embeddings with known cosine distances for the speaker database tests.

#include <cmath>
#include <cstddef>
#include <vector>

namespace kelmora::testing {

// Unit vector e_k (dimension 256 by default).
inline std::vector<float> axis(std::size_t k, std::size_t size = 256) {
  std::vector<float> v(size, 0.0f);
  v[k] = 1.0f;
  return v;
}

// A unit vector at cosine distance `distance` from axis(0): cos = 1 − distance in the plane
// of axes 0 and `other`.
inline std::vector<float> atDistance(float distance, std::size_t other = 1, std::size_t size = 256) {
  const double c = 1.0 - double(distance);
  std::vector<float> v(size, 0.0f);
  v[0] = static_cast<float>(c);
  v[other] = static_cast<float>(std::sqrt(std::max(0.0, 1.0 - c * c)));
  return v;
}

}  // namespace kelmora::testing
