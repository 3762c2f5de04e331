#pragma once
// Squared Euclidean distance accumulated with fused multiply-add, in index order. The result
// is the same bit for bit on every processor; where the processor has FMA instructions the
// sum runs on them (chosen once, at first use), elsewhere through std::fma.

#include <cstddef>

namespace kelmora::offline_detail {

double squaredDistance(const double* a, const double* b, std::size_t n);
// The FMA-instruction form; call only where the processor supports FMA.
double squaredDistanceFma(const double* a, const double* b, std::size_t n);

}  // namespace kelmora::offline_detail
