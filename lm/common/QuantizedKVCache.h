#pragma once
// A key-value cache held quantized (packed low-bit integers with per-group scales and, in the
// affine mode, biases), handed to attention still quantized. Quantization groups run along
// the head dimension; the sequence axis is axis 2 of all three arrays.
//
//   maybeQuantizeKVCache(caches, kvBits, kvGroupSize, quantizedKVStart);  // after a forward call

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lm/common/BaseConfiguration.h"
#include "lm/common/KVCache.h"

namespace lm {

// Packed weights [B, H, S, packed D], scales and optional biases [B, H, S, D / groupSize].
struct QuantizedTriple {
  mx::Array weights;
  mx::Array scales;
  std::optional<mx::Array> biases;
};

QuantizedTriple quantizeTriple(const mx::Array& x, int groupSize, int bits, QuantizationMode mode);
mx::Array dequantizeTriple(const QuantizedTriple& q, int groupSize, int bits, QuantizationMode mode);
// [keyWeights, keyScales, (keyBiases), valueWeights, valueScales, (valueBiases)]
std::vector<mx::Array> flattenTriples(const QuantizedTriple& keys, const QuantizedTriple& values);

class QuantizedKVCacheProtocol {
 public:
  virtual ~QuantizedKVCacheProtocol() = default;
  virtual int groupSize() const = 0;
  virtual int bits() const = 0;
  virtual QuantizationMode mode() const = 0;
  // Stores the new keys and values; returns the quantized keys and values of all positions.
  virtual std::pair<QuantizedTriple, QuantizedTriple> updateQuantized(const mx::Array& keys,
                                                                      const mx::Array& values) = 0;
  virtual std::optional<std::pair<QuantizedTriple, QuantizedTriple>> getQuantizedState() const = 0;
};

class QuantizedKVCache : public BaseKVCache, public QuantizedKVCacheProtocol {
 public:
  QuantizedKVCache(int groupSize = 64, int bits = 8, QuantizationMode mode = QuantizationMode::affine);

  int groupSize() const override { return groupSize_; }
  int bits() const override { return bits_; }
  QuantizationMode mode() const override { return mode_; }

  std::vector<mx::Array> innerState() const override;
  // Fatal: attention reaches this cache through updateQuantized only.
  std::pair<mx::Array, mx::Array> update(const mx::Array& keys, const mx::Array& values) override;
  std::pair<QuantizedTriple, QuantizedTriple> updateQuantized(const mx::Array& keys, const mx::Array& values) override;
  std::optional<std::pair<QuantizedTriple, QuantizedTriple>> getQuantizedState() const override;
  std::vector<mx::Array> state() const override;
  // 6 arrays (with biases) or 4 (without); an empty list leaves no content. Offset unchanged.
  void setState(const std::vector<mx::Array>& state) override;
  // step, offset, groupSize, bits.
  std::vector<std::string> metaState() const override;
  // Four strings; the offset is the second (0 when it is not a number).
  void setMetaState(const std::vector<std::string>& metaState) override;
  bool isTrimmable() const override { return true; }
  std::int64_t trim(std::int64_t n) override;
  std::shared_ptr<KVCache> copy() const override;

  // A simple cache with the dequantized content; this cache is unchanged.
  std::shared_ptr<KVCacheSimple> toUnquantized() const;

  static constexpr std::int64_t step = 256;

 private:
  std::optional<QuantizedTriple> keys_;
  std::optional<QuantizedTriple> values_;
  int groupSize_;
  int bits_;
  QuantizationMode mode_;
};

// Replaces every simple (and chunked) cache of the list by its quantized form once the first
// cache has passed `quantizedKVStart` positions; nothing happens without kvBits, for an empty
// list, or when the first cache is already quantized.
void maybeQuantizeKVCache(KVCacheList& cache, std::optional<int> kvBits, int kvGroupSize, int quantizedKVStart);

}  // namespace lm
