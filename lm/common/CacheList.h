#pragma once
// One layer's several caches (for instance a state-space cache beside a key-value cache) as
// one cache object; the layer reaches each child by position, the generic code (evaluation,
// saving, copying, trimming) through the KVCache interface of the list.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lm/common/KVCache.h"

namespace lm {

class CacheList : public BaseKVCache {
 public:
  explicit CacheList(KVCacheList caches) : caches_(std::move(caches)) {}
  template <class... C>
  explicit CacheList(std::shared_ptr<C>... caches) : caches_{std::move(caches)...} {}

  // The child at `index` (the same object); out of range throws KVCacheError.
  const std::shared_ptr<KVCache>& operator[](int index) const;
  const KVCacheList& children() const { return caches_; }

  std::vector<mx::Array> innerState() const override;
  // Fatal: children are updated through the index access.
  std::pair<mx::Array, mx::Array> update(const mx::Array& keys, const mx::Array& values) override;
  std::vector<mx::Array> state() const override;
  // Cuts the arrays by the children's current state sizes and hands them back in order;
  // fewer arrays than the children hold throws KVCacheError.
  void setState(const std::vector<mx::Array>& state) override;
  // Child count, then per child: class name, state count, meta-state count, meta state.
  std::vector<std::string> metaState() const override;
  void setMetaState(const std::vector<std::string>&) override {}
  bool isTrimmable() const override;
  std::int64_t trim(std::int64_t n) override;
  std::shared_ptr<KVCache> copy() const override;

  // Rebuilds a list from a saved state and meta state; failures are KVCacheError. `depth`
  // counts nested lists: more than 32 levels are refused.
  static std::shared_ptr<CacheList> fromState(const std::vector<mx::Array>& state,
                                              const std::vector<std::string>& metaState, int depth = 0);

 private:
  KVCacheList caches_;
};

}  // namespace lm
