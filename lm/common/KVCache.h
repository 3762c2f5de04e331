#pragma once
// Per-layer key-value caches and the attention mask mode they decide.
//
//   auto cache = std::make_shared<KVCacheSimple>();
//   auto [k, v] = cache->update(keys, values);   // [B, H, S, D] in, all cached positions out
//   auto mask = cache->makeMask(n, std::nullopt, false);
//
// Arrays are [batch, kv heads, positions, head dim]; axis 2 is the sequence axis along which
// every cache cuts, writes and concatenates. Caches are shared by reference and take no
// locks: one forward call at a time uses a model's caches.
//
// Programming errors (an operation the cache does not support) end the process with a fixed
// message. A state or meta state of the wrong form throws KVCacheError with the fixed
// message instead, so that a damaged prompt-cache file is refused without ending the process.

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/mlx/Array.h"

namespace lm {

class KVCacheError : public std::runtime_error {
 public:
  explicit KVCacheError(const std::string& message) : std::runtime_error(message), message(message) {}
  std::string message;

  static KVCacheError speculativeDecodingRequiresTrimmableCaches();  // "Speculative decoding ..."
};

// How attention masks the scores of n new queries against k cached keys.
struct AttentionMask {
  enum class Kind { none, causal, array, arrays };
  Kind kind = Kind::none;
  std::vector<mx::Array> masks;  // one for `array`; any number for `arrays` (the first is used)

  static AttentionMask noMask() { return {}; }
  static AttentionMask causal() { return {Kind::causal, {}}; }
  static AttentionMask array(mx::Array mask) { return {Kind::array, {std::move(mask)}}; }
  static AttentionMask arrays(std::vector<mx::Array> masks) { return {Kind::arrays, std::move(masks)}; }

  // The explicit mask in effect (the first of a list), if any.
  std::optional<mx::Array> explicitMask() const;
};

class KVCache {
 public:
  virtual ~KVCache() = default;

  // The arrays the cache holds, evaluated together with the model output.
  virtual std::vector<mx::Array> innerState() const = 0;
  // Positions processed so far; the position of the next token.
  virtual std::int64_t offset() const = 0;
  virtual void setOffset(std::int64_t offset) = 0;
  // Capacity of a bounded cache.
  virtual std::optional<std::int64_t> maxSize() const = 0;
  // Stores the new keys and values and returns the keys and values to attend over.
  virtual std::pair<mx::Array, mx::Array> update(const mx::Array& keys, const mx::Array& values) = 0;
  // The arrays and settings that persist the cache.
  virtual std::vector<mx::Array> state() const = 0;
  virtual void setState(const std::vector<mx::Array>& state) = 0;
  virtual std::vector<std::string> metaState() const = 0;
  virtual void setMetaState(const std::vector<std::string>& metaState) = 0;
  virtual bool isTrimmable() const = 0;
  // Removes up to n positions from the end; returns how many were removed.
  virtual std::int64_t trim(std::int64_t n) = 0;
  virtual AttentionMask makeMask(int n, std::optional<int> windowSize, bool returnArray) const = 0;
  // A cache with the same content that changes independently afterwards.
  virtual std::shared_ptr<KVCache> copy() const = 0;
};

using KVCacheList = std::vector<std::shared_ptr<KVCache>>;

// The defaults every cache inherits.
class BaseKVCache : public KVCache {
 public:
  std::vector<mx::Array> innerState() const override { return {}; }
  std::int64_t offset() const override { return offset_; }
  void setOffset(std::int64_t offset) override { offset_ = offset; }
  std::optional<std::int64_t> maxSize() const override { return std::nullopt; }
  // Fatal: "update(keys:values:) must be implemented by subclass".
  std::pair<mx::Array, mx::Array> update(const mx::Array& keys, const mx::Array& values) override;
  std::vector<mx::Array> state() const override { return {}; }
  // Only an empty list; else "This cache has no state but a state was set."
  void setState(const std::vector<mx::Array>& state) override;
  std::vector<std::string> metaState() const override { return {""}; }
  // Only [""]; else "This cache has no meta_state but a meta_state was set."
  void setMetaState(const std::vector<std::string>& metaState) override;
  bool isTrimmable() const override { return false; }
  std::int64_t trim(std::int64_t) override { return 0; }
  // n == 1: none; returnArray or a window below n: createCausalMask(n, offset, window);
  // otherwise causal.
  AttentionMask makeMask(int n, std::optional<int> windowSize, bool returnArray) const override;
  // Fatal: "copy() must be implemented by subclass".
  std::shared_ptr<KVCache> copy() const override;

 protected:
  std::int64_t offset_ = 0;
};

class QuantizedKVCache;

// The growing cache: buffers grow by whole steps of `step` positions.
class KVCacheSimple : public BaseKVCache {
 public:
  KVCacheSimple() = default;

  std::vector<mx::Array> innerState() const override;
  std::pair<mx::Array, mx::Array> update(const mx::Array& keys, const mx::Array& values) override;
  // Empty without buffers; the buffers cut to `offset` (whole when exactly full).
  std::vector<mx::Array> state() const override;
  // Exactly [keys, values] (an empty list leaves an empty cache); offset becomes the keys'
  // sequence extent. Else "KVCacheSimple state must have exactly 2 arrays (keys, values)".
  void setState(const std::vector<mx::Array>& state) override;
  bool isTrimmable() const override { return true; }
  std::int64_t trim(std::int64_t n) override;
  std::shared_ptr<KVCache> copy() const override;

  // A quantized copy (affine mode); this cache is unchanged.
  std::shared_ptr<QuantizedKVCache> toQuantized(int groupSize, int bits) const;
  // "<type> <address>, offset: 7, step: 256, keys: [1, 2, 256, 4], values: -"
  virtual std::string debugDescription() const;

  const std::optional<mx::Array>& keys() const { return keys_; }
  const std::optional<mx::Array>& values() const { return values_; }
  std::int64_t step = 256;

 protected:
  virtual const char* typeName() const { return "KVCacheSimple"; }
  // Grows and writes like update(), for buffers whose used part starts at `used`.
  std::pair<mx::Array, mx::Array> appendAt(std::int64_t used, const mx::Array& keys, const mx::Array& values);
  void copyInto(KVCacheSimple& target) const;

  std::optional<mx::Array> keys_;
  std::optional<mx::Array> values_;
};

// Helpers shared by the cache files.
namespace detail {
// `a` cut to [start, stop) along `axis`.
mx::Array sliceAxis(const mx::Array& a, int axis, std::int64_t start, std::int64_t stop);
// `a` with positions [start, start + update extent) along `axis` replaced by `update`.
mx::Array writeAxis(const mx::Array& a, const mx::Array& update, int axis, std::int64_t start);
// A new handle over the same contents.
mx::Array freshHandle(const mx::Array& a);
// An optional sign followed by digits only, within the signed 64-bit range.
std::optional<std::int64_t> parseDecimalInteger(const std::string& text);
// Refuses arrays that are not [B, H, S, D] with matching B, H and S.
void checkKeyValuePair(const mx::Array& keys, const mx::Array& values, const std::string& owner);
}  // namespace detail

}  // namespace lm
