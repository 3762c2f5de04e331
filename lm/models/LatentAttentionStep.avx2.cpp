// The step's block kernels with 8-lane vectors, every accumulator a named register: scores
// two heads by four positions at a time (each query and key slice loaded once for eight
// products), weighted values four heads by sixteen features at a time (each value slice
// loaded once for four heads).
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "lm/models/LatentAttentionStep.h"

namespace lm::latent_step {

namespace {

// Folds the register in halves: the upper four lanes onto the lower four, then two onto two, then
// one onto one. Lanes 1 to 8 become 6 8 10 12, then 16 20, then 36.
float horizontalSum(__m256 a) {
  __m128 h = _mm_add_ps(_mm256_castps256_ps128(a), _mm256_extractf128_ps(a, 1));
  h = _mm_add_ps(h, _mm_movehl_ps(h, h));
  h = _mm_add_ss(h, _mm_shuffle_ps(h, h, 1));
  return _mm_cvtss_f32(h);
}

// The features past the last full vector: plain products added to the vector sums.
float tailDot(const float* a, const float* b, int e, int width) {
  // `e` arrives as the first feature the caller's vector loop left out. With width 20 that is 16,
  // so four products are added here; a width that is a multiple of 8 gives 0.
  float s = 0.0f;
  for (; e < width; ++e) s += a[e] * b[e];
  return s;
}

// Two heads (q0, q1) by four positions (k, k + width, ...).
void score2x4(const float* q0, const float* q1, const float* k, int width, float* s0, float* s1) {
  const float *k0 = k, *k1 = k + width, *k2 = k + 2 * width, *k3 = k + 3 * width;
  // Eight accumulators, two query slices and four key slices make fourteen vectors, which fit the
  // sixteen registers AVX2 has in 64-bit mode. A further head or position per pass would no longer
  // fit.
  __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0, b0 = a0, b1 = a0, b2 = a0, b3 = a0;
  int e = 0;
  for (; e + 8 <= width; e += 8) {
    const __m256 x = _mm256_loadu_ps(q0 + e), y = _mm256_loadu_ps(q1 + e);
    const __m256 c0 = _mm256_loadu_ps(k0 + e), c1 = _mm256_loadu_ps(k1 + e);
    const __m256 c2 = _mm256_loadu_ps(k2 + e), c3 = _mm256_loadu_ps(k3 + e);
    a0 = _mm256_fmadd_ps(x, c0, a0);
    a1 = _mm256_fmadd_ps(x, c1, a1);
    a2 = _mm256_fmadd_ps(x, c2, a2);
    a3 = _mm256_fmadd_ps(x, c3, a3);
    b0 = _mm256_fmadd_ps(y, c0, b0);
    b1 = _mm256_fmadd_ps(y, c1, b1);
    b2 = _mm256_fmadd_ps(y, c2, b2);
    b3 = _mm256_fmadd_ps(y, c3, b3);
  }
  // `s0` takes the first head's four scores side by side and `s1` the second's, so each can point
  // straight into its own row of the score matrix.
  s0[0] = horizontalSum(a0) + tailDot(q0, k0, e, width);
  s0[1] = horizontalSum(a1) + tailDot(q0, k1, e, width);
  s0[2] = horizontalSum(a2) + tailDot(q0, k2, e, width);
  s0[3] = horizontalSum(a3) + tailDot(q0, k3, e, width);
  s1[0] = horizontalSum(b0) + tailDot(q1, k0, e, width);
  s1[1] = horizontalSum(b1) + tailDot(q1, k1, e, width);
  s1[2] = horizontalSum(b2) + tailDot(q1, k2, e, width);
  s1[3] = horizontalSum(b3) + tailDot(q1, k3, e, width);
}

// One head against one position, for what the two-by-four blocks leave over. Two accumulators let
// successive multiply-adds overlap instead of each waiting for the last. Width 28 takes one step
// of 16, one of 8 and four tail products.
float dot(const float* a, const float* b, int width) {
  __m256 s0 = _mm256_setzero_ps(), s1 = s0;
  int e = 0;
  for (; e + 16 <= width; e += 16) {
    s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + e), _mm256_loadu_ps(b + e), s0);
    s1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + e + 8), _mm256_loadu_ps(b + e + 8), s1);
  }
  for (; e + 8 <= width; e += 8) s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + e), _mm256_loadu_ps(b + e), s0);
  return horizontalSum(_mm256_add_ps(s0, s1)) + tailDot(a, b, e, width);
}

