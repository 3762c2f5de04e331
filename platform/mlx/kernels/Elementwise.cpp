/*
 * Runs elementwise float32 and 16-bit operations over dense arrays through one table of function
 * pointers per instruction set. The public functions at the end load the current table and forward
 * their arguments unchanged. The first use picks the table from the detected processor features,
 * and useExpKernelIsa can replace it later. The portable table is built from the loops here, which
 * widen bfloat16 bits to float32, compute there and round back after each step of the chain they
 * reproduce.
 */
#include "platform/mlx/kernels/Elementwise.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "platform/mlx/Half.h"
#include "platform/mlx/kernels/CpuFeatures.h"
#include "platform/mlx/kernels/ExpConstants.h"

namespace mx::kernels {

// The per-instruction-set forms of the dense bfloat16 sum and product.
void addBf16Avx2(const uint16_t* x, const uint16_t* y, uint16_t* z, std::size_t n);
void multiplyBf16Avx2(const uint16_t* x, const uint16_t* y, uint16_t* z, std::size_t n);
void addBf16Avx512(const uint16_t* x, const uint16_t* y, uint16_t* z, std::size_t n);
void multiplyBf16Avx512(const uint16_t* x, const uint16_t* y, uint16_t* z, std::size_t n);

namespace {

// Copies the bytes because reading a uint32_t through a float pointer would break the aliasing
// rules.
float bitsAsFloat(uint32_t b) {
  float f;
  std::memcpy(&f, &b, sizeof f);
  return f;
}

// The portable form of the vector kernels' algorithm, one element at a time.
float expScalar(float x) {
  using namespace expf32;
  // NaN has to leave here: it would pass both clamps unchanged, and converting it to int32_t below
  // is undefined.
  if (std::isnan(x)) return x;
  // The clamps also take care of infinities and keep n between -150 and 128, so both exponent
  // fields built below stay valid.
  x = x > kMaxInput ? kMaxInput : x;
  x = x < kMinInput ? kMinInput : x;
  // Rounds to nearest by adding and removing 1.5 * 2^23 (|x * log2e| < 2^22 here).
  const float fn = (x * kLog2e + kRoundMagic) - kRoundMagic;
  // Subtracting n * ln2 in two parts keeps the low bits that a single rounded product would lose.
  // For x = 1, fn is 1 and r goes from 0.306640625 to about 0.3068528, since kLn2Lo is negative.
  float r = x - fn * kLn2Hi;
  r = r - fn * kLn2Lo;
  float p = kP0;
  p = p * r + kP1;
  p = p * r + kP2;
  p = p * r + kP3;
  p = p * r + kP4;
  p = p * r + kP5;
  // The 1 is added last, so that the small terms are summed before their low bits are rounded
  // away.
  const float e = (p * (r * r) + r) + 1.0f;
  const int32_t n = static_cast<int32_t>(fn);
  // One factor 2^n would not do: n = 128 needs exponent field 255, which is infinity, and n = -149
  // needs a negative field. Halved, 128 gives 64 and 64, and -149 gives -75 and -74 (the shift
  // rounds down), hence fields 52 and 53. The first product stays normal, so only the second can
  // overflow or round into the subnormals.
  const int32_t n1 = n >> 1, n2 = n - n1;
  return e * bitsAsFloat(static_cast<uint32_t>(n1 + 127) << 23) *
         bitsAsFloat(static_cast<uint32_t>(n2 + 127) << 23);
}

void expBaseline(const float* x, float* y, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) y[i] = expScalar(x[i]);
}

// For v = 2, s is 1 / (1 + 7.389) = 0.1192 and the result 0.8808; for v = -2 the result is s
// itself. Once the exponential overflows to infinity, s is 0 and the result exactly 0 or 1. NaN
// fails v < 0 and comes through 1 - s as NaN.
void sigmoidBaseline(const float* x, float* y, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const float v = x[i];
    const float s = 1.0f / (1.0f + expScalar(std::fabs(v)));
    y[i] = v < 0 ? s : 1.0f - s;
  }
}

// Float32 to bfloat16, rounded to nearest even, as the element type converts one value.
void toBfloat16Baseline(const float* x, uint16_t* y, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) y[i] = bfloat16_t(x[i]).bits;
}

