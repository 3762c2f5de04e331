/*
 * Decides which earlier positions each new token may attend to, and builds a boolean array only
 * when a mode flag cannot express the rule. A layer cache, when given singly, makes the decision
 * itself; the list overloads derive it from the first cache's offset and capacity. Every explicit
 * array comes from createCausalMask.
 */
#include "lm/common/AttentionMask.h"

#include <limits>
#include <stdexcept>

#include "platform/mlx/Ops.h"

namespace lm {

mx::Array createCausalMask(std::int64_t n, std::int64_t offset, std::optional<std::int64_t> windowSize,
                           const std::optional<mx::Array>& lengths) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  // The sum is taken in 64 bits and checked before the narrowing casts below. The window is
  // bounded too, because it is also cast to int.
  if (n < 0 || offset < 0 || offset + n > kMax || (windowSize && (*windowSize < 0 || *windowSize > kMax))) {
    throw std::out_of_range("[createCausalMask] positions must fit in 32-bit integers");
  }
  const auto total = static_cast<int>(offset + n);
  auto keyPositions = mx::arange(0, total, 1, mx::int32);                                   // r
  auto queryPositions = mx::arange(static_cast<int>(offset), total, 1, mx::int32);         // q
  auto q = mx::expandDims(queryPositions, 1);                                             // [n, 1]
  auto r = mx::expandDims(keyPositions, 0);                                               // [1, total]
  auto mask = mx::greaterEqual(q, r);                                                     // [n, total]
  // With offset 3, n = 2 and a window of 3, query 3 sees keys 1 to 3 and query 4 sees keys 2 to 4.
  if (windowSize) mask = mx::logicalAnd(mask, mx::less(q, mx::add(r, static_cast<int>(*windowSize))));
  if (lengths) {
    auto l = mx::reshape(lengths->astype(mx::int32), {-1, 1, 1, 1});  // [B, 1, 1, 1]
    mask = mx::logicalAnd(mask, mx::less(r, l));                       // [B, 1, n, total]
  }
  return mask;
}

AttentionMask makeAttentionMask(int n, const KVCache* cache, std::optional<int> windowSize, bool returnArray) {
  if (cache) return cache->makeMask(n, windowSize, returnArray);
  if (n == 1) return AttentionMask::noMask();
  // Without a cache the farthest key lies n - 1 positions back, so a window of n or more hides
  // nothing and the causal mode is enough.
  if (returnArray || (windowSize && *windowSize < n)) {
    return AttentionMask::array(
        createCausalMask(n, 0, windowSize ? std::optional<std::int64_t>(*windowSize) : std::nullopt));
  }
  return AttentionMask::causal();
}

AttentionMask createAttentionMask(const mx::Array& h, const KVCache* cache, std::optional<int> windowSize,
                                  bool returnArray) {
  return makeAttentionMask(h.shape(1), cache, windowSize, returnArray);
}

std::optional<mx::Array> createAttentionMask(const mx::Array& h, const KVCacheList* cache) {
  const int n = h.shape(1);
  if (n < 2) return std::nullopt;
  const std::int64_t offset = cache && !cache->empty() ? cache->front()->offset() : 0;
  return createCausalMask(n, offset);
}

AttentionMask createAttentionMask(const mx::Array& h, const KVCacheList* cache, bool returnArray) {
  const int n = h.shape(1);
  if (n < 2) return AttentionMask::noMask();
  std::int64_t offset = 0;
  if (cache && !cache->empty()) {
    const auto& first = cache->front();
    offset = first->offset();
    if (auto m = first->maxSize()) {
      // The offset is clamped to capacity minus one, which bounds the mask's width. With capacity
      // 8, offset 20 and n = 4, o is 7 and 8 < 11, so a [4, 11] windowed array is built; at offset
      // 2, 8 < 6 fails and causal is enough.
      const std::int64_t o = std::min(offset, *m - 1);
      if (returnArray || *m < n + o) return AttentionMask::array(createCausalMask(n, o, *m));
      return AttentionMask::causal();
    }
  }
  if (returnArray) return AttentionMask::array(createCausalMask(n, offset));
  return AttentionMask::causal();
}

}  // namespace lm