// Four heads' weights (p, p + ldp, ...) over n positions into sixteen features of acc.
void weigh4x16(const float* p, int ldp, const float* v, int n, int width, float* acc) {
  const float *p0 = p, *p1 = p + ldp, *p2 = p + 2 * ldp, *p3 = p + 3 * ldp;
  float *r0 = acc, *r1 = acc + width, *r2 = acc + 2 * width, *r3 = acc + 3 * width;
  // The sums start from what `acc` already holds, so the caller must clear it before the first
  // block of positions. `width` is the full row stride of `v` and `acc`, not the sixteen features
  // handled here.
  __m256 a0 = _mm256_loadu_ps(r0), a1 = _mm256_loadu_ps(r0 + 8), b0 = _mm256_loadu_ps(r1), b1 = _mm256_loadu_ps(r1 + 8);
  __m256 c0 = _mm256_loadu_ps(r2), c1 = _mm256_loadu_ps(r2 + 8), d0 = _mm256_loadu_ps(r3), d1 = _mm256_loadu_ps(r3 + 8);
  for (int j = 0; j < n; ++j) {
    const __m256 x = _mm256_loadu_ps(v + j * width), y = _mm256_loadu_ps(v + j * width + 8);
    __m256 w = _mm256_broadcast_ss(p0 + j);
    a0 = _mm256_fmadd_ps(w, x, a0);
    a1 = _mm256_fmadd_ps(w, y, a1);
    w = _mm256_broadcast_ss(p1 + j);
    b0 = _mm256_fmadd_ps(w, x, b0);
    b1 = _mm256_fmadd_ps(w, y, b1);
    w = _mm256_broadcast_ss(p2 + j);
    c0 = _mm256_fmadd_ps(w, x, c0);
    c1 = _mm256_fmadd_ps(w, y, c1);
    w = _mm256_broadcast_ss(p3 + j);
    d0 = _mm256_fmadd_ps(w, x, d0);
    d1 = _mm256_fmadd_ps(w, y, d1);
  }
  _mm256_storeu_ps(r0, a0);
  _mm256_storeu_ps(r0 + 8, a1);
  _mm256_storeu_ps(r1, b0);
  _mm256_storeu_ps(r1 + 8, b1);
  _mm256_storeu_ps(r2, c0);
  _mm256_storeu_ps(r2 + 8, c1);
  _mm256_storeu_ps(r3, d0);
  _mm256_storeu_ps(r3 + 8, d1);
}

// The same accumulation for a single head, used when the head count is not a multiple of four.
void weigh1x16(const float* p, const float* v, int n, int width, float* acc) {
  __m256 a0 = _mm256_loadu_ps(acc), a1 = _mm256_loadu_ps(acc + 8);
  for (int j = 0; j < n; ++j) {
    const __m256 w = _mm256_broadcast_ss(p + j);
    a0 = _mm256_fmadd_ps(w, _mm256_loadu_ps(v + j * width), a0);
    a1 = _mm256_fmadd_ps(w, _mm256_loadu_ps(v + j * width + 8), a1);
  }
  _mm256_storeu_ps(acc, a0);
  _mm256_storeu_ps(acc + 8, a1);
}

}  // namespace

