// scaled_dot_product_attention: softmax(Q K^T / sqrt(E) + mask) V over [B, *, L, E] inputs.
// An input the planner found made by a transpose of its two dims before the last (a cache kept
// position by position, [..., S, H, E], read head by head) is read where the transpose's
// input lies, a row of E every H * E, and the transpose is not run.

#include <algorithm>
#include <cmath>
#include <functional>
#include <iterator>
#include <utility>

#include "platform/coreml/detail/Gemm.h"
#include "platform/coreml/detail/Gemv.h"

#include "platform/coreml/mil/OpTable.h"
#include "platform/coreml/mil/ops/Kernels.h"

namespace coreml::mil {

namespace {

struct SdpaParams {
  Shape batch;  // broadcast leading dims of q, k, v
  std::int64_t L = 0, S = 0, E = 0, EV = 0;
  // query, key, value stored as [..., L or S, H, E] (H the last batch dim) instead.
  bool headsSecond[3] = {false, false, false};
};

constexpr const char* kInputs[3] = {"query", "key", "value"};

// `stored` with its two dims before the last swapped: the declared shape of an input read
// heads second.
ValueInfo declared(const ValueInfo& stored) {
  ValueInfo v = stored;
  const std::size_t r = v.shape.size();
  if (r >= 3) std::swap(v.shape[r - 3], v.shape[r - 2]);
  return v;
}

void typeSdpa(TypeContext& ctx) {
  const SdpaParams* planned = ctx.planned ? std::any_cast<SdpaParams>(ctx.planned) : nullptr;
  ValueInfo inputs[3];
  for (int i = 0; i < 3; ++i) {
    const ValueInfo& stored = ctx.floatInput(kInputs[i]);
    inputs[i] = planned && planned->headsSecond[i] ? declared(stored) : stored;
  }
  const ValueInfo& q = inputs[0];
  const ValueInfo& k = inputs[1];
  const ValueInfo& v = inputs[2];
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
  if (planned) std::copy(std::begin(planned->headsSecond), std::end(planned->headsSecond), p.headsSecond);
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
  // Where matrix b of an input starts and its row stride: [rows, width] matrices one after
  // another, or, heads second, row i of head h of matrix group g at (g * rows + i) * H + h.
  const std::int64_t H = p.batch.empty() ? 1 : std::max<std::int64_t>(p.batch.back(), 1);
  auto place = [&](int input, std::int64_t b, std::int64_t rows, std::int64_t width) {
    if (!p.headsSecond[input]) return std::pair<std::int64_t, std::int64_t>{b * rows * width, width};
    return std::pair<std::int64_t, std::int64_t>{((b / H) * rows * H + b % H) * width, H * width};
  };
  // Scores [L, S] of matrix b (scaled Q K^T) to weights: the mask, then a softmax per row.
  auto weigh = [&](std::int64_t b, float* scores) {
    for (std::int64_t j = 0; j < L * S; ++j) scores[j] *= scale;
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
      float* row = scores + i * S;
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
  };
  if (p.headsSecond[1] && p.headsSecond[2] && L <= detail::kGemvRows && H > 1 && S > 0) {
    // A few query rows over keys and values kept position by position (a decode step over its
    // cache): one run of neighbouring positions per piece, every head's rows of it at once, so
    // the cache is read in order rather than a row of one head from every few KB. The weighted
    // values are summed per piece, then the pieces in order.
    const std::int64_t groups = B / H;
    const std::int64_t run = std::max<std::int64_t>(1, (std::int64_t{1} << 15) / std::max<std::int64_t>(H * (E + EV), 1));
    const std::int64_t pieces = (S + run - 1) / run;
    std::vector<float> scores(static_cast<std::size_t>(B * L * S));
    std::vector<float> partial(static_cast<std::size_t>(groups * pieces * H * L * EV));
    // The passes run between the step's few-row products, whose helpers hold the pool's workers
    // while the products come back to back: they go to those helpers (one for every 128 KB of
    // the cache read, or for every 2 rows of 512 scores weighed) while sharing is the faster
    // way, as the products do.
    auto share = [&](std::int64_t count, std::int64_t helpers, const std::function<void(std::int64_t)>& piece) {
      if (helpers < 1 || kernels::CallingThreadOnly::active()) {
        for (std::int64_t w = 0; w < count; ++w) piece(w);
        return;
      }
      detail::shareFewRowPieces(count, static_cast<int>(std::min<std::int64_t>(count - 1, helpers)), piece);
    };
    auto overCache = [&](std::int64_t count, std::int64_t bytes, const std::function<void(std::int64_t)>& piece) {
      share(count, bytes < (std::int64_t{1} << 18) ? 0 : bytes >> 17, piece);
    };
    overCache(groups * pieces, B * S * E * 4, [&](std::int64_t w) {
      const std::int64_t g = w / pieces, s0 = w % pieces * run, n = std::min(run, S - s0);
      for (std::int64_t h = 0; h < H; ++h) {
        const std::int64_t b = g * H + h;
        const auto [qo, ldq] = place(0, b, L, E);
        const auto [ko, ldk] = place(1, b, S, E);
        detail::gemvRaw(L, n, E, q.f() + qo, ldq, k.f() + ko + s0 * ldk, ldk, true, scores.data() + b * L * S + s0, S,
                        nullptr, false);
      }
    });
    // Positions past the last one any row of a group weighs at all (a cache's unwritten end,
    // masked off) add nothing: their values are not read.
    std::vector<std::int64_t> last(static_cast<std::size_t>(B), -1);
    share(B, B * L * S >> 10, [&](std::int64_t b) {
      float* weights = scores.data() + b * L * S;
      weigh(b, weights);
      for (std::int64_t i = 0; i < L; ++i)
        for (std::int64_t j = S - 1; j > last[static_cast<std::size_t>(b)]; --j)
          if (weights[i * S + j] != 0.0f) {
            last[static_cast<std::size_t>(b)] = j;
            break;
          }
    });
    std::vector<std::int64_t> live(static_cast<std::size_t>(groups), 0);
    for (std::int64_t b = 0; b < B; ++b) {
      const std::int64_t j = last[static_cast<std::size_t>(b)];
      auto& used = live[static_cast<std::size_t>(b / H)];
      used = std::max(used, j < 0 ? 0 : j / run + 1);
    }
    overCache(groups * pieces, B * S * EV * 4, [&](std::int64_t w) {
      const std::int64_t g = w / pieces, s0 = w % pieces * run, n = std::min(run, S - s0);
      if (w % pieces >= live[static_cast<std::size_t>(g)]) return;
      for (std::int64_t h = 0; h < H; ++h) {
        const std::int64_t b = g * H + h;
        const auto [vo, ldv] = place(2, b, S, EV);
        detail::gemvRaw(L, EV, n, scores.data() + b * L * S + s0, S, v.f() + vo + s0 * ldv, ldv, false,
                        partial.data() + (w * H + h) * L * EV, EV, nullptr, false);
      }
    });
    for (std::int64_t b = 0; b < B; ++b) {
      const std::int64_t g = b / H, h = b % H, used = live[static_cast<std::size_t>(g)];
      float* out = o.f() + b * L * EV;
      if (used == 0) {
        std::fill(out, out + L * EV, 0.0f);
        continue;
      }
      for (std::int64_t j = 0; j < L * EV; ++j) out[j] = partial[static_cast<std::size_t>(((g * pieces) * H + h) * L * EV + j)];
      for (std::int64_t piece = 1; piece < used; ++piece) {
        const float* from = partial.data() + ((g * pieces + piece) * H + h) * L * EV;
        for (std::int64_t j = 0; j < L * EV; ++j) out[j] += from[j];
      }
    }
    return;
  }
  kernels::parallelRange(B, 1, [&](std::int64_t b0, std::int64_t b1) {
    std::vector<float> scores(static_cast<std::size_t>(L * S));
    for (std::int64_t b = b0; b < b1; ++b) {
      const auto [qo, ldq] = place(0, b, L, E);
      const auto [ko, ldk] = place(1, b, S, E);
      const auto [vo, ldv] = place(2, b, S, EV);
      detail::sgemm(false, true, L, S, E, q.f() + qo, ldq, k.f() + ko, ldk, scores.data(), S);
      weigh(b, scores.data());
      detail::sgemm(false, false, L, EV, S, scores.data(), S, v.f() + vo, ldv, o.f() + b * L * EV, EV);
    }
  });
}

std::any foldHeadsTranspose(const std::any& params, const std::string& arg) {
  SdpaParams p = std::any_cast<SdpaParams>(params);
  for (int i = 0; i < 3; ++i)
    if (arg == kInputs[i]) {
      p.headsSecond[i] = true;
      return p;
    }
  return {};
}

}  // namespace

void registerAttentionOps(OpTable& t) {
  t.add("scaled_dot_product_attention", typeSdpa, runSdpa);
  t.setHeadsTransposeFolder("scaled_dot_product_attention", foldHeadsTranspose);
}

}  // namespace coreml::mil
