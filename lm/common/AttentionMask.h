#pragma once
// Attention masks: the explicit causal mask array and the entry points that pick the mask
// mode once per forward call from the token count, the layer caches and an optional window.
//
//   auto mask = createAttentionMask(h, firstLayerCache, std::nullopt, false);  // h [B, n, hidden]
//
// The common cases build no array: a single token needs no mask and a chunk without a window
// is the causal mode, which the fused attention applies itself.

#include <cstdint>
#include <optional>

#include "lm/common/KVCache.h"
#include "platform/mlx/Array.h"

namespace lm {

// Boolean [n, offset + n] (true = attend): query i at position offset + i sees key j when
// offset + i >= j, and with a window w also offset + i < j + w. With per-batch `lengths`
// [B] the result is [B, 1, n, offset + n] and keys j >= lengths[b] are masked. Positions are
// 32-bit: offset + n beyond that range throws std::out_of_range.
mx::Array createCausalMask(std::int64_t n, std::int64_t offset, std::optional<std::int64_t> windowSize = std::nullopt,
                           const std::optional<mx::Array>& lengths = std::nullopt);

// The cache's own rule, or without a cache: n == 1 none; returnArray or a window below n an
// explicit array at offset 0; otherwise causal.
AttentionMask makeAttentionMask(int n, const KVCache* cache, std::optional<int> windowSize, bool returnArray);

// makeAttentionMask with n = h.shape(1).
AttentionMask createAttentionMask(const mx::Array& h, const KVCache* cache, std::optional<int> windowSize = std::nullopt,
                                  bool returnArray = false);

// Older form: none for a single token, else createCausalMask(n, offset of the first cache).
std::optional<mx::Array> createAttentionMask(const mx::Array& h, const KVCacheList* cache);

// List form with the first cache's capacity taken into account.
AttentionMask createAttentionMask(const mx::Array& h, const KVCacheList* cache, bool returnArray);

}  // namespace lm