// A unit is one group of one matrix row, and units run through a row's groups before the next row.
// With groupSize 32 and 2 groups, unit 5 is row 2, group 1: its codes start at byte 80 and its
// inputs at x[32]. groupSize must be a multiple of 32, as only whole chunks are summed, and groups
// * groupSize must not exceed kMaxCodeWidth, the size of `perm`.
void codeDotsAvx2(const std::uint8_t* codes, int units, int groupSize, int groups, const float* x, float* dots) {
  // x in the order the nibbles of each 16 packed bytes widen to: per 32 columns, the even
  // ones of the first 16, of the second 16, then the odd ones of each.
  alignas(32) float perm[kMaxCodeWidth];
  const int k = groups * groupSize;
  // Reordering x once serves every unit, so the inner loop never has to interleave nibbles back
  // into column order.
  for (int c = 0; c < k; c += 32) {
    for (int i = 0; i < 8; ++i) {
      perm[c + i] = x[c + 2 * i];
      perm[c + 8 + i] = x[c + 16 + 2 * i];
      perm[c + 16 + i] = x[c + 2 * i + 1];
      perm[c + 24 + i] = x[c + 16 + 2 * i + 1];
    }
  }
  const __m128i low = _mm_set1_epi8(0x0F);
  const int chunks = groupSize / 32;
  for (int u = 0; u < units; ++u) {
    const std::uint8_t* row = codes + static_cast<std::ptrdiff_t>(u) * (groupSize / 2);
    const float* xp = perm + (u % groups) * groupSize;
    __m256 a0 = _mm256_setzero_ps(), a1 = a0;
    for (int c = 0; c < chunks; ++c) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + c * 16));
      // The shift works on 16-bit lanes and drags bits in from the neighbouring byte, so the mask
      // is needed after it too. Byte 0xA3 gives 3 for the even column and 10 for the odd one.
      const __m128i lo = _mm_and_si128(bytes, low), hi = _mm_and_si128(_mm_srli_epi16(bytes, 4), low);
      const float* xc = xp + c * 32;
      // The widening reads only the low eight bytes, hence the byte shift for the other eight. The
      // aligned loads hold because `xc` is always a multiple of 32 floats into `perm`.
      a0 = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(lo)), _mm256_load_ps(xc), a0);
      a1 = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_srli_si128(lo, 8))), _mm256_load_ps(xc + 8), a1);
      a0 = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(hi)), _mm256_load_ps(xc + 16), a0);
      a1 = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_srli_si128(hi, 8))), _mm256_load_ps(xc + 24), a1);
    }
    dots[u] = horizontalSum(_mm256_add_ps(a0, a1));
  }
}

// Score rows are `lds` apart, which may exceed n, so a caller can fill a wider matrix block by
// block. With 5 heads and 7 positions, heads 0 to 3 go in pairs, positions 0 to 3 together and 4
// to 6 singly; head 4 is scored alone.
void scoreBlockAvx2(const float* q, int heads, const float* k, int n, int width, float* scores, int lds) {
  int h = 0;
  for (; h + 2 <= heads; h += 2) {
    const float *q0 = q + h * width, *q1 = q0 + width;
    int j = 0;
    for (; j + 4 <= n; j += 4) score2x4(q0, q1, k + j * width, width, scores + h * lds + j, scores + (h + 1) * lds + j);
    for (; j < n; ++j) {
      scores[h * lds + j] = dot(q0, k + j * width, width);
      scores[(h + 1) * lds + j] = dot(q1, k + j * width, width);
    }
  }
  for (; h < heads; ++h) {
    for (int j = 0; j < n; ++j) scores[h * lds + j] = dot(q + h * width, k + j * width, width);
  }
}

void weighBlockAvx2(const float* p, int heads, int ldp, const float* v, int n, int width, float* acc) {
  int e = 0;
  // Each strip of sixteen features runs over all n positions before the next, so its sums stay in
  // registers and `acc` is read and written once per strip. With 6 heads and width 40, the strips
  // start at 0 and 16, with heads 0 to 3 together and 4 and 5 singly.
  for (; e + 16 <= width; e += 16) {
    int h = 0;
    for (; h + 4 <= heads; h += 4) weigh4x16(p + h * ldp, ldp, v + e, n, width, acc + h * width + e);
    for (; h < heads; ++h) weigh1x16(p + h * ldp, v + e, n, width, acc + h * width + e);
  }
  // The last width % 16 features, 32 to 39 for width 40. Testing `e < width` here skips the pass
  // over heads and positions when no feature is left.
  for (int h = 0; h < heads && e < width; ++h) {
    for (int j = 0; j < n; ++j) {
      for (int f = e; f < width; ++f) acc[h * width + f] += p[h * ldp + j] * v[j * width + f];
    }
  }
}

}  // namespace lm::latent_step
