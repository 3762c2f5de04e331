#pragma once
// Constants of the float32 exponential shared by the portable and the vector kernels, and the
// vector kernels' entry points.

#include <cstddef>
#include <cstdint>

namespace mx::kernels {

namespace expf32 {
// Inputs are clamped to [kMinInput, kMaxInput]: e^kMaxInput overflows float and e^kMinInput
// is below half the smallest subnormal, so clamping does not change any result.
inline constexpr float kMaxInput = 89.0f;
inline constexpr float kMinInput = -104.0f;
inline constexpr float kLog2e = 1.44269504088896341f;
inline constexpr float kRoundMagic = 12582912.0f;  // 1.5 * 2^23
// ln 2 = kLn2Hi + kLn2Lo; kLn2Hi has 9 significant bits, so n * kLn2Hi is exact for |n| <= 2^15.
inline constexpr float kLn2Hi = 0.693359375f;
inline constexpr float kLn2Lo = -2.12194440e-4f;
// e^r ~ 1 + r + r^2 (kP0 r^5 + ... + kP5) on |r| <= ln2 / 2.
inline constexpr float kP0 = 1.9875691500e-4f;
inline constexpr float kP1 = 1.3981999507e-3f;
inline constexpr float kP2 = 8.3334519073e-3f;
inline constexpr float kP3 = 4.1665795894e-2f;
inline constexpr float kP4 = 1.6666665459e-1f;
inline constexpr float kP5 = 5.0000001201e-1f;
}  // namespace expf32

void expF32Avx2(const float* x, float* y, std::size_t n);
void sigmoidF32Avx2(const float* x, float* y, std::size_t n);
void expF32Avx512(const float* x, float* y, std::size_t n);
void sigmoidF32Avx512(const float* x, float* y, std::size_t n);
void floatsToBfloat16Avx2(const float* x, uint16_t* y, std::size_t n);
void bfloat16ToFloatsAvx2(const uint16_t* x, float* y, std::size_t n);
void floatsToBfloat16Avx512(const float* x, uint16_t* y, std::size_t n);
void bfloat16ToFloatsAvx512(const uint16_t* x, float* y, std::size_t n);
void siluMultiplyBf16Avx2(const uint16_t* g, const uint16_t* u, uint16_t* y, std::size_t n);
void siluMultiplyBf16Avx512(const uint16_t* g, const uint16_t* u, uint16_t* y, std::size_t n);
void reluSquaredMultiplyBf16Avx2(const uint16_t* g, const uint16_t* u, uint16_t* y, std::size_t n);
void reluSquaredMultiplyBf16Avx512(const uint16_t* g, const uint16_t* u, uint16_t* y, std::size_t n);
void maximumScalar16Avx2(const uint16_t* x, uint16_t s, uint16_t* z, std::size_t n, bool bfloat16);
void maximumScalar16Avx512(const uint16_t* x, uint16_t s, uint16_t* z, std::size_t n, bool bfloat16);

}  // namespace mx::kernels
