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
//
// The conversions between float32 and bfloat16 (as bits) in bulk give what the element type
// gives one value at a time: rounding to nearest even, NaN to the quiet NaN 0x7FC0, and exact
// widening. x and y must not overlap.

#include <cstddef>
#include <cstdint>
#include <string>

namespace mx::kernels {

void expF32(const float* x, float* y, std::size_t n);
void sigmoidF32(const float* x, float* y, std::size_t n);
void floatsToBfloat16(const float* x, uint16_t* y, std::size_t n);
void bfloat16ToFloats(const uint16_t* x, float* y, std::size_t n);

// y = silu(g) * u on bfloat16 bits with the roundings of the plain chain sigmoid(g) * g * u in
// bfloat16: the sigmoid (sigmoidF32's algorithm) rounded, times g rounded, times u rounded, in
// one pass over the elements. y may be g or u; they must not otherwise overlap.
void siluMultiplyBf16(const uint16_t* g, const uint16_t* u, uint16_t* y, std::size_t n);

// y = relu(g)² · u on bfloat16 bits with the roundings of the plain chain maximum(g, 0), its
// square, times u in bfloat16: the square rounded, the product rounded, in one pass over the
// elements. y may be g or u; they must not otherwise overlap.
void reluSquaredMultiplyBf16(const uint16_t* g, const uint16_t* u, uint16_t* y, std::size_t n);

// z = maximum(x, s) on bfloat16 (`bfloat16`) or float16 bits, as the maximum operation gives it
// one value at a time: the type's quiet NaN where x or s is NaN, else x where it is the larger,
// else s (so maximum(−0, +0) is +0). z may be x; they must not otherwise overlap.
void maximumScalar16(const uint16_t* x, uint16_t s, uint16_t* z, std::size_t n, bool bfloat16);

// z = x + y and z = x * y on bfloat16 bits, each sum or product of the widened values rounded
// once, as the element type does one value at a time. z may be x or y; they must not otherwise
// overlap.
void addBf16(const uint16_t* x, const uint16_t* y, uint16_t* z, std::size_t n);
void multiplyBf16(const uint16_t* x, const uint16_t* y, uint16_t* z, std::size_t n);

// The instruction set these kernels were chosen for ("avx512", "avx2" or "generic").
const char* expKernelIsa();
// Switches the kernels to another instruction set (for tests and benchmarks); false when the
// processor lacks it. Not to be called while the kernels run.
bool useExpKernelIsa(const std::string& isa);

}  // namespace mx::kernels
