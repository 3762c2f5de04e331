#pragma once
// Two stateless vector operations shared by the diarization components and the offline
// pipeline: L2 normalisation and log-sum-exp. Thread-safe; they allocate only their result.

#include <span>
#include <vector>

namespace kelmora {

namespace VDSPOperations {

// The vector divided by max(its Euclidean norm, 1e-12); an empty vector stays empty.
std::vector<float> l2Normalize(std::span<const float> vector);
// m + ln(sum(exp(x - m))) with m the largest element; -infinity for an empty list.
float logSumExp(std::span<const float> values);

}  // namespace VDSPOperations
}  // namespace kelmora