// A bfloat16 is the upper half of a float32, so the shift alone widens it exactly: 0x3F80 becomes
// 0x3F800000, which is 1.0.
void fromBfloat16Baseline(const uint16_t* x, float* y, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) y[i] = bitsAsFloat(static_cast<uint32_t>(x[i]) << 16);
}

// The chain one element at a time: the sigmoid rounded to bfloat16, times g rounded, times u.
void siluMultiplyBf16Baseline(const uint16_t* g, const uint16_t* u, uint16_t* y, std::size_t n) {
  // Rounds to bfloat16 and widens again, so the next product sees what a stored intermediate would
  // have held.
  auto rounded = [](float v) { return bitsAsFloat(static_cast<uint32_t>(bfloat16_t(v).bits) << 16); };
  for (std::size_t i = 0; i < n; ++i) {
    const float gf = bitsAsFloat(static_cast<uint32_t>(g[i]) << 16);
    const float uf = bitsAsFloat(static_cast<uint32_t>(u[i]) << 16);
    float s;
    // Calling the bulk routine with n = 1 keeps this sigmoid bit for bit equal to
    // sigmoidBaseline's.
    sigmoidBaseline(&gf, &s, 1);
    y[i] = bfloat16_t(rounded(gf * rounded(s)) * uf).bits;
  }
}

// The chain one element at a time: maximum(g, 0) (a NaN gate gives NaN), squared and rounded,
// times u.
void reluSquaredMultiplyBf16Baseline(const uint16_t* g, const uint16_t* u, uint16_t* y, std::size_t n) {
  auto rounded = [](float v) { return bitsAsFloat(static_cast<uint32_t>(bfloat16_t(v).bits) << 16); };
  for (std::size_t i = 0; i < n; ++i) {
    const float gf = bitsAsFloat(static_cast<uint32_t>(g[i]) << 16);
    const float uf = bitsAsFloat(static_cast<uint32_t>(u[i]) << 16);
    // NaN is tested first because NaN > 0 is false and would turn into 0. A negative gate gives 0,
    // yet the product is still formed, so an infinite u then yields NaN.
    const float m = std::isnan(gf) ? gf : gf > 0.0f ? gf : 0.0f;
    y[i] = bfloat16_t(rounded(m * m) * uf).bits;
  }
}

void maximumScalar16Baseline(const uint16_t* x, uint16_t s, uint16_t* z, std::size_t n, bool bfloat16) {
  auto f = [bfloat16](uint16_t h) {
    return bfloat16 ? static_cast<float>(bfloat16_t::fromBits(h)) : static_cast<float>(float16_t::fromBits(h));
  };
  const float sf = f(s);
  // One fixed NaN is written whatever payload the input NaN carried.
  const uint16_t nan = bfloat16 ? bfloat16_t(NAN).bits : float16_t(NAN).bits;
  for (std::size_t i = 0; i < n; ++i) {
    const float xf = f(x[i]);
    // The winner's own bits are copied, so nothing is rounded. On a tie s is taken, which decides
    // the sign when the two are zeros of opposite sign.
    z[i] = std::isnan(xf) || std::isnan(sf) ? nan : xf > sf ? x[i] : s;
  }
}

// The operation is a template argument, so each instance has the plain function type that the
// table needs and the choice is not made per element.
template <bool Add>
void combineBf16Baseline(const uint16_t* x, const uint16_t* y, uint16_t* z, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const float a = bitsAsFloat(static_cast<uint32_t>(x[i]) << 16);
    const float b = bitsAsFloat(static_cast<uint32_t>(y[i]) << 16);
    z[i] = bfloat16_t(Add ? a + b : a * b).bits;
  }
}

using RowKernel = void (*)(const float*, float*, std::size_t);
using ToBfloat16Kernel = void (*)(const float*, uint16_t*, std::size_t);
using FromBfloat16Kernel = void (*)(const uint16_t*, float*, std::size_t);
using SiluMultiplyKernel = void (*)(const uint16_t*, const uint16_t*, uint16_t*, std::size_t);

// The tables below fill this by position. Several neighbouring members have the same pointer type,
// so a swapped pair, such as add and multiply, would still compile.
struct ExpKernels {
  RowKernel exp, sigmoid;
  const char* isa;
  ToBfloat16Kernel toBfloat16;
  FromBfloat16Kernel fromBfloat16;
  SiluMultiplyKernel siluMultiplyBf16;
  SiluMultiplyKernel addBf16, multiplyBf16;
  SiluMultiplyKernel reluSquaredMultiplyBf16;
  void (*maximumScalar16)(const uint16_t*, uint16_t, uint16_t*, std::size_t, bool);
};

