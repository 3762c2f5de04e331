#pragma once
// Attention of new queries over a layer's cache.
//
//   auto out = attentionWithCacheUpdate(q, k, v, cache.get(), scale, mask);
//
// queries [B, Hq, L, D]; keys [B, Hkv, L, D]; values [B, Hkv, L, Dv]; Hq a multiple of Hkv.
// Result [B, Hq, L, Dv]. Plain caches go to the fused attention; quantized caches to an
// attention computed on the packed keys and values, never dequantized as a whole.

#include <optional>

#include "lm/common/BaseConfiguration.h"
#include "lm/common/KVCache.h"
#include "lm/common/QuantizedKVCache.h"

namespace lm {

//
// `sinks` [Hq], when given, adds one learned logit per query head to the softmax's
// normalisation (a column that carries no value). A quantized cache takes no sinks: it throws
// std::invalid_argument "Quantized attention does not support non-zero sinks.", so a caller
// whose sinks are all zero passes none.
mx::Array attentionWithCacheUpdate(const mx::Array& queries, const mx::Array& keys, const mx::Array& values,
                                   KVCache* cache, float scale, const AttentionMask& mask,
                                   const std::optional<mx::Array>& sinks = std::nullopt);

// cache.update(keys, values), made again whenever a recorded step is replayed (mx::replayHole).
std::pair<mx::Array, mx::Array> updateCache(KVCache& cache, const mx::Array& keys, const mx::Array& values);

// The cache's offset as a one-element int32 vector (0 without a cache), read again whenever a
// recorded step is replayed.
mx::Array cacheOffsetArray(const KVCache* cache);

// Scores (scale * q) @ k^T on packed keys, masked (the fill is the lowest finite value of the
// scores' type), softmax in the scores' type, then @ v on packed values. Grouped query heads
// meet their key-value head by broadcasting; the result is reshaped with the value head size.
mx::Array quantizedScaledDotProductAttention(const mx::Array& queries, const QuantizedTriple& quantizedKeys,
                                             const QuantizedTriple& quantizedValues, float scale,
                                             const AttentionMask& mask, int groupSize, int bits,
                                             QuantizationMode mode);

}  // namespace lm
