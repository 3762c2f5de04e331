// AVX2: each input row is split into three signed byte digits (Digits in the header), and 32
// packed bytes at a time are cut into their four quarters' codes (a shift and a mask each),
// every code vector multiplied with the three digit vectors by unsigned-by-signed byte
// products summed in pairs into 16-bit lanes, widened to 32 bits every 32 runs before they
// could overflow. The integer sums are exact; the − 1 of every code is taken off as the sum
// of the digits, and the three digit sums meet in one float combination per output. A result
// rounded to bfloat16 from a row whose bulk is near its maximum skips the third digit (Digits
// in the header): two thirds of the multiplies.
//
// Rows whose digits cannot stand for them (non-finite inputs, a maximum so small its inverse
// overflows) and the columns past the last run of 32 take the float form: eight packed bytes
// widened to eight 32-bit lanes, each quarter's code converted to float and multiplied in,
// the − 1 taken off as the sum of the inputs.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "lm/models/BitLinearKernel.h"
#include "platform/tasks/WorkerPool.h"

namespace lm::ternary {

namespace {

constexpr int kRowBlock = 16;  // input rows kept hot while a block of packed rows passes

inline float sum8(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_shuffle_ps(s, s, 1));
  return _mm_cvtss_f32(s);
}

inline float weightOf(unsigned b, int k) { return static_cast<float>(static_cast<int>((b >> (2 * k)) & 3u) - 1); }

template <int R>
void dot(const float* const* x, const std::uint8_t* w, int in, float (*acc)[4]) {
  // Σ x·(code − 1) as Σ x·code − Σ x: the codes convert straight to floats (integer mask and
  // conversion, no cross-lane permute), and Σ x rides along.
  const __m256i three = _mm256_set1_epi32(3);
  __m256 a[R][4], sx[R];
  for (int i = 0; i < R; ++i) {
    for (int k = 0; k < 4; ++k) a[i][k] = _mm256_setzero_ps();
    sx[i] = _mm256_setzero_ps();
  }
  int c = 0;
  for (; c + 8 <= in; c += 8) {
    const __m256i codes = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(w + c)));
    const __m256 w0 = _mm256_cvtepi32_ps(_mm256_and_si256(codes, three));
    const __m256 w1 = _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(codes, 2), three));
    const __m256 w2 = _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(codes, 4), three));
    const __m256 w3 = _mm256_cvtepi32_ps(_mm256_srli_epi32(codes, 6));
    for (int i = 0; i < R; ++i) {
      const __m256 v = _mm256_loadu_ps(x[i] + c);
      a[i][0] = _mm256_fmadd_ps(v, w0, a[i][0]);
      a[i][1] = _mm256_fmadd_ps(v, w1, a[i][1]);
      a[i][2] = _mm256_fmadd_ps(v, w2, a[i][2]);
      a[i][3] = _mm256_fmadd_ps(v, w3, a[i][3]);
      sx[i] = _mm256_add_ps(sx[i], v);
    }
  }
  for (int i = 0; i < R; ++i) {
    const float total = sum8(sx[i]);
    for (int k = 0; k < 4; ++k) acc[i][k] = sum8(a[i][k]) - total;
  }
  for (; c < in; ++c) {
    for (int i = 0; i < R; ++i) {
      for (int k = 0; k < 4; ++k) acc[i][k] += x[i][c] * weightOf(w[c], k);
    }
  }
}

constexpr int kRun = 32;      // columns per digit vector
constexpr int kWiden = 32;    // runs summed in 16-bit lanes: 32 · 2 · 3 · 127 < 32768
constexpr float kDigitBase = 128.0f;
constexpr int kBulkShifts = 3;  // 2^4 = 16 is past the largest twoDigitSpread of a 16-bit type
// Packed bytes ahead of the one being read that its pass asks for: a thread's piece is one run
// of memory, and on a decode step's short pieces the processor's own prefetch starts late (on
// a busy machine a decode step ran about 3% faster asking 4 KiB ahead than asking nothing or
// 8 KiB; on a quiet one alike).
constexpr std::size_t kAhead = 4096;

