/*
 * Plain scalar loops in single precision, each answering empty input before it divides or looks
 * for a maximum.
 */
#include "speech/diarization/VDSPOperations.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kelmora::VDSPOperations {

std::vector<float> l2Normalize(std::span<const float> vector) {
  std::vector<float> result(vector.begin(), vector.end());
  if (result.empty()) return result;
  float dot = 0;
  for (float v : vector) dot += v * v;
  // The floor makes an all-zero vector come back as zeros instead of NaN.
  const float scale = 1.0f / std::max(std::sqrt(dot), 1e-12f);
  for (float& v : result) v *= scale;
  return result;
}

float logSumExp(std::span<const float> values) {
  if (values.empty()) return -std::numeric_limits<float>::infinity();
  // Subtracting the maximum keeps exponents at or below zero, so large finite values don't
  // overflow.
  const float m = *std::max_element(values.begin(), values.end());
  float sum = 0;
  for (float v : values) sum += std::exp(v - m);
  return m + std::log(sum);
}

}  // namespace kelmora::VDSPOperations
