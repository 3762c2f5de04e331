#pragma once
// Rotary position embeddings: the plain rope layer, the identity layer for layers without a
// position embedding (NoPE), the four variants whose frequency tables
// are not the plain geometric series, the factory that picks one from a "rope_scaling"
// block, and the entry point that applies a layer at a cache's position.
//
//   auto rope = initializeRope(headDim, ropeTheta, false, config.ropeScaling, maxPositions);
//   q = applyRotaryPosition(*rope, q, cache);   // before the cache is updated with new keys
//
// Input [batch, heads, sequence, features]; the first `dims` features rotate, the rest pass
// through. Frequency tables are computed once at construction; layers are immutable.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "lm/common/KVCache.h"
#include "lm/common/LenientValues.h"

namespace lm {

using RopeScalingConfig = std::map<std::string, StringOrNumber>;

// A configuration the rope layers refuse; the model's load fails with this message.
class RopeConfigurationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  static RopeConfigurationError unsupportedType(const std::string& type);  // "Unsupported RoPE type: <type>"
  static RopeConfigurationError longropeRequires(const std::string& key);  // "longrope requires <key>"
  static RopeConfigurationError llama3RequiresScalingConfig();             // "Llama3RoPE requires scaling_config"
  static RopeConfigurationError oddDimensions(const std::string& layer, int dims);
  static RopeConfigurationError mropeSection();
  static RopeConfigurationError longFactorSize(std::size_t got, int expected);
};

class RopeLayer {
 public:
  virtual ~RopeLayer() = default;
  // All sequences of the batch start at `offset`.
  virtual mx::Array operator()(const mx::Array& x, int offset) const = 0;
  // One start position per sequence ([B]).
  virtual mx::Array operator()(const mx::Array& x, const mx::Array& offset) const = 0;
};

// The plain rope layer: angle of pair i at position p is p * scale * base^(-2i/dims).
class RoPE : public RopeLayer {
 public:
  RoPE(int dims, bool traditional = false, float base = 10000.0f, float scale = 1.0f)
      : dims(dims), traditional(traditional), base(base), scale(scale) {}
  mx::Array operator()(const mx::Array& x, int offset) const override;
  mx::Array operator()(const mx::Array& x, const mx::Array& offset) const override;
  int dims;
  bool traditional;
  float base;
  float scale;
};

// No position embedding: both entry points return the input unchanged. It holds nothing, so
// one instance serves every layer that uses it.
class NoPE : public RopeLayer {
 public:
  mx::Array operator()(const mx::Array& x, int) const override { return x; }
  mx::Array operator()(const mx::Array& x, const mx::Array&) const override { return x; }
};

class Llama3RoPE : public RopeLayer {
 public:
  // The configuration is required ("Llama3RoPE requires scaling_config").
  Llama3RoPE(int dims, int maxPositionEmbeddings, bool traditional, float base,
             const std::optional<RopeScalingConfig>& scalingConfig);
  mx::Array operator()(const mx::Array& x, int offset) const override;
  mx::Array operator()(const mx::Array& x, const mx::Array& offset) const override;
  int dims;
  int maxPositionEmbeddings;
  bool traditional;
  std::vector<float> freqs;
};

class ProportionalRoPE : public RopeLayer {
 public:
  ProportionalRoPE(int dims, bool traditional, float base, const std::optional<RopeScalingConfig>& scalingConfig);
  mx::Array operator()(const mx::Array& x, int offset) const override;
  mx::Array operator()(const mx::Array& x, const mx::Array& offset) const override;
  int dims;
  bool traditional;
  int rotatedDims;
  std::vector<float> freqs;  // empty when rotatedDims <= 0

 private:
  template <class Offset>
  mx::Array apply(const mx::Array& x, const Offset& offset) const;
};

