#pragma once
// The CPU product of the ternary linear layer: packed 2-bit weight codes times float32 input
// rows, the codes decoded in registers and never unpacked to a matrix.
//
// Packing, for out = 4·Q output rows and `in` input columns: byte [r, c] of the [Q, in] array
// holds the weights of output rows r, r + Q, r + 2Q and r + 3Q at column c, quarter k in bits
// 2k and 2k + 1; code v stands for the weight v − 1 (0: −1, 1: 0, 2: +1, 3 reads as +2).
//
//   out[n, r + k·Q] = scale · Σ_c x[n, c] · (code_k(packed[r, c]) − 1), summed in float32.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/cpu/CpuFeatures.h"

namespace lm::ternary {

// Input rows split once into three signed byte digits for the AVX2 kernel: for each run of 32
// columns, x ≈ step · (d0 + d1 / 128 + d2 / 16384) with step = max |x| / 127 of the row, so
// the codes multiply the digits as bytes and sum exactly in integers. A row whose step is not
// a finite positive number (a non-finite input, or all zeros) has `step` NaN and is summed in
// floats.
//
// A result rounded to few significant bits is summed from the first two digits alone (x to
// step / 256) where the row's bulk is near its maximum: half its columns or more at |x| ≥
// max |x| / 2^bulk, with 2^bulk ≤ twoDigitSpread(bits).
struct Digits {
  int groups = 0;                    // runs of 32 columns; the columns past them are summed in floats
  std::vector<std::int8_t> bytes;    // [rows, groups, 3 digits, 32] at its start
  std::vector<std::int32_t> sums;    // [rows, 3]: the sum of each digit over the runs
  std::vector<float> step;           // [rows]
  std::vector<std::uint8_t> bulk;    // [rows]: 1 to 3, or kNoBulk where the bulk is lower
};

inline constexpr std::uint8_t kNoBulk = 0xFF;

// The largest max |x| / median |x| of a row for which the AVX2 kernel drops the third digit of
// a result rounded to `significantBits`.
float twoDigitSpread(int significantBits);

// Rounds `count` floats into another type's elements, `to` pointing at the first of them.
using Narrow = void (*)(const float* from, void* to, std::size_t count);

struct Product {
  const float* x = nullptr;         // [rows, in], dense
  const std::uint8_t* packed = nullptr;  // [quarter, in], dense
  float* out = nullptr;             // [rows, 4 · quarter], dense
  int rows = 0, in = 0, quarter = 0;
  float scale = 1.0f;
  const Digits* digits = nullptr;   // the AVX2 kernel's split of x, when made beforehand
  // Where the result is wanted in another type: `out` holds the float results and each piece
  // is rounded into `narrowed` ([rows, 4 · quarter] elements) by the thread that computed it.
  void* narrowed = nullptr;
  Narrow narrow = nullptr;
  std::size_t narrowedSize = 0;     // bytes per element of `narrowed`
  // Significant bits of the type the result is rounded to (float32 24, float16 11, bfloat16
  // 8): below 24 the AVX2 kernel may sum fewer digits of x (Digits).
  int significantBits = 24;
};

using Kernel = cpu::KernelSet;

// The widest kernel the process may run (platform/cpu's features).
inline Kernel bestKernel() { return cpu::bestKernelSet(); }
inline const char* kernelName(Kernel kernel) { return cpu::kernelSetName(kernel); }

// Packed rows [r0, r1) for every input row, on the calling thread. The AVX2 and AVX-512
// forms need the processor feature (the caller checks).
void rowsPortable(const Product& p, int r0, int r1);
void rowsAvx2(const Product& p, int r0, int r1);
void rowsAvx512(const Product& p, int r0, int r1);

// The split of every input row that rowsAvx2 reads (it makes its own when p.digits is null),
// over the worker pool when there are many rows. Needs AVX2.
void splitDigitsAvx2(const Product& p, Digits& out);

// The whole product, threaded over packed rows, with `kernel`.
void product(const Product& p, Kernel kernel);

// Several products of the same input (x, rows and in alike) in one pass over the worker pool:
// their packed rows end to end, a thread's piece may span the end of one and the start of the
// next; the AVX2 kernel's split of x made once for all of them. Each result is what product()
// gives it alone, bit for bit.
void productGroup(const Product* products, int count, Kernel kernel);

}  // namespace lm::ternary
