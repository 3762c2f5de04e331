#pragma once
// The GPTOSS architecture ("gpt_oss"): sliding-window and full causal attention layers as
// "layer_types" lists them (sliding, full, ... without it), one learned sink logit per query
// head, a YaRN rope, and a feed-forward half of biased experts with a clamped SwiGLU whose
// combination weights are a softmax over the chosen router logits. The checkpoint stores each
// layer's gate and up projections fused (even rows gate, odd rows up), optionally packed as
// MXFP4 blocks with power-of-two scales.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lm/common/JSONDecoder.h"
#include "lm/common/RoPE.h"
#include "lm/common/SwitchLayers.h"
#include "lm/models/DecoderKit.h"

namespace lm {

struct GPTOSSConfiguration {
  std::string modelType;                // "model_type"
  std::int64_t hiddenLayers = 0;        // "num_hidden_layers"
  std::int64_t localExperts = 0;        // "num_local_experts"
  std::int64_t expertsPerToken = 0;     // "num_experts_per_tok"
  std::int64_t vocabularySize = 0;      // "vocab_size"
  float rmsNormEps = 0;                 // "rms_norm_eps"
  std::int64_t hiddenSize = 0;          // "hidden_size"
  std::int64_t intermediateSize = 0;    // "intermediate_size": one expert's width
  std::int64_t headDim = 0;             // "head_dim"
  std::int64_t attentionHeads = 0;      // "num_attention_heads"
  std::int64_t kvHeads = 0;             // "num_key_value_heads"
  std::int64_t slidingWindow = 0;       // "sliding_window"
  float ropeTheta = 150000.0f;          // "rope_theta"
  std::optional<RopeScalingConfig> ropeScaling;         // "rope_scaling"
  std::optional<std::vector<std::string>> layerTypes;   // "layer_types"

  static GPTOSSConfiguration decode(const JsonReader& reader);
  nlohmann::json encode() const;
  // "layer_types", or sliding and full in turn for each pair of layers. A list that does not
  // give every layer a kind (no list and an odd layer count, or a short list) throws
  // ModelArchitectureError.
  std::vector<std::string> resolvedLayerTypes() const;
};

// The YaRN rope of the family's attention from "head_dim", "rope_theta" and "rope_scaling".
struct GPTOSSYarnArguments {
  int dimensions = 0;
  int maxPositionEmbeddings = 2048;
  float base = 0;
  float scalingFactor = 1.0f;
  int originalMaxPositionEmbeddings = 4096;
  float betaFast = 32.0f;
  float betaSlow = 1.0f;
};
GPTOSSYarnArguments gptossYarnArguments(const GPTOSSConfiguration& configuration);

// clip(g, max limit) · sigmoid(alpha · clip(g, max limit)) · (clip(u, ±limit) + 1), u the
// linear input and g the gate input.
mx::Array swiglu(const mx::Array& linear, const mx::Array& gate, float alpha, float limit);
// swiglu with alpha 1.702 and limit 7.
mx::Array compiledSwiglu(const mx::Array& linear, const mx::Array& gate);

// (values, indices) of the k largest entries along the last axis, in argpartition's order.
std::pair<mx::Array, mx::Array> mlxTopK(const mx::Array& a, int k, int axis = -1);

// Experts of gate_proj, up_proj and down_proj banks (with biases) and the clamped SwiGLU.
class SwiGLUSwitchGLU : public mx::nn::Module {
 public:
  SwiGLUSwitchGLU(int inputDims, int hiddenDims, int numExperts, bool bias);
  // x [B, L, inputDims], indices [B, L, k] -> [B, L, k, inputDims]; from 64 (token, expert)
  // pairs on, tokens are grouped by expert first.
  mx::Array operator()(const mx::Array& x, const mx::Array& indices) const;
  std::string name() const override { return "SwiGLUSwitchGLU"; }
  std::shared_ptr<SwitchLinear> gateProj, upProj, downProj;
  int inputDims, hiddenDims, numExperts;
};

// router (linear with bias) -> top k logits -> softmax over them -> experts, summed.
class GPTOSSMLPBlock : public FeedForwardLayer {
 public:
  explicit GPTOSSMLPBlock(const GPTOSSConfiguration& configuration);
  mx::Array operator()(const mx::Array& x) const override;
  std::string name() const override { return "MLPBlock"; }
  std::shared_ptr<SwiGLUSwitchGLU> experts;
  std::shared_ptr<mx::nn::Linear> router;

 private:
  int topK_;
};

// MXFP4 blocks [prefix..., G, Bb] uint8 (two FP4 E2M1 codes a byte, the low nibble first) and
// their biased exponents [prefix..., G] uint8 -> bfloat16 [prefix..., G · Bb · 2], each group
// of 2 · Bb values times 2^(scale − 127). Shapes that disagree, or an output beyond the
// addressable size, throw ModelArchitectureError naming `name` before anything is allocated.
mx::Array convertMoePackedTensors(const mx::Array& blocks, const mx::Array& scales, const std::string& name = "blocks");

class GPTOSSModel : public DecoderModel {
 public:
  // Throws ModelArchitectureError for sizes no model can be built from and for layer kinds
  // that do not cover every layer.
  explicit GPTOSSModel(const GPTOSSConfiguration& configuration);
  using DecoderModel::sanitize;
  // Unpacks "*_blocks" / "*_scales" pairs (MXFP4) and splits the fused gate_up_proj rows and
  // biases into gate_proj (even) and up_proj (odd); a map holding any "gate_proj.weight" is
  // returned unchanged.
  WeightMap sanitize(WeightMap weights) override;

  GPTOSSConfiguration configuration;
};

}  // namespace lm
