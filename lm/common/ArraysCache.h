#pragma once
// Caches of state-space, short-convolution and gated-delta layers: a fixed list of slots,
// each holding one array or nothing, plus optional left padding of the batch rows.
// `MambaCache` is the two-slot form. The layers read and write the slots by index.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lm/common/KVCache.h"

namespace lm {

class ArraysCache : public BaseKVCache {
 public:
  explicit ArraysCache(int size, const std::optional<std::vector<int>>& leftPadding = std::nullopt);

  // The slot's content; an index outside the slots throws KVCacheError.
  const std::optional<mx::Array>& operator[](int index) const;
  void setSlot(int index, std::optional<mx::Array> value);

  std::vector<mx::Array> innerState() const override;
  std::vector<mx::Array> state() const override { return innerState(); }
  // The slot list becomes exactly these arrays, all filled.
  void setState(const std::vector<mx::Array>& state) override;
  // Slot count, filled indices joined by ",", and (with left padding) its values.
  std::vector<std::string> metaState() const override;
  void setMetaState(const std::vector<std::string>&) override {}
  std::shared_ptr<KVCache> copy() const override;

  // Keeps the batch rows at `batchIndices` in every filled slot; clears the left padding.
  void filter(const mx::Array& batchIndices);
  // Joins the batch rows of two caches slot by slot; clears the left padding.
  void extend(const ArraysCache& other);
  // [B, N] true where position t >= the row's left padding; none once slot 0 holds state or
  // without left padding.
  std::optional<mx::Array> makeMask(int n) const;
  using BaseKVCache::makeMask;
  // Rebuilds the slots and left padding from a saved state and meta state. Slot counts and
  // indices from a file are checked: a negative count, or one beyond `maxSlots`, throws
  // KVCacheError.
  void restoreFromMetaState(const std::vector<mx::Array>& state, const std::vector<std::string>& savedMetaState,
                            std::int64_t maxSlots = 4096);

  int slotCount() const { return static_cast<int>(cache_.size()); }
  std::vector<int> presentSlotIndices() const;
  std::optional<std::vector<int>> leftPaddingValues() const;

  std::optional<mx::Array> leftPadding;

 protected:
  void copyInto(ArraysCache& target) const;
  std::vector<std::optional<mx::Array>> cache_;
};

class MambaCache : public ArraysCache {
 public:
  explicit MambaCache(const std::optional<std::vector<int>>& leftPadding = std::nullopt)
      : ArraysCache(2, leftPadding) {}
  std::shared_ptr<KVCache> copy() const override;
};

// The padding mask of a state-space layer: none without a cache, else cache->makeMask(h.shape(1)).
std::optional<mx::Array> createSSMMask(const mx::Array& h, const ArraysCache* cache);

}  // namespace lm