class YarnRoPE : public RopeLayer {
 public:
  YarnRoPE(int dimensions, bool traditional = false, int maxPositionEmbeddings = 2048, float base = 10000.0f,
           float scalingFactor = 1.0f, int originalMaxPositionEmbeddings = 4096, float betaFast = 32.0f,
           float betaSlow = 1.0f, float mscale = 1.0f, float mscaleAllDim = 0.0f);
  mx::Array operator()(const mx::Array& x, int offset) const override;
  mx::Array operator()(const mx::Array& x, const mx::Array& offset) const override;
  int dimensions;
  bool traditional;
  float mscale;
  std::vector<float> freqs;
};

// longFactor holds one factor per rotated pair (dimensions / 2), or one for all of them.
class SuScaledRoPE : public RopeLayer {
 public:
  SuScaledRoPE(int dimensions, float base, int maxPositionEmbeddings, int originalMaxPositionEmbeddings,
               const std::vector<float>& shortFactor, const std::vector<float>& longFactor,
               std::optional<float> shortMScale = std::nullopt, std::optional<float> longMScale = std::nullopt);
  mx::Array operator()(const mx::Array& x, int offset) const override;
  mx::Array operator()(const mx::Array& x, const mx::Array& offset) const override;
  int dimensions;
  int originalMaxPositionEmbeddings;
  float scale;
  std::vector<float> freqs;
};

// Dynamic NTK scaling: the plain rotation (dims, traditional, scale) whose base grows once a
// call reaches past the trained context. With n = offset + the call's length (the largest
// offset of an offset array), the base is base · (scale·n / maxPositionEmbeddings −
// (scale − 1))^(dims / (dims − 2)) when n > maxPositionEmbeddings, else base, in float32; it
// is recomputed on every call and nothing is kept. dims of 2 or less (no finite exponent)
// throws RopeConfigurationError.
class DynamicNTKScalingRoPE : public RopeLayer {
 public:
  DynamicNTKScalingRoPE(int dims, int maxPositionEmbeddings, bool traditional, float base, float scale);
  mx::Array operator()(const mx::Array& x, int offset) const override;
  mx::Array operator()(const mx::Array& x, const mx::Array& offset) const override;
  // The base of a call whose last position is n − 1.
  float baseFor(std::int64_t n) const;
  int dims;
  int maxPositionEmbeddings;
  bool traditional;
  float base;
  float scale;
};

// A rotation over an explicit table of negated periods: entry i is −theta^(2i/dims) (the
// exponent's step ln(theta) / (dims/2) taken in double precision, the rest in float32), so
// pair i at position p turns by −p·theta^(−2i/dims), the opposite of the plain rope.
// Non-interleaved, scale 1. Odd dims throw RopeConfigurationError.
class NegatedTableRoPE : public RopeLayer {
 public:
  NegatedTableRoPE(int dims, float theta);
  mx::Array operator()(const mx::Array& x, int offset) const override;
  mx::Array operator()(const mx::Array& x, const mx::Array& offset) const override;
  int dims;
  std::vector<float> freqs;
};

// A cache that knows the position of each sequence of its batch.
class BatchPositionedKVCache {
 public:
  virtual ~BatchPositionedKVCache() = default;
  virtual mx::Array batchOffsets() const = 0;  // [B] integer positions
};

// Rotates x at the cache's position (0 without a cache; per-sequence with a batch-positioned
// cache).
mx::Array applyRotaryPosition(const RopeLayer& rope, const mx::Array& x, const KVCache* cache);

// The rope layer that the "rope_scaling" block names ("type", else "rope_type"; "default"
// when absent). Throws RopeConfigurationError for a configuration it refuses.
std::shared_ptr<RopeLayer> initializeRope(int dims, float base, bool traditional,
                                          const std::optional<RopeScalingConfig>& scalingConfig,
                                          std::optional<int> maxPositionEmbeddings);

// "yarn", "deepseek_yarn", "telechat3-yarn".
const std::vector<std::string>& yarnTypes();

}  // namespace lm
