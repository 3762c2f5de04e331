/*
 * Runs attention for new queries after their keys and values have been stored in the layer's
 * cache. Control enters at attentionWithCacheUpdate and takes one of three paths: no cache, a
 * quantized cache, or a plain cache. The first and last end in the library's fused attention,
 * while the quantized path builds scores, mask and softmax step by step on packed arrays. Plain
 * cache updates and offset reads are wrapped in replay holes, so a replayed step touches the live
 * cache again; the quantized path refuses replay instead.
 */
#include "lm/common/Attention.h"

#include <limits>
#include <stdexcept>

#include "lm/common/detail/QuantizedOps.h"
#include "platform/mlx/Fast.h"
#include "platform/mlx/Ops.h"
#include "platform/mlx/Replay.h"

namespace lm {

namespace {

mx::Array fusedAttention(const mx::Array& q, const mx::Array& k, const mx::Array& v, float scale,
                         const AttentionMask& mask, const std::optional<mx::Array>& sinks) {
  switch (mask.kind) {
    case AttentionMask::Kind::causal:
      return mx::fast::scaledDotProductAttention(q, k, v, scale, "causal", std::nullopt, sinks);
    case AttentionMask::Kind::array:
    case AttentionMask::Kind::arrays:
      // An array kind may still carry no explicit mask; the call then runs unmasked, just like
      // kind none.
      if (auto m = mask.explicitMask()) return mx::fast::scaledDotProductAttention(q, k, v, scale, "array", *m, sinks);
      return mx::fast::scaledDotProductAttention(q, k, v, scale, "", std::nullopt, sinks);
    case AttentionMask::Kind::none: break;
  }
  return mx::fast::scaledDotProductAttention(q, k, v, scale, "", std::nullopt, sinks);
}

// A finite fill keeps softmax defined when a whole row is masked: equal fills give uniform
// weights, where minus infinity would give NaN. The value must fit the scores' type, since float's
// lowest would become minus infinity in float16, whose range ends at 65504.
double lowestFinite(mx::Dtype t) {
  switch (t) {
    case mx::float16: return -65504.0;
    case mx::bfloat16: return -3.3895313892515355e38;
    case mx::float64: return std::numeric_limits<double>::lowest();
    default: return std::numeric_limits<float>::lowest();
  }
}

// Turns [B, Hkv, S, D] into [B, Hkv, 1, S, D], so one key-value head broadcasts over its group of
// query heads. Weights, scales and biases must gain the axis together to stay aligned.
QuantizedTriple withGroupAxis(const QuantizedTriple& t) {
  QuantizedTriple out{mx::expandDims(t.weights, -3), mx::expandDims(t.scales, -3), std::nullopt};
  if (t.biases) out.biases = mx::expandDims(*t.biases, -3);
  return out;
}

}  // namespace

mx::Array attentionWithCacheUpdate(const mx::Array& queries, const mx::Array& keys, const mx::Array& values,
                                   KVCache* cache, float scale, const AttentionMask& mask,
                                   const std::optional<mx::Array>& sinks) {
  if (!cache) return fusedAttention(queries, keys, values, scale, mask, sinks);
  if (auto* quantized = dynamic_cast<QuantizedKVCacheProtocol*>(cache)) {
    // Checked before the update, so a refused call leaves the cache unchanged.
    if (sinks) throw std::invalid_argument("Quantized attention does not support non-zero sinks.");
    mx::refuseReplay();  // its products and masks are shaped by the cache's length
    auto [qk, qv] = quantized->updateQuantized(keys, values);
    return quantizedScaledDotProductAttention(queries, qk, qv, scale, mask, quantized->groupSize(),
                                              quantized->bits(), quantized->mode());
  }
  auto kv = updateCache(*cache, keys, values);
  return fusedAttention(queries, kv.first, kv.second, scale, mask, sinks);
}

// The lambda keeps the raw pointer and reads the offset when it runs, so the cache must outlive
// any recording that replays it. The offset is narrowed to int32.
mx::Array cacheOffsetArray(const KVCache* cache) {
  return mx::replayHole(
      [cache](const std::vector<mx::Array>&) {
        const std::int32_t at = cache ? static_cast<std::int32_t>(cache->offset()) : 0;
        return std::vector<mx::Array>{mx::Array(&at, 1, {1}, mx::int32)};
      },
      {})[0];
}

std::pair<mx::Array, mx::Array> updateCache(KVCache& cache, const mx::Array& keys, const mx::Array& values) {
  // A step that is replayed updates its cache again: the update is a hole of the recording.
  auto kv = mx::replayHole(
      [&cache](const std::vector<mx::Array>& in) {
        auto [k, v] = cache.update(in[0], in[1]);
        return std::vector<mx::Array>{k, v};
      },
      {keys, values}, mx::HoleShapes::keysAndValues);
  return {kv[0], kv[1]};
}

mx::Array quantizedScaledDotProductAttention(const mx::Array& queries, const QuantizedTriple& quantizedKeys,
                                             const QuantizedTriple& quantizedValues, float scale,
                                             const AttentionMask& mask, int groupSize, int bits,
                                             QuantizationMode mode) {
  const int b = queries.shape(0), hq = queries.shape(1), l = queries.shape(2), d = queries.shape(3);
  const int hkv = quantizedKeys.weights.shape(-3);
  // With 8 query heads and 2 key-value heads this is 4, and q becomes [B, 2, 4, L, D]. The reshape
  // relies on hq being an exact multiple of hkv.
  const int nRepeats = hq / hkv;
  auto q = mx::multiply(queries, scale);
  QuantizedTriple k = quantizedKeys;
  QuantizedTriple v = quantizedValues;
  if (nRepeats > 1) {
    q = mx::reshape(q, {b, hkv, nRepeats, l, d});
    k = withGroupAxis(k);
    v = withGroupAxis(v);
  }
  auto scores = detail::quantizedMatmul(q, k, true, groupSize, bits, mode);  // [..., L, S]
  const double fill = lowestFinite(scores.dtype());
  switch (mask.kind) {
    case AttentionMask::Kind::array:
    case AttentionMask::Kind::arrays:
      if (auto m = mask.explicitMask()) {
        // A boolean mask selects which scores to keep; any other type is added to the scores, so
        // there zero means attend and a large negative number means masked.
        if (m->dtype() == mx::bool_) {
          scores = mx::where(*m, scores, mx::full({}, fill, scores.dtype()));
        } else {
          scores = mx::add(scores, *m);
        }
      }
      break;
    case AttentionMask::Kind::causal: {
      const int qL = scores.shape(-2), kL = scores.shape(-1);
      // Queries are the newest qL positions of kL keys. With kL = 5 and qL = 2, qi is 3 and 4, so
      // the first row sees keys 0 to 3 and the second keys 0 to 4.
      auto qi = mx::expandDims(mx::arange(kL - qL, kL, 1, mx::int32), 1);  // i + kL - qL
      auto kj = mx::expandDims(mx::arange(0, kL, 1, mx::int32), 0);
      scores = mx::where(mx::greaterEqual(qi, kj), scores, mx::full({}, fill, scores.dtype()));
      break;
    }
    case AttentionMask::Kind::none: break;
  }
  auto weights = mx::softmax(scores, -1, false);
  auto out = detail::quantizedMatmul(weights, v, false, groupSize, bits, mode);  // [..., L, Dv]
  if (nRepeats > 1) {
    // Reshaped with the value head size, which may differ from the query head size.
    const int dv = out.shape(-1);
    out = mx::reshape(out, {b, hq, l, dv});
  }
  return out;
}

}  // namespace lm
