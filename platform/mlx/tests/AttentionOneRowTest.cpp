// The attention kernel on one query position (a decode step) against the same position computed
// among others: a call of several query rows takes every row through the general loop, one row
// at a time, so its row 0 must carry exactly the bits of a call of that row alone, whichever
// loop the kernel picks for it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "platform/mlx/Half.h"
#include "platform/mlx/kernels/Fast.h"

namespace {

using mx::kernels::AttentionArgs;

struct Case {
  int heads, j0, j1, d, dv;
  mx::Dtype kv;
  bool causal = false;
  int64_t causalOffset = 0;  // with causal: keys after it are hidden
  bool skipHidden = false;
  int mask = 0;  // 0 none, 1 keep (drops about a third), 2 additive, 3 additive hiding the
                 // first 70 keys from heads 1 and 2 (-inf)
  bool sink = false;
};

// Keys and values as rows of `kv` elements, kept as their bits.
std::vector<uint16_t> halfRows(const std::vector<float>& f, mx::Dtype t) {
  std::vector<uint16_t> out(f.size());
  for (std::size_t i = 0; i < f.size(); ++i) {
    out[i] = t == mx::Dtype::bfloat16 ? mx::bfloat16_t(f[i]).bits : mx::float16_t(f[i]).bits;
  }
  return out;
}

struct Result {
  std::vector<float> acc, m, l;
};

// Runs query rows [0, rows) of every head, rows 1.. copies of row 0 with other queries, and
// returns row 0 of each head.
Result run(const Case& c, int rows, const std::vector<float>& q, const void* k, const void* v,
           const std::vector<uint8_t>& keep, const std::vector<float>& add,
           const std::vector<float>& sink) {
  const int ks = c.d + 3, vs = c.dv + 5;  // rows padded, as in a strided view
  std::vector<float> qRows(static_cast<std::size_t>(c.heads) * rows * c.d);
  for (int h = 0; h < c.heads; ++h) {
    for (int i = 0; i < rows; ++i) {
      for (int e = 0; e < c.d; ++e) {
        const float x = q[static_cast<std::size_t>(h) * c.d + e];
        qRows[(static_cast<std::size_t>(h) * rows + i) * c.d + e] = i == 0 ? x : 0.1f * i - 0.5f * x;
      }
    }
  }
  std::vector<float> acc(static_cast<std::size_t>(c.heads) * rows * c.dv, 7.0f);
  std::vector<float> m(static_cast<std::size_t>(c.heads) * rows), l(m.size());
  AttentionArgs a{};
  a.heads = c.heads;
  a.rows = rows;
  a.d = c.d;
  a.dv = c.dv;
  a.j0 = c.j0;
  a.j1 = c.j1;
  a.scale = 1.0f / std::sqrt(static_cast<float>(c.d));
  a.causal = c.causal;
  a.skipHidden = c.skipHidden;
  a.causalOffset = c.causalOffset;
  a.q = qRows.data();
  a.qh = static_cast<int64_t>(rows) * c.d;
  a.qi = c.d;
  a.k = k;
  a.ks = ks;
  a.v = v;
  a.vs = vs;
  a.kvType = c.kv;
  // Masks [heads, keys], the same for every row.
  a.keep = c.mask == 1 ? keep.data() : nullptr;
  a.add = c.mask >= 2 ? add.data() : nullptr;
  a.mh = c.j1;
  a.mi = 0;
  a.mj = 1;
  a.sink = c.sink ? sink.data() : nullptr;
  a.maskedValue = -3.38953139e38f;
  a.acc = acc.data();
  a.ah = static_cast<int64_t>(rows) * c.dv;
  a.ai = c.dv;
  a.m = m.data();
  a.l = l.data();
  mx::kernels::attention(a);
  Result r;
  for (int h = 0; h < c.heads; ++h) {
    const float* row = acc.data() + static_cast<std::size_t>(h) * rows * c.dv;
    r.acc.insert(r.acc.end(), row, row + c.dv);
    r.m.push_back(m[static_cast<std::size_t>(h) * rows]);
    r.l.push_back(l[static_cast<std::size_t>(h) * rows]);
  }
  return r;
}

TEST(AttentionOneRowTest, OnePositionGivesTheBitsOfTheSameRowAmongOthersOnEveryKernelSet) {
  const mx::Dtype f32 = mx::Dtype::float32, bf16 = mx::Dtype::bfloat16, f16 = mx::Dtype::float16;
  const Case cases[] = {
      // A decode step's task: a pair of heads over part of a cache, the last block short.
      {2, 0, 272, 128, 128, bf16},
      {2, 272, 513, 128, 128, bf16},
      // One key, one block exactly, one key past it; a lone head and an odd one out.
      {2, 0, 1, 128, 128, bf16},
      {1, 0, 64, 128, 128, f32},
      {3, 0, 65, 128, 128, f16},
      {4, 5, 300, 64, 64, bf16},
      // Key rows of another width than the values, not a multiple of the vector.
      {2, 0, 200, 40, 128, bf16},
      {1, 0, 130, 20, 64, f32},
      // Causal with hidden keys, scored as dropped or left out.
      {2, 0, 300, 128, 128, bf16, true, 150, false},
      {2, 0, 300, 128, 128, bf16, true, 150, true},
      {2, 64, 300, 64, 64, f16, true, 10, true},
      // Masks and a sink.
      {2, 0, 333, 128, 128, bf16, false, 0, false, 1},
      {3, 0, 129, 64, 64, f32, false, 0, false, 2, true},
      {2, 0, 200, 128, 128, bf16, true, 190, true, 2, true},
      // Value rows the one-position loop does not take.
      {2, 0, 100, 32, 48, bf16},
      // Four heads and more on one key-value head, their values too wide for that loop: a
      // decode step's task of a 256-wide model, an odd last key, heads past the last four,
      // key rows that end in a lone vector or part of one, value rows that end in part of a
      // vector.
      {4, 0, 80, 256, 256, bf16},
      {4, 64, 512, 256, 256, bf16},
      {5, 3, 70, 256, 256, f16},
      {6, 0, 129, 200, 256, bf16},
      {4, 0, 99, 44, 100, f32},
      {8, 0, 200, 256, 72, bf16},
      // Causal, masks, a sink, and heads that see nothing in the first block.
      {4, 0, 300, 256, 256, bf16, true, 150, true},
      {4, 0, 300, 256, 256, bf16, true, 150, false, 1},
      {7, 0, 200, 256, 256, bf16, false, 0, false, 2, true},
      {4, 0, 200, 256, 256, bf16, false, 0, false, 3},
      {5, 0, 200, 256, 256, f32, true, 100, true, 3, true},
  };
  std::mt19937 gen(11);
  std::normal_distribution<float> normal;
  const char* chosen = nullptr;
  for (const char* isa : {"avx512", "avx2", "generic"}) {
    if (!mx::kernels::useFastKernelIsa(isa)) continue;
    if (!chosen) chosen = isa;
    SCOPED_TRACE(isa);
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << "heads " << c.heads << " keys " << c.j0 << ".." << c.j1
                                        << " d " << c.d << " dv " << c.dv << " causal " << c.causal
                                        << " mask " << c.mask << " sink " << c.sink);
      const int ks = c.d + 3, vs = c.dv + 5;
      std::vector<float> kf(static_cast<std::size_t>(c.j1) * ks);
      std::vector<float> vf(static_cast<std::size_t>(c.j1) * vs);
      for (auto& x : kf) x = normal(gen);
      for (auto& x : vf) x = normal(gen);
      std::vector<float> q(static_cast<std::size_t>(c.heads) * c.d);
      for (auto& x : q) x = normal(gen) * 2.0f;
      std::vector<uint8_t> keep(static_cast<std::size_t>(c.heads) * c.j1);
      std::vector<float> add(keep.size()), sink(c.heads);
      for (auto& x : keep) x = gen() % 3 != 0;
      for (auto& x : add) x = normal(gen);
      if (c.mask == 3) {
        for (int h = 1; h <= 2 && h < c.heads; ++h) {
          for (int j = 0; j < std::min(70, c.j1); ++j) {
            add[static_cast<std::size_t>(h) * c.j1 + j] = -INFINITY;
          }
        }
      }
      for (auto& x : sink) x = normal(gen);
      std::vector<uint16_t> kh, vh;
      const void* k = kf.data();
      const void* v = vf.data();
      if (c.kv != f32) {
        kh = halfRows(kf, c.kv);
        vh = halfRows(vf, c.kv);
        k = kh.data();
        v = vh.data();
      }
      const Result alone = run(c, 1, q, k, v, keep, add, sink);
      const Result among = run(c, 3, q, k, v, keep, add, sink);
      EXPECT_EQ(alone.acc, among.acc);
      EXPECT_EQ(alone.m, among.m);
      EXPECT_EQ(alone.l, among.l);
      // And the bits mean something: the weighted sum of the first head against a plain one.
      auto keyAt = [&](int j, int e) {
        const float x = kf[static_cast<std::size_t>(j) * ks + e];
        if (c.kv == bf16) return static_cast<float>(mx::bfloat16_t(x));
        return c.kv == f16 ? static_cast<float>(mx::float16_t(x)) : x;
      };
      double mRef = -INFINITY;
      std::vector<double> scores;
      for (int j = c.j0; j < c.j1; ++j) {
        double s = 0;
        for (int e = 0; e < c.d; ++e) s += static_cast<double>(q[e]) * keyAt(j, e);
        s /= std::sqrt(static_cast<double>(c.d));
        const bool hidden = c.causal && j > c.causalOffset;
        const bool dropped = hidden || (c.mask == 1 && keep[j] == 0);
        if (c.mask >= 2) s += add[j];
        if (dropped) s = c.skipHidden && hidden ? -INFINITY : -3.38953139e38;
        scores.push_back(s);
        mRef = std::max(mRef, s);
      }
      if (c.sink) mRef = std::max(mRef, static_cast<double>(sink[0]));
      double lRef = c.sink ? std::exp(sink[0] - mRef) : 0.0;
      if (mRef > -INFINITY) {
        for (double s : scores) lRef += std::exp(s - mRef);
      }
      EXPECT_NEAR(alone.l[0], lRef, 1e-3 * lRef);
    }
  }
  if (chosen) mx::kernels::useFastKernelIsa(chosen);
}

}  // namespace