const ExpKernels kAvx512{expF32Avx512, sigmoidF32Avx512, "avx512", floatsToBfloat16Avx512,
                         bfloat16ToFloatsAvx512, siluMultiplyBf16Avx512, addBf16Avx512,
                         multiplyBf16Avx512, reluSquaredMultiplyBf16Avx512, maximumScalar16Avx512};
const ExpKernels kAvx2{expF32Avx2, sigmoidF32Avx2, "avx2", floatsToBfloat16Avx2,
                       bfloat16ToFloatsAvx2, siluMultiplyBf16Avx2, addBf16Avx2,
                       multiplyBf16Avx2, reluSquaredMultiplyBf16Avx2, maximumScalar16Avx2};
const ExpKernels kGeneric{expBaseline, sigmoidBaseline, "generic", toBfloat16Baseline,
                          fromBfloat16Baseline, siluMultiplyBf16Baseline,
                          combineBf16Baseline<true>, combineBf16Baseline<false>,
                          reluSquaredMultiplyBf16Baseline, maximumScalar16Baseline};

// A function-local static is initialised once, on the first call, even when several threads arrive
// together. AVX-512 is preferred, then AVX2 with FMA, then the portable loops.
std::atomic<const ExpKernels*>& currentKernels() {
  static std::atomic<const ExpKernels*> current{[] {
    CpuFeatures f = detectCpu();
    return f.avx512 ? &kAvx512 : f.avx2Fma ? &kAvx2 : &kGeneric;
  }()};
  return current;
}

// Relaxed order is enough, because the pointer only ever selects one of three constant tables and
// publishes no other data.
const ExpKernels& kernelsTable() { return *currentKernels().load(std::memory_order_relaxed); }

}  // namespace

// The table is looked up once per array, not per element, so one call runs entirely on one
// instruction set.
void expF32(const float* x, float* y, std::size_t n) { kernelsTable().exp(x, y, n); }

void sigmoidF32(const float* x, float* y, std::size_t n) { kernelsTable().sigmoid(x, y, n); }

void floatsToBfloat16(const float* x, uint16_t* y, std::size_t n) {
  kernelsTable().toBfloat16(x, y, n);
}

void bfloat16ToFloats(const uint16_t* x, float* y, std::size_t n) {
  kernelsTable().fromBfloat16(x, y, n);
}

void siluMultiplyBf16(const uint16_t* g, const uint16_t* u, uint16_t* y, std::size_t n) {
  kernelsTable().siluMultiplyBf16(g, u, y, n);
}

void reluSquaredMultiplyBf16(const uint16_t* g, const uint16_t* u, uint16_t* y, std::size_t n) {
  kernelsTable().reluSquaredMultiplyBf16(g, u, y, n);
}

void maximumScalar16(const uint16_t* x, uint16_t s, uint16_t* z, std::size_t n, bool bfloat16) {
  kernelsTable().maximumScalar16(x, s, z, n, bfloat16);
}

void addBf16(const uint16_t* x, const uint16_t* y, uint16_t* z, std::size_t n) {
  kernelsTable().addBf16(x, y, z, n);
}

void multiplyBf16(const uint16_t* x, const uint16_t* y, uint16_t* z, std::size_t n) {
  kernelsTable().multiplyBf16(x, y, z, n);
}

// Points to a string literal, so the caller must not free it and it stays valid after a switch.
const char* expKernelIsa() { return kernelsTable().isa; }

// The name must match exactly, in lower case. An unknown name or an unsupported set returns false
// and leaves the current choice in place, while "generic" is accepted on any processor. The
// kernels in Fast.cpp keep their own selection, which this does not change.
bool useExpKernelIsa(const std::string& isa) {
  CpuFeatures f = detectCpu();
  const ExpKernels* k = nullptr;
  if (isa == "avx512" && f.avx512) k = &kAvx512;
  if (isa == "avx2" && f.avx2Fma) k = &kAvx2;
  if (isa == "generic") k = &kGeneric;
  if (!k) return false;
  currentKernels().store(k);
  return true;
}

}  // namespace mx::kernels