inline std::int32_t sum8(__m256i v) {
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4e));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xb1));
  return _mm_cvtsi128_si32(s);
}

// Σ_c digit_d[c] · code_k(w[c]) over the runs, for k = 0..3 and the first D digits. Three
// digits take the quarters in two passes over the block (0 and 1, then 2 and 3; in L1 by the
// second): six 16-bit sums stay in registers where twelve would not; two digits take all
// four quarters in one pass, eight sums.
template <int D>
void digitDot(const std::uint8_t* w, const std::int8_t* digits, int groups, std::int32_t (*tot)[3]) {
  constexpr int kPerPass = D == 2 ? 4 : 2;  // quarters summed in one pass
  const __m256i mask = _mm256_set1_epi8(3), ones = _mm256_set1_epi16(1);
  __m256i wide[4][D];
  for (int k = 0; k < 4; ++k) {
    for (int d = 0; d < D; ++d) wide[k][d] = _mm256_setzero_si256();
  }
  for (int g0 = 0; g0 < groups; g0 += kWiden) {
    const int g1 = std::min(groups, g0 + kWiden);
    for (int pass = 0; pass < 4 / kPerPass; ++pass) {
      __m256i a[kPerPass][D];
      for (int j = 0; j < kPerPass; ++j) {
        for (int d = 0; d < D; ++d) a[j][d] = _mm256_setzero_si256();
      }
      for (int g = g0; g < g1; ++g) {
        if (pass == 0 && (g & 1) == 0) {
          _mm_prefetch(reinterpret_cast<const char*>(w + static_cast<std::size_t>(g) * kRun + kAhead), _MM_HINT_T0);
        }
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + static_cast<std::size_t>(g) * kRun));
        const std::int8_t* dg = digits + static_cast<std::size_t>(g) * 3 * kRun;
        __m256i dv[D];
        for (int d = 0; d < D; ++d) dv[d] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dg + d * kRun));
        const __m256i low = pass == 0 ? b : _mm256_srli_epi16(b, 4);
        __m256i c[kPerPass];
        c[0] = _mm256_and_si256(low, mask);
        c[1] = _mm256_and_si256(_mm256_srli_epi16(low, 2), mask);
        if constexpr (kPerPass == 4) {
          c[2] = _mm256_and_si256(_mm256_srli_epi16(b, 4), mask);
          c[3] = _mm256_and_si256(_mm256_srli_epi16(b, 6), mask);
        }
        for (int j = 0; j < kPerPass; ++j) {
          for (int d = 0; d < D; ++d) a[j][d] = _mm256_add_epi16(a[j][d], _mm256_maddubs_epi16(c[j], dv[d]));
        }
      }
      for (int j = 0; j < kPerPass; ++j) {
        for (int d = 0; d < D; ++d) {
          wide[kPerPass * pass + j][d] = _mm256_add_epi32(wide[kPerPass * pass + j][d], _mm256_madd_epi16(a[j][d], ones));
        }
      }
    }
  }
  for (int k = 0; k < 4; ++k) {
    for (int d = 0; d < 3; ++d) tot[k][d] = d < D ? sum8(wide[k][d]) : 0;
  }
}

