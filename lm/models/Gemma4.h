#pragma once
// The fourth Gemma generation's text model ("gemma4_text") and its multimodal wrapper
// ("gemma4", text weights only). Layer kinds come from "layer_types": full layers have their
// own head size and key-value head count, a proportional (partial) rotation and optionally
// one projection for keys and values; queries, keys and values are RMS-normalised per head
// (values without a scale) and the attention scale is 1. The last "num_kv_shared_layers"
// layers attend over the keys and values of the last earlier layer of their kind and may have
// a feed-forward block twice as wide. Every layer may add a gated per-layer input and ends
// with a learned scalar. Norms apply their weight directly. Logits are soft-capped.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lm/common/JSONDecoder.h"
#include "lm/models/DecoderKit.h"

namespace lm {

struct Gemma4TextConfiguration {
  std::string modelType = "gemma4_text";          // "model_type"
  std::int64_t hiddenSize = 1536;                 // "hidden_size"
  std::int64_t numHiddenLayers = 35;              // "num_hidden_layers"
  std::int64_t intermediateSize = 6144;           // "intermediate_size"
  std::int64_t numAttentionHeads = 8;             // "num_attention_heads"
  std::int64_t headDim = 256;                     // "head_dim"
  std::int64_t globalHeadDim = 512;               // "global_head_dim"
  float globalPartialRotaryFactor = 0.25f;        // "global_partial_rotary_factor"; kept, unused
  float rmsNormEps = 1e-6f;                       // "rms_norm_eps"
  std::int64_t vocabSize = 262144;                // "vocab_size"
  std::int64_t vocabSizePerLayerInput = 262144;   // "vocab_size_per_layer_input"
  std::int64_t numKeyValueHeads = 1;              // "num_key_value_heads"
  std::optional<std::int64_t> numGlobalKeyValueHeads;  // "num_global_key_value_heads"
  std::int64_t numKvSharedLayers = 20;            // "num_kv_shared_layers"
  std::int64_t hiddenSizePerLayerInput = 256;     // "hidden_size_per_layer_input"
  std::int64_t slidingWindow = 512;               // "sliding_window"
  std::int64_t slidingWindowPattern = 5;          // "sliding_window_pattern"
  std::int64_t maxPositionEmbeddings = 131072;    // "max_position_embeddings"; kept, unused
  bool attentionKeqV = false;                     // "attention_k_eq_v"
  float finalLogitSoftcapping = 30.0f;            // "final_logit_softcapping"
  bool useDoubleWideMlp = true;                   // "use_double_wide_mlp"
  // "layer_types"; when absent, pattern - 1 "sliding_attention" then one "full_attention",
  // repeated and cut to the layer count (a pattern below 1 is a dataCorrupted DecodingError).
  std::vector<std::string> layerTypes;
  bool tieWordEmbeddings = true;                  // "tie_word_embeddings"
  std::optional<std::map<std::string, RopeScalingConfig>> ropeParameters;  // "rope_parameters"
  // Derived from "rope_parameters" while decoding.
  float slidingRopeTheta = 10000.0f;              // ["sliding_attention"]["rope_theta"]
  float fullRopeTheta = 1000000.0f;               // ["full_attention"]["rope_theta"]
  float fullPartialRotaryFactor = 1.0f;           // ["full_attention"]["partial_rotary_factor"]

  static Gemma4TextConfiguration decode(const JsonReader& reader);
  nlohmann::json encode() const;
};

struct Gemma4Configuration {
  std::string modelType = "gemma4";  // "model_type"
  Gemma4TextConfiguration textConfig;  // "text_config", else the top level itself
  std::int64_t vocabSize = 262144;   // "vocab_size"; replaces the nested one

  static Gemma4Configuration decode(const JsonReader& reader);
  nlohmann::json encode() const;
};

class Gemma4TextInner;

class Gemma4TextModel : public LLMModel, public KVCacheDimensionProvider {
 public:
  // Throws ModelArchitectureError for a "layer_types" shorter than the layer count, a
  // "num_kv_shared_layers" outside [0, layers], a shared layer whose type no earlier layer
  // has, a final soft cap that is not finite and above 0, head counts that are not positive or do not
  // divide the query heads, and sizes beyond the layers' limits.
  explicit Gemma4TextModel(const Gemma4TextConfiguration& configuration);
  // tokens [B, L] -> soft-capped logits [B, L, vocab]. A list shorter than the layers (as
  // newCache makes) leaves the rest without caches.
  mx::Array operator()(const mx::Array& tokens, KVCacheList* cache) override;
  // One cache per non-shared layer: simple for "full_attention", rotating of the window
  // otherwise. The parameters are not consulted.
  KVCacheList newCache(const std::optional<GenerateParameters>& parameters) override;
  using LLMModel::sanitize;
  // Drops rotary tables and activation-range entries.
  WeightMap sanitize(WeightMap weights) override;
  std::vector<int> kvHeads() const override;
  // The attention of every layer.
  std::vector<mx::nn::Module*> loraLayers() override;
  // For each layer, the layer whose keys and values it attends over.
  const std::vector<int>& previousKvs() const;
  // The rotary layer of a layer's attention.
  const RopeLayer& rope(std::size_t layer) const;

  Gemma4TextConfiguration configuration;
  std::shared_ptr<Gemma4TextInner> model;
  std::shared_ptr<mx::nn::Linear> lmHead;  // null when tied
};

class Gemma4Model : public LLMModel, public KVCacheDimensionProvider {
 public:
  explicit Gemma4Model(const Gemma4Configuration& configuration);
  mx::Array operator()(const mx::Array& tokens, KVCacheList* cache) override;
  KVCacheList newCache(const std::optional<GenerateParameters>& parameters) override;
  using LLMModel::sanitize;
  // Moves "model.language_model.*" onto "language_model.model.*", drops the vision and audio
  // towers, their embedders and the projector, then the text model's own sanitize.
  WeightMap sanitize(WeightMap weights) override;
  std::vector<int> kvHeads() const override { return languageModel->kvHeads(); }
  std::vector<mx::nn::Module*> loraLayers() override { return languageModel->loraLayers(); }

  Gemma4Configuration configuration;
  std::shared_ptr<Gemma4TextModel> languageModel;
};

}  // namespace lm
