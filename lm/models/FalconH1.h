#pragma once
// The FalconH1 architecture ("falcon_h1"): every decoder layer runs an attention and a Mamba-2
// mixer side by side on the same normalised input and adds both to the residual stream, then
// a gated MLP. Each layer's cache is a CacheList of a MambaCache (convolution tail, scan
// state) and a KVCacheSimple. The muP multipliers are folded into the weights when a
// checkpoint in its own layout (conv weights [C, 1, K]) is sanitised; the forward applies none.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lm/common/JSONDecoder.h"
#include "lm/models/DecoderKit.h"
#include "lm/models/HybridKit.h"

namespace lm {

struct FalconH1Configuration {
  bool attentionBias = false;                  // "attention_bias"
  float attentionDropout = 0.0f;               // "attention_dropout"
  float attentionInMultiplier = 1.0f;          // "attention_in_multiplier"
  float attentionOutMultiplier = 1.0f;         // "attention_out_multiplier"
  std::int64_t bosTokenId = 1;                 // "bos_token_id"
  float embeddingMultiplier = 1.0f;            // "embedding_multiplier"
  std::int64_t eosTokenId = 2;                 // "eos_token_id"
  std::int64_t headDim = 64;                   // "head_dim"
  std::string hiddenAct = "silu";              // "hidden_act"
  std::int64_t hiddenSize = 4096;              // "hidden_size"
  float initializerRange = 0.02f;              // "initializer_range"
  std::optional<std::int64_t> intermediateSize;  // "intermediate_size"; 4 · hidden_size when absent
  float keyMultiplier = 1.0f;                  // "key_multiplier"
  float lmHeadMultiplier = 1.0f;               // "lm_head_multiplier"
  std::int64_t mambaChunkSize = 256;           // "mamba_chunk_size"
  bool mambaConvBias = true;                   // "mamba_conv_bias"
  std::int64_t mambaDConv = 4;                 // "mamba_d_conv"
  std::int64_t mambaDHead = 64;                // "mamba_d_head"
  std::int64_t mambaDSsm = 1536;               // "mamba_d_ssm"
  std::int64_t mambaDState = 256;              // "mamba_d_state"
  std::int64_t mambaExpand = 2;                // "mamba_expand"
  std::int64_t mambaNGroups = 1;               // "mamba_n_groups"
  std::int64_t mambaNHeads = 128;              // "mamba_n_heads"
  bool mambaNormBeforeGate = true;             // "mamba_norm_before_gate"
  bool mambaProjBias = false;                  // "mamba_proj_bias"
  bool mambaRmsNorm = false;                   // "mamba_rms_norm"
  bool mambaUseMlp = true;                     // "mamba_use_mlp"
  std::int64_t maxPositionEmbeddings = 8192;   // "max_position_embeddings"
  bool mlpBias = false;                        // "mlp_bias"
  std::int64_t mlpExpansionFactor = 8;         // "mlp_expansion_factor"
  std::vector<float> mlpMultipliers{1.0f, 1.0f};  // "mlp_multipliers"
  std::string modelType = "falcon_h1";         // "model_type"
  std::int64_t attentionHeads = 32;            // "num_attention_heads"
  std::int64_t hiddenLayers = 32;              // "num_hidden_layers"
  std::int64_t kvHeads = 8;                    // "num_key_value_heads"
  std::int64_t numLogitsToKeep = 1;            // "num_logits_to_keep"
  std::int64_t padTokenId = 0;                 // "pad_token_id"
  bool projectorsBias = false;                 // "projectors_bias"
  float rmsNormEps = 1e-5f;                    // "rms_norm_eps"
  bool ropeTraditional = false;                // "rope_traditional"
  std::optional<float> ropeScaling;            // "rope_scaling": a linear factor
  float ropeTheta = 100000.0f;                 // "rope_theta"
  float ssmInMultiplier = 1.0f;                // "ssm_in_multiplier"
  std::vector<float> ssmMultipliers{1.0f, 1.0f, 1.0f, 1.0f, 1.0f};  // "ssm_multipliers"
  float ssmOutMultiplier = 1.0f;               // "ssm_out_multiplier"
  bool tieWordEmbeddings = false;              // "tie_word_embeddings"
  std::string torchDtype = "bfloat16";         // "torch_dtype"
  std::int64_t vocabularySize = 128000;        // "vocab_size"

  static FalconH1Configuration decode(const JsonReader& reader);
  nlohmann::json encode() const;
  // "intermediate_size", else 4 · "hidden_size".
  std::int64_t mlpWidth() const;
};

// The five widths z, x, B, C, dt of the mixer's projection, each filled with its entry of
// "ssm_multipliers" (pairs stop at the shorter list), concatenated.
mx::Array computeMupVector(const FalconH1Configuration& configuration);

class FalconH1DecoderLayer : public mx::nn::Module {
 public:
  FalconH1DecoderLayer(const FalconH1Configuration& configuration, const DecoderSpec& spec);
  // `cache` is the layer's checked CacheList or null.
  mx::Array operator()(const mx::Array& x, CacheList* cache, const AttentionMask& attentionMask,
                       const std::optional<mx::Array>& mambaMask) const;
  std::shared_ptr<DecoderAttention> attention;
  std::shared_ptr<Mamba2Mixer> mamba;
  std::shared_ptr<DecoderMLP> feedForward;
  std::shared_ptr<DecoderNorm> inputLayerNorm, preFfLayerNorm;
};

class FalconH1ModelInner : public mx::nn::Module {
 public:
  explicit FalconH1ModelInner(const FalconH1Configuration& configuration);
  // tokens [b, L] -> normalised hidden states; a given, non-empty list holds one CacheList of
  // a MambaCache and a key-value cache per layer (ModelArchitectureError naming the layer
  // otherwise).
  mx::Array operator()(const mx::Array& tokens, KVCacheList* cache) const;
  std::shared_ptr<mx::nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<FalconH1DecoderLayer>> layers;
  std::shared_ptr<DecoderNorm> finalLayerNorm;
  mx::Array mupVector;
};

class FalconH1Model : public LLMModel, public KVCacheDimensionProvider {
 public:
  // Throws ModelArchitectureError for sizes that do not fit together (mamba_d_ssm other than
  // mamba_n_heads · mamba_d_head, fewer than two MLP or five SSM multipliers, ...).
  explicit FalconH1Model(const FalconH1Configuration& configuration);
  mx::Array operator()(const mx::Array& tokens, KVCacheList* cache) override;
  // Per layer CacheList(MambaCache, KVCacheSimple); the parameters are not consulted.
  KVCacheList newCache(const std::optional<GenerateParameters>& parameters) override;
  using LanguageModel::sanitize;
  // A checkpoint whose first conv weight is [C, 1, K] gets the multipliers folded in and its
  // conv weights turned to [C, K, 1]; a converted one is returned unchanged.
  WeightMap sanitize(WeightMap weights) override;
  std::vector<int> kvHeads() const override { return kvHeads_; }
  std::vector<mx::nn::Module*> loraLayers() override;

  int vocabularySize;
  FalconH1Configuration configuration;
  std::shared_ptr<FalconH1ModelInner> model;
  std::shared_ptr<mx::nn::Linear> lmHead;

 private:
  std::vector<int> kvHeads_;
};

}  // namespace lm
