#pragma once
// The Gemma 3n text model ("gemma3n"). It carries "altup_num_inputs" parallel copies of the
// hidden state (AltUp streams) through its layers: each layer predicts every stream from all
// of them, runs attention, a low-rank residual (Laurel) and the feed-forward on the active
// stream only, corrects every stream with what that step changed and adds a gated per-layer
// input to the others. Attention normalises queries, keys and values per head with a scale of
// 1; the last "num_kv_shared_layers" layers read the cache of the last earlier layer of their
// kind. The feed-forward may keep only the top share of its gate units (activation
// sparsity). Norms apply their weight directly; logits are soft-capped and use the embedding.
// Prompts are not prefilled.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lm/common/JSONDecoder.h"
#include "lm/models/DecoderKit.h"

namespace lm {

// One integer for every layer, or one integer per layer.
struct IntOrArray {
  std::vector<std::int64_t> values;

  // A list of integers, else one integer; else a typeMismatch DecodingError for "IntOrArray"
  // described "Expected Int or [Int]".
  static IntOrArray decode(const JsonReader& reader);
  // One element as a single integer, any other length as a list.
  nlohmann::json encode() const;
  // The single value for every index, else element i (the caller checks the length).
  std::int64_t operator[](std::size_t i) const { return values.size() == 1 ? values[0] : values.at(i); }
  bool operator==(const IntOrArray&) const = default;
};

struct Gemma3nTextConfiguration {
  std::string modelType;                       // "model_type"
  std::int64_t hiddenSize = 0;                 // "hidden_size"
  std::int64_t numHiddenLayers = 0;            // "num_hidden_layers"
  IntOrArray intermediateSize;                 // "intermediate_size"
  std::int64_t numAttentionHeads = 0;          // "num_attention_heads"
  std::int64_t headDim = 0;                    // "head_dim"
  float rmsNormEps = 0;                        // "rms_norm_eps"
  std::int64_t vocabSize = 0;                  // "vocab_size"
  std::int64_t numKeyValueHeads = 0;           // "num_key_value_heads"
  std::int64_t numKvSharedLayers = 0;          // "num_kv_shared_layers"
  std::optional<float> queryPreAttnScalar;     // "query_pre_attn_scalar"; kept, unused
  std::int64_t vocabSizePerLayerInput = 0;     // "vocab_size_per_layer_input"
  std::int64_t slidingWindow = 0;              // "sliding_window"; below 1 means 4096
  std::int64_t maxPositionEmbeddings = 0;      // "max_position_embeddings"; kept, unused
  float ropeLocalBaseFreq = 0;                 // "rope_local_base_freq"
  float ropeTheta = 0;                         // "rope_theta"
  float finalLogitSoftcapping = 0;             // "final_logit_softcapping"
  std::optional<std::vector<std::string>> layerTypes;  // "layer_types": key required, may be null
  std::optional<std::vector<float>> activationSparsityPattern;  // "activation_sparsity_pattern"
  std::int64_t hiddenSizePerLayerInput = 0;    // "hidden_size_per_layer_input"
  std::int64_t altupNumInputs = 0;             // "altup_num_inputs"
  std::optional<float> altupCoefClip;          // "altup_coef_clip"
  bool altupCorrectScale = false;              // "altup_correct_scale"
  std::int64_t altupActiveIdx = 0;             // "altup_active_idx"
  std::int64_t laurelRank = 0;                 // "laurel_rank"
  std::optional<std::map<std::string, std::string>> ropeScaling;  // "rope_scaling"; kept, unused
  std::optional<std::int64_t> slidingWindowPattern;  // "sliding_window_pattern"; kept, unused

  // Every field from "text_config" when the file has one, else from the top level.
  static Gemma3nTextConfiguration decode(const JsonReader& reader);
  // One flat object; the optional fields only when present.
  nlohmann::json encode() const;
  bool operator==(const Gemma3nTextConfiguration&) const = default;

  // "layer_types", or N copies of "global_attention" when it is null.
  std::vector<std::string> resolvedLayerTypes() const;
  // "sliding_window", or 4096 when it is below 1.
  int effectiveSlidingWindow() const { return slidingWindow < 1 ? 4096 : static_cast<int>(slidingWindow); }
};

class Gemma3nLanguageModel;

class Gemma3nTextModel : public LLMModel {
 public:
  // Throws ModelArchitectureError for layer types without both kinds ("Layer type
  // 'sliding_attention' not found in layer_types" first, then 'full_attention'), with an
  // entry other than the two ("Unknown layer type: <type>", with " for layer <i>" among the
  // layers that keep caches), a kind whose first layer is a shared one, and for lists shorter
  // than the layers, head counts, stream indices and sizes the layers cannot be built from.
  explicit Gemma3nTextModel(const Gemma3nTextConfiguration& configuration);
  // tokens [B, L] -> soft-capped logits [B, L, vocab].
  mx::Array operator()(const mx::Array& tokens, KVCacheList* cache) override;
  // The same with optional embeddings [B, L, D] and a mask given to every layer.
  mx::Array operator()(const mx::Array& tokens, const std::optional<mx::Array>& inputsEmbeds,
                       const std::optional<AttentionMask>& mask, KVCacheList* cache);
  // One cache per non-shared layer: simple for full layers, rotating of the window for sliding
  // ones. The parameters are not consulted.
  KVCacheList newCache(const std::optional<GenerateParameters>& parameters) override;
  using LLMModel::sanitize;
  // "model.language_model." becomes "language_model."; the embedding and the head are trimmed
  // to the vocabulary (quantization scales and biases included).
  WeightMap sanitize(WeightMap weights) override;
  // No prefill (Gemma::prepareWithoutPrefill).
  PrepareResult prepare(const LMInput& input, KVCacheList& cache, std::optional<int> windowSize) override;
  std::vector<mx::nn::Module*> loraLayers() override;
  // For each layer, the index of the cache it uses.
  const std::vector<int>& layerIdxToCacheIdx() const;

  Gemma3nTextConfiguration configuration;
  std::string modelType;
  std::int64_t textVocabSize;
  std::vector<int> kvHeads;
  std::shared_ptr<Gemma3nLanguageModel> languageModel;
};

}  // namespace lm
