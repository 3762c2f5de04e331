#pragma once
// Shared between the quantized mat-vec kernel files, each compiled for its own instruction
// set. Everything here has internal linkage so that no ISA-specific copy of a function can
// be picked by the linker for another file.

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "platform/mlx/kernels/Quantized.h"

namespace mx::kernels {

// Arguments of one mat-vec call. For the 4-bit affine kernels, xPerm holds x reordered per
// 32-code chunk (the 16 even-indexed codes' inputs first, then the 16 odd ones), matching the
// low and high nibbles of each packed byte.
struct QmvArgs {
  const QuantizedMatrix* m;
  const float* x;      // [rows, k]
  const float* xPerm;  // [rows, k] or null
  // For the table-lookup kernel: x reordered per 128-code block so that entry k * 16 + j is
  // x[8 j + k] (code k of packed word j); null when that kernel does not apply.
  const float* xBlock;
  int rows;
  float* out;
  int ldo;
  // For the integer dot-product kernel (one x row, 4-bit, groups of 64 or 128): x as exact
  // integer digits, see QmvDigits.
  const struct QmvDigits* digits = nullptr;
};
using QmvFn = void (*)(const QmvArgs&, int n0, int n1);

// One x row rewritten for integer dot products with 4-bit or 8-bit codes. Per block of 64 columns,
// x ~= blockScale[b] * y with integer y = D2 * 2^14 + D1 * 2^7 + D0 (each digit a signed byte),
// blockScale = max|x| / (126 * 2^14), so y is exact to half a unit in its 22nd bit below the
// block's largest magnitude: the integer sums are exact and only that rounding of x remains.
// Blocks go in pairs (2p, 2p + 1) of 384 bytes: for D2, D1 and D0 in turn, 64 bytes of the
// even columns of both blocks, then 64 of their odd columns (the low and high nibbles of the
// packed bytes). For 8-bit codes the blocks go one by one in column order instead: 64 bytes of
// D2, then of D1, then of D0. groupSum holds the sum of x over each weight group, for the
// biases.
struct QmvDigits {
  const int8_t* digits;
  const float* blockScale;
  const float* groupSum;
};
using DigitsFn = bool (*)(const float* x, int k, int groupSize, int8_t* digits, float* blockScale,
                          float* groupSum);
// The same from bfloat16 x (bits): the digits of its float32 widening.
using DigitsBf16Fn = bool (*)(const uint16_t* x, int k, int groupSize, int8_t* digits,
                              float* blockScale, float* groupSum);
using DequantFn = void (*)(const QuantizedMatrix&, int n0, int n1, float* out);
// c[i, j] = sum_p x[i, p] * panel[p, j] for i < rows, j < cols (see GemmPanel.h).
using GemmPanelFn = void (*)(const float* x, int64_t ldx, int rows, const float* panel, int k,
                             float* c, int64_t ldc, int cols);

// One panel of the bfloat16 many-row product: c[i, j] = sum_g scales[g, j] * sum_{p in g}
// x[i, p] q[p, j] + biases[g, j] * xsum[i, g] for i < rows, j < cols, where the panel holds
// the codes of 32 weight rows as bfloat16 pairs, [k / 2, 32] words (the low half the even
// position), and the scales and biases as float32 [groups, 32].
struct Bf16PanelArgs {
  const uint16_t* x;    // [rows, ldx] bfloat16
  int64_t ldx;
  int rows;
  const float* xsum;    // [rows, groups]: the sums of x over each group
  int groups, groupSize;
  const uint32_t* codes;
  const float* scales;
  const float* biases;
  float* c;
  int64_t ldc;
  int cols;
};
using GemmBf16PanelFn = void (*)(const Bf16PanelArgs&);

namespace {

inline float qcHalfToFloat(uint16_t h) {
  uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  uint32_t exp = (h >> 10) & 0x1Fu;
  uint32_t man = h & 0x3FFu;
  uint32_t bits;
  if (exp == 0) {
    if (man == 0) {
      bits = sign;
    } else {
      float v = static_cast<float>(man) * 5.9604644775390625e-8f;
      std::memcpy(&bits, &v, 4);
      bits |= sign;
    }
  } else if (exp == 31) {
    bits = sign | 0x7F800000u | (man << 13);
  } else {
    bits = sign | ((exp + 112) << 23) | (man << 13);
  }
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

inline float qcScale(const void* p, Dtype t, int64_t i) {
  switch (t) {
    case Dtype::float32:
      return static_cast<const float*>(p)[i];
    case Dtype::float16:
      return qcHalfToFloat(static_cast<const uint16_t*>(p)[i]);
    case Dtype::bfloat16: {
      uint32_t b = static_cast<uint32_t>(static_cast<const uint16_t*>(p)[i]) << 16;
      float f;
      std::memcpy(&f, &b, 4);
      return f;
    }
    default:
      return static_cast<const uint8_t*>(p)[i];
  }
}

// Prefetches for one piece of a mat-vec: they change when memory is asked for, never what is
// computed. A decode step's products are small (a thread's part of one is a few hundred
// kilobytes), so each part starts on cold lines, and the scales and biases, streams of their
// own, are found late by the hardware prefetcher. A piece of rows [n0, n1) asks at once for
// its first `bytes` of codes and for the scales and biases of the rows those hold; row r then
// asks for the scales and biases of row r + ahead, `ahead` being the rows that fit in `bytes`.
inline int64_t qcPrefetchAheadRows(const QuantizedMatrix& m, int64_t bytes) {
  const int64_t rowBytes = std::max<int64_t>(1, static_cast<int64_t>(m.k) * m.bits / 8);
  return (bytes + rowBytes - 1) / rowBytes;
}

inline int64_t qcScaleRowBytes(const QuantizedMatrix& m) {
  const int64_t element = m.scaleType == Dtype::float32 ? 4 : 2;
  return static_cast<int64_t>(m.k / m.groupSize) * element;
}

inline void qcPrefetchStart(const QuantizedMatrix& m, int n0, int n1, int64_t bytes) {
  const int64_t rowBytes = static_cast<int64_t>(m.k) * m.bits / 8;
  const char* codes = reinterpret_cast<const char*>(m.w) + n0 * rowBytes;
  const int64_t span = std::min<int64_t>(bytes, (n1 - n0) * rowBytes);
  for (int64_t e = 0; e < span; e += 64) __builtin_prefetch(codes + e);
  const int64_t scaleRow = qcScaleRowBytes(m);
  const int64_t scaleSpan = std::min<int64_t>(qcPrefetchAheadRows(m, bytes), n1 - n0) * scaleRow;
  const char* scales = static_cast<const char*>(m.scales) + n0 * scaleRow;
  const char* biases = static_cast<const char*>(m.biases) + n0 * scaleRow;
  for (int64_t e = 0; e < scaleSpan; e += 64) {
    __builtin_prefetch(scales + e);
    __builtin_prefetch(biases + e);
  }
}

// The scales and biases of row r + ahead, asked for while row r is computed; near the end of
// the matrix the last row is asked for again instead. The sizes are worked out once per piece,
// not with a division in every row.
struct QcScalePrefetch {
  const char* scales;
  const char* biases;
  int64_t rowBytes, ahead, last;

  QcScalePrefetch(const QuantizedMatrix& m, int64_t bytes)
      : scales(static_cast<const char*>(m.scales)),
        biases(static_cast<const char*>(m.biases)),
        rowBytes(qcScaleRowBytes(m)),
        ahead(qcPrefetchAheadRows(m, bytes)),
        last(m.n - 1) {}
  void operator()(int64_t r) const {
    const int64_t at = std::min<int64_t>(r + ahead, last) * rowBytes;
    __builtin_prefetch(scales + at);
    __builtin_prefetch(biases + at);
  }
};

inline uint32_t qcCode(const uint32_t* row, int64_t index, int bits) {
  int64_t bit = index * bits;
  int64_t word = bit >> 5;
  int shift = static_cast<int>(bit & 31);
  uint64_t v = row[word];
  if (shift + bits > 32) v |= static_cast<uint64_t>(row[word + 1]) << 32;
  return static_cast<uint32_t>((v >> shift) & ((1u << bits) - 1u));
}

inline float qcFp4(uint32_t c) {
  static const float table[16] = {0.0f,  0.5f,  1.0f,  1.5f,  2.0f,  3.0f,  4.0f,  6.0f,
                                  -0.0f, -0.5f, -1.0f, -1.5f, -2.0f, -3.0f, -4.0f, -6.0f};
  return table[c & 15u];
}

inline float qcFp8(uint32_t c) {
  uint32_t e = (c >> 3) & 15u, m = c & 7u;
  float v = e == 0 ? static_cast<float>(m) * 0.001953125f  // m / 8 * 2^-6
                   : (1.0f + static_cast<float>(m) * 0.125f) * static_cast<float>(int64_t{1} << e) *
                         0.0078125f;  // 2^(e-7)
  return (c & 0x80u) ? -v : v;
}

inline float qcE8m0(uint32_t e) {
  if (e == 0) return 5.877471754111438e-39f;  // 2^-127
  uint32_t bits = e << 23;
  if (e == 255) bits = 0x7F800000u;
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

// Dequantised group `g` of row `r` into buf[groupSize].
inline void qcDecodeGroup(const QuantizedMatrix& m, int r, int g, float* buf) {
  const int64_t wordsPerRow = static_cast<int64_t>(m.k) * m.bits / 32;
  const uint32_t* row = m.w + r * wordsPerRow;
  const int64_t groups = m.k / m.groupSize;
  const int64_t base = static_cast<int64_t>(g) * m.groupSize;
  const int gs = m.groupSize;
  if (m.mode == QMode::affine) {
    float s = qcScale(m.scales, m.scaleType, r * groups + g);
    float b = qcScale(m.biases, m.scaleType, r * groups + g);
    if (m.bits == 8) {
      const uint8_t* bytes = reinterpret_cast<const uint8_t*>(row) + base;
      for (int i = 0; i < gs; ++i) buf[i] = s * static_cast<float>(bytes[i]) + b;
    } else if (m.bits == 4) {
      const uint8_t* bytes = reinterpret_cast<const uint8_t*>(row) + base / 2;
      for (int i = 0; i < gs / 2; ++i) {
        buf[2 * i] = s * static_cast<float>(bytes[i] & 15u) + b;
        buf[2 * i + 1] = s * static_cast<float>(bytes[i] >> 4) + b;
      }
    } else {
      for (int i = 0; i < gs; ++i)
        buf[i] = s * static_cast<float>(qcCode(row, base + i, m.bits)) + b;
    }
    return;
  }
  uint32_t sc = static_cast<const uint8_t*>(m.scales)[r * groups + g];
  float s = m.mode == QMode::nvfp4 ? qcFp8(sc) * m.globalScale : qcE8m0(sc);
  if (m.bits == 8) {
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(row) + base;
    for (int i = 0; i < gs; ++i) buf[i] = qcFp8(bytes[i]) * s;
  } else {
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(row) + base / 2;
    for (int i = 0; i < gs / 2; ++i) {
      buf[2 * i] = qcFp4(bytes[i] & 15u) * s;
      buf[2 * i + 1] = qcFp4(bytes[i] >> 4) * s;
    }
  }
}

inline void dequantizeRowsImpl(const QuantizedMatrix& m, int n0, int n1, float* out) {
  const int groups = m.k / m.groupSize;
  for (int r = n0; r < n1; ++r) {
    float* row = out + static_cast<int64_t>(r - n0) * m.k;
    for (int g = 0; g < groups; ++g)
      qcDecodeGroup(m, r, g, row + static_cast<int64_t>(g) * m.groupSize);
  }
}

// Any mode and bit width: decode a group into a small buffer, then dot it with each x row.
inline void qmvGenericImpl(const QmvArgs& a, int n0, int n1) {
  const QuantizedMatrix& m = *a.m;
  float buf[128];
  float acc[8];
  const int groups = m.k / m.groupSize;
  for (int mb = 0; mb < a.rows; mb += 8) {
    const int rows = a.rows - mb < 8 ? a.rows - mb : 8;
    for (int r = n0; r < n1; ++r) {
      for (int i = 0; i < rows; ++i) acc[i] = 0.0f;
      for (int g = 0; g < groups; ++g) {
        qcDecodeGroup(m, r, g, buf);
        for (int i = 0; i < rows; ++i) {
          const float* x =
              a.x + static_cast<int64_t>(mb + i) * m.k + static_cast<int64_t>(g) * m.groupSize;
          // 16 independent lanes so the compiler vectorises the reduction.
          float lanes[16] = {};
          for (int e = 0; e < m.groupSize; e += 16) {
            for (int j = 0; j < 16; ++j) lanes[j] += buf[e + j] * x[e + j];
          }
          float s = 0.0f;
          for (int j = 0; j < 16; ++j) s += lanes[j];
          acc[i] += s;
        }
      }
      for (int i = 0; i < rows; ++i) a.out[static_cast<int64_t>(mb + i) * a.ldo + r] = acc[i];
    }
  }
}

}  // namespace
}  // namespace mx::kernels