// One row's digits: 32 floats to 32 bytes per digit, the sums of each digit kept. Two passes
// over the row: its maximum, then the digits and the counts that give `bulk`: the least
// j ≤ kBulkShifts with half the columns or more at |x| ≥ max |x| / 2^j; kNoBulk where there
// is none.
void splitRow(const float* x, int groups, std::int8_t* bytes, std::int32_t* sums, float& step, std::uint8_t& bulk) {
  const int columns = groups * kRun;
  const __m256 signBit = _mm256_set1_ps(-0.0f);
  bulk = kNoBulk;
  __m256 m = _mm256_setzero_ps(), unordered = _mm256_setzero_ps();
  for (int c = 0; c < columns; c += 8) {
    const __m256 v = _mm256_loadu_ps(x + c);
    m = _mm256_max_ps(m, _mm256_andnot_ps(signBit, v));
    unordered = _mm256_or_ps(unordered, _mm256_cmp_ps(v, v, _CMP_UNORD_Q));  // max would drop a NaN
  }
  __m128 h = _mm_max_ps(_mm256_castps256_ps128(m), _mm256_extractf128_ps(m, 1));
  h = _mm_max_ps(h, _mm_movehl_ps(h, h));
  h = _mm_max_ss(h, _mm_shuffle_ps(h, h, 1));
  const float top = _mm_cvtss_f32(h);
  step = top / 127.0f;
  const float inverse = 1.0f / step;
  if (!std::isfinite(top) || !(top > 0) || !std::isfinite(inverse) || _mm256_movemask_ps(unordered) != 0) {
    step = NAN;
    return;
  }
  __m256 floor[kBulkShifts];
  int above[kBulkShifts] = {};
  for (int j = 0; j < kBulkShifts; ++j) floor[j] = _mm256_set1_ps(std::ldexp(top, -(j + 1)));
  const __m256 scale = _mm256_set1_ps(inverse), base = _mm256_set1_ps(kDigitBase);
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  __m256i total[3] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
  for (int g = 0; g < groups; ++g) {
    __m256i q[3][4];
    for (int j = 0; j < 4; ++j) {
      const __m256 v = _mm256_loadu_ps(x + g * kRun + 8 * j);
      const __m256 a = _mm256_andnot_ps(signBit, v);
      for (int s = 0; s < kBulkShifts; ++s) {
        above[s] += __builtin_popcount(static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(a, floor[s], _CMP_GE_OQ))));
      }
      const __m256 t = _mm256_mul_ps(v, scale);
      q[0][j] = _mm256_cvtps_epi32(t);  // nearest: |t| ≤ 127
      const __m256 r1 = _mm256_mul_ps(_mm256_sub_ps(t, _mm256_cvtepi32_ps(q[0][j])), base);
      q[1][j] = _mm256_cvtps_epi32(r1);  // |r1| ≤ 64
      const __m256 r2 = _mm256_mul_ps(_mm256_sub_ps(r1, _mm256_cvtepi32_ps(q[1][j])), base);
      q[2][j] = _mm256_cvtps_epi32(r2);
    }
    for (int d = 0; d < 3; ++d) {
      for (int j = 0; j < 4; ++j) total[d] = _mm256_add_epi32(total[d], q[d][j]);
      const __m256i lo = _mm256_packs_epi32(q[d][0], q[d][1]), hi = _mm256_packs_epi32(q[d][2], q[d][3]);
      const __m256i packed = _mm256_permutevar8x32_epi32(_mm256_packs_epi16(lo, hi), order);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(bytes + (static_cast<std::size_t>(g) * 3 + d) * kRun), packed);
    }
  }
  for (int d = 0; d < 3; ++d) sums[d] = sum8(total[d]);
  for (int j = kBulkShifts - 1; j >= 0; --j) {
    if (2 * above[j] >= columns) bulk = static_cast<std::uint8_t>(j + 1);
  }
}

}  // namespace

void splitDigitsAvx2(const Product& p, Digits& out) {
  const int groups = p.in / kRun;
  const std::size_t rowBytes = static_cast<std::size_t>(groups) * 3 * kRun, rows = static_cast<std::size_t>(p.rows);
  out.groups = groups;
  if (out.bytes.size() < rows * rowBytes) out.bytes.resize(rows * rowBytes);
  // A row's split is a short pass over it: worth the pool only for many rows.
  const bool serial = rows * static_cast<std::size_t>(p.in) < (std::size_t{1} << 16);
  // A kept split was read by the other threads of the last loop: one bulk store takes its lines
  // back faster than the digit stores would one at a time.
  if (serial && rows * rowBytes > 0) std::memset(out.bytes.data(), 0, rows * rowBytes);
  out.sums.assign(rows * 3, 0);
  out.step.resize(rows);
  out.bulk.resize(rows);
  auto split = [&](std::size_t n0, std::size_t n1) {
    for (std::size_t n = n0; n < n1; ++n) {
      splitRow(p.x + n * static_cast<std::size_t>(p.in), groups, out.bytes.data() + n * rowBytes, out.sums.data() + 3 * n,
               out.step[n], out.bulk[n]);
    }
  };
  if (serial) return split(0, rows);
  tasks::parallelFor(0, rows, std::max<std::size_t>(1, (std::size_t{1} << 14) / static_cast<std::size_t>(std::max(p.in, 1))), split);
}

