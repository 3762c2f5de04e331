#pragma once
// The bounded cache: at most `maxSize` positions, the first `keep` of the sequence kept for
// good, the others overwritten oldest-first in a ring once the buffer is full.
//
// Buffer layout: positions [0, keep) hold the first tokens; once full, single tokens go to
// `idx` (back to `keep` when it reaches maxSize), so storage order differs from temporal
// order after the first wrap; temporalOrder() restores it. A multi-position update reorders
// the buffers and may leave them up to S - 1 positions longer than maxSize until the next
// single-token update trims them back.

#include <cstdint>
#include <optional>
#include <string>

#include "lm/common/KVCache.h"

namespace lm {

class RotatingKVCache : public BaseKVCache {
 public:
  // maxSize must leave room beside the kept positions (maxSize > keep >= 0) and step must be
  // at least 1; otherwise KVCacheError.
  RotatingKVCache(std::int64_t maxSize, std::int64_t keep = 0, std::int64_t step = 256);

  std::optional<std::int64_t> maxSize() const override { return maxCacheSize_; }
  std::vector<mx::Array> innerState() const override;
  std::pair<mx::Array, mx::Array> update(const mx::Array& keys, const mx::Array& values) override;
  std::vector<mx::Array> state() const override;
  // [keys, values] become the buffers (offset and idx come with the meta state); an empty
  // list leaves no buffers. Else "RotatingKVCache state must have exactly 2 arrays".
  void setState(const std::vector<mx::Array>& state) override;
  // keep, maxSize, step, offset, idx as decimal strings.
  std::vector<std::string> metaState() const override;
  void setMetaState(const std::vector<std::string>& metaState) override;
  bool isTrimmable() const override { return offset_ < maxCacheSize_; }
  std::int64_t trim(std::int64_t n) override;
  AttentionMask makeMask(int n, std::optional<int> windowSize, bool returnArray) const override;
  std::shared_ptr<KVCache> copy() const override;

  // "RotatingKVCache offset: 0, maxSize: 8, keep: 2, idx: 0"
  std::string debugDescription() const;
  // Fatal: rotating caches are not quantized.
  [[noreturn]] void toQuantized(int groupSize, int bits) const;

  // One buffer in temporal order.
  mx::Array temporalOrder(const mx::Array& v) const;
  // Drops positions [keep, keep + trimSize) of v and appends `append` when given.
  mx::Array trim(std::int64_t trimSize, const mx::Array& v, const std::optional<mx::Array>& append) const;

  std::int64_t keep() const { return keep_; }
  std::int64_t step() const { return step_; }
  std::int64_t idx() const { return idx_; }
  const std::optional<mx::Array>& keys() const { return keys_; }
  const std::optional<mx::Array>& values() const { return values_; }

 private:
  std::pair<mx::Array, mx::Array> updateConcat(const mx::Array& keys, const mx::Array& values);
  std::pair<mx::Array, mx::Array> updateInPlace(const mx::Array& keys, const mx::Array& values);

  std::int64_t keep_;
  std::optional<mx::Array> keys_;
  std::optional<mx::Array> values_;
  std::int64_t maxCacheSize_;
  std::int64_t step_;
  std::int64_t idx_ = 0;
};

}  // namespace lm
