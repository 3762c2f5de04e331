// scaled_dot_product_attention: softmax(Q K^T / sqrt(E) + mask) V over [B, *, L, E] inputs.

#include <cmath>

#include "platform/coreml/detail/Gemm.h"

#include "platform/coreml/mil/OpTable.h"
#include "platform/coreml/mil/ops/Kernels.h"

namespace coreml::mil {

namespace {

struct SdpaParams {
  Shape batch;  // broadcast leading dims of q, k, v
  std::int64_t L = 0, S = 0, E = 0, EV = 0;
};

void typeSdpa(TypeContext& ctx) {
  const ValueInfo& q = ctx.floatInput("query");
  const ValueInfo& k = ctx.floatInput("key");
  const ValueInfo& v = ctx.floatInput("value");
  if (q.rank() < 3 || k.rank() != q.rank() || v.rank() != q.rank()) ctx.fail("query, key and value must have the same rank, 3 or more");
  const auto r = static_cast<std::size_t>(q.rank());
  SdpaParams p;
  p.L = q.shape[r - 2];
  p.E = q.shape[r - 1];
  p.S = k.shape[r - 2];
  p.EV = v.shape[r - 1];
  if (k.shape[r - 1] >= 0 && p.E >= 0 && k.shape[r - 1] != p.E) ctx.fail("query and key widths differ");
  if (v.shape[r - 2] >= 0 && p.S >= 0 && v.shape[r - 2] != p.S) ctx.fail("key and value lengths differ");
  Shape qb(q.shape.begin(), q.shape.end() - 2), kb(k.shape.begin(), k.shape.end() - 2), vb(v.shape.begin(), v.shape.end() - 2);
  if (!sameDims(qb, kb) || !sameDims(qb, vb)) ctx.fail("query, key and value batch dims differ");
  p.batch = qb;
  if (const ValueInfo* m = ctx.opt("attn_mask")) {
    Shape full = qb;
    full.push_back(p.L);
    full.push_back(p.S);
    const Shape b = broadcastShapes(ctx, m->shape, full);
    if (!sameDims(b, full)) ctx.fail("attn_mask does not broadcast to " + detail::shapeText(full));
  }
  Shape out = qb;
  out.push_back(p.L);
  out.push_back(p.EV);
  ctx.params = p;
  ctx.outputs = {{q.dtype, out}};
}

void runSdpa(RunContext& ctx) {
  const Tensor& q = ctx.in("query");
  const Tensor& k = ctx.in("key");
  const Tensor& v = ctx.in("value");
  const Tensor* mask = ctx.opt("attn_mask");
  Tensor& o = ctx.out(0);
  const auto& p = ctx.params<SdpaParams>();
  const std::int64_t B = detail::elementCount(p.batch), L = p.L, S = p.S, E = p.E, EV = p.EV;
  const float scale = E > 0 ? 1.0f / std::sqrt(static_cast<float>(E)) : 1.0f;
  Shape full = p.batch;
  full.push_back(L);
  full.push_back(S);
  const auto ms = mask ? kernels::broadcastStrides(mask->shape, full.size(), full) : std::vector<std::int64_t>{};
  kernels::parallelRange(B, 1, [&](std::int64_t b0, std::int64_t b1) {
    std::vector<float> scores(static_cast<std::size_t>(L * S));
    for (std::int64_t b = b0; b < b1; ++b) {
      detail::sgemm(false, true, L, S, E, q.f() + b * L * E, E, k.f() + b * S * E, E, scores.data(), S);
      for (auto& s : scores) s *= scale;
      if (mask) {
        std::int64_t base = 0, r = b;
        for (std::size_t d = p.batch.size(); d-- > 0;) {
          base += (r % p.batch[d]) * ms[d];
          r /= p.batch[d];
        }
        const std::int64_t sl = ms[full.size() - 2], ss = ms[full.size() - 1];
        for (std::int64_t i = 0; i < L; ++i)
          for (std::int64_t j = 0; j < S; ++j) {
            const std::int64_t mi = base + i * sl + j * ss;
            float& s = scores[i * S + j];
            if (mask->floatStorage()) s += mask->f()[mi];
            else if (mask->i()[mi] == 0) s = -INFINITY;
          }
      }
      for (std::int64_t i = 0; i < L; ++i) {
        float* row = scores.data() + i * S;
        float m = -INFINITY;
        for (std::int64_t j = 0; j < S; ++j) m = std::fmax(m, row[j]);
        float sum = 0;
        for (std::int64_t j = 0; j < S; ++j) {
          row[j] = m == -INFINITY ? 0.0f : std::exp(row[j] - m);
          sum += row[j];
        }
        const float inv = sum > 0 ? 1.0f / sum : 0.0f;
        for (std::int64_t j = 0; j < S; ++j) row[j] *= inv;
      }
      detail::sgemm(false, false, L, EV, S, scores.data(), S, v.f() + b * S * EV, EV, o.f() + b * L * EV, EV);
    }
  });
}

}  // namespace

void registerAttentionOps(OpTable& t) { t.add("scaled_dot_product_attention", typeSdpa, runSdpa); }

}  // namespace coreml::mil
