#pragma once
// A growing cache that, on request, drops positions from its front so that at most
// `chunkSize` stay in its buffers; `startPosition` counts the dropped ones, so `offset` keeps
// counting absolute positions. The used part of the buffers is their first
// offset - startPosition positions.

#include <cstdint>
#include <optional>
#include <string>

#include "lm/common/KVCache.h"

namespace lm {

class ChunkedKVCache : public KVCacheSimple {
 public:
  explicit ChunkedKVCache(std::optional<std::int64_t> chunkSize) : chunkSize(chunkSize) {}

  std::pair<mx::Array, mx::Array> update(const mx::Array& keys, const mx::Array& values) override;
  // The used part of the buffers (a whole buffer that is exactly full).
  std::vector<mx::Array> state() const override;
  // [keys, values] become the buffers, whose extent is the used length: offset becomes
  // startPosition + that extent.
  void setState(const std::vector<mx::Array>& state) override;
  // chunkSize ("None" when absent) and startPosition.
  std::vector<std::string> metaState() const override;
  // Exactly two strings, else "ChunkedKVCache metaState must have exactly 2 values".
  void setMetaState(const std::vector<std::string>& metaState) override;
  std::int64_t trim(std::int64_t n) override;
  std::shared_ptr<KVCache> copy() const override;

  // Once chunkSize or more positions are in use, drops the oldest so that chunkSize remain.
  void maybeTrimFront();

  std::optional<std::int64_t> chunkSize;
  std::int64_t startPosition = 0;

 protected:
  const char* typeName() const override { return "ChunkedKVCache"; }
};

}  // namespace lm
