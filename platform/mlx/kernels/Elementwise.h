#pragma once
// Vectorised float32 exponential and logistic sigmoid over dense arrays.
//
// exp: x = n ln2 + r with |r| <= ln2 / 2, e^r from a degree-7 polynomial, scaled by 2^n in two
// steps so that results in the subnormal range are rounded once. Within 2 ulp of the exact
// value over the whole float range (subnormal results: within 1 unit of the smallest
// subnormal); overflows to +inf above ~88.72, gives 0 below ~-103.97, exp(-inf) = 0, NaN in
// gives NaN out.
//
// sigmoid: y = 1 / (1 + exp(|x|)), then x < 0 ? y : 1 - y, so exp never overflows into a
// wrong answer for large |x|.
//
// x and y may be the same array; they must not otherwise overlap.

#include <cstddef>

namespace mx::kernels {

void expF32(const float* x, float* y, std::size_t n);
void sigmoidF32(const float* x, float* y, std::size_t n);

}  // namespace mx::kernels
