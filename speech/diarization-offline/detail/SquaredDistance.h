#pragma once
// Squared Euclidean distance accumulated with fused multiply-add in eight interleaved partial
// sums (element k goes to sum k mod 8 for the whole groups of eight), combined as
// ((s0+s4) + (s1+s5)) + ((s2+s6) + (s3+s7)), then the remaining elements added one by one
// with fused multiply-add. The result is the same bit for bit on every processor: where it
// has FMA instructions the sums run on them in vector registers (chosen once, at first use),
// elsewhere through std::fma in the same order.

#include <cstddef>

namespace kelmora::offline_detail {

double squaredDistance(const double* a, const double* b, std::size_t n);
// The vector form; call only where the processor supports AVX2 and FMA.
double squaredDistanceFma(const double* a, const double* b, std::size_t n);
// The portable form, for tests.
double squaredDistanceReference(const double* a, const double* b, std::size_t n);

}  // namespace kelmora::offline_detail