void rowsAvx2(const Product& p, int r0, int r1) {
  Digits own;
  const Digits* split = p.digits;
  if (split == nullptr) {
    splitDigitsAvx2(p, own);
    split = &own;
  }
  const std::size_t in = static_cast<std::size_t>(p.in), outWidth = 4 * static_cast<std::size_t>(p.quarter);
  const int groups = split->groups, tail = groups * kRun;
  const std::size_t rowBytes = static_cast<std::size_t>(groups) * 3 * kRun;
  // Rows whose third digit the rounded result cannot see go without it (Digits).
  const float spread = twoDigitSpread(p.significantBits);
  for (int n0 = 0; n0 < p.rows; n0 += kRowBlock) {
    const int n1 = std::min(p.rows, n0 + kRowBlock);
    for (int r = r0; r < r1; ++r) {
      const std::uint8_t* w = p.packed + static_cast<std::size_t>(r) * in;
      for (int n = n0; n < n1; ++n) {
        const float step = split->step[static_cast<std::size_t>(n)];
        if (std::isnan(step)) continue;
        const std::uint8_t bulk = split->bulk[static_cast<std::size_t>(n)];
        const bool twoDigits = bulk != kNoBulk && static_cast<float>(1 << bulk) <= spread;
        std::int32_t tot[4][3];
        const std::int8_t* digits = split->bytes.data() + static_cast<std::size_t>(n) * rowBytes;
        if (twoDigits) {
          digitDot<2>(w, digits, groups, tot);
        } else {
          digitDot<3>(w, digits, groups, tot);
        }
        const std::int32_t* sums = split->sums.data() + 3 * static_cast<std::size_t>(n);
        const float* x = p.x + static_cast<std::size_t>(n) * in;
        float* y = p.out + static_cast<std::size_t>(n) * outWidth;
        for (int k = 0; k < 4; ++k) {
          const double whole = static_cast<double>(tot[k][0] - sums[0]) +
                               static_cast<double>(tot[k][1] - sums[1]) / kDigitBase +
                               (twoDigits ? 0.0 : static_cast<double>(tot[k][2] - sums[2]) / (kDigitBase * kDigitBase));
          float acc = static_cast<float>(whole * step);
          for (int c = tail; c < p.in; ++c) acc += x[c] * weightOf(w[c], k);
          y[r + k * p.quarter] = acc * p.scale;
        }
      }
    }
  }
  // The rows the digits cannot stand for, in floats.
  for (int n0 = 0; n0 < p.rows; n0 += kRowBlock) {
    const int n1 = std::min(p.rows, n0 + kRowBlock);
    for (int r = r0; r < r1; ++r) {
      const std::uint8_t* w = p.packed + static_cast<std::size_t>(r) * in;
      for (int n = n0; n < n1;) {
        if (!std::isnan(split->step[static_cast<std::size_t>(n)])) {
          ++n;
          continue;
        }
        const int take = n + 1 < n1 && std::isnan(split->step[static_cast<std::size_t>(n) + 1]) ? 2 : 1;
        const float* x[2] = {p.x + static_cast<std::size_t>(n) * in, p.x + static_cast<std::size_t>(n + take - 1) * in};
        float acc[2][4];
        if (take == 2) {
          dot<2>(x, w, p.in, acc);
        } else {
          dot<1>(x, w, p.in, acc);
        }
        for (int i = 0; i < take; ++i) {
          float* y = p.out + static_cast<std::size_t>(n + i) * outWidth;
          for (int k = 0; k < 4; ++k) y[r + k * p.quarter] = acc[i][k] * p.scale;
        }
        n += take;
      }
    }
  }
}

}  // namespace lm::ternary
