#pragma once
// The interfaces every language-model architecture implements, and the values that cross
// them. The generation runtime, the model container and weight loading see a model only
// through these.
//
//   class MyModel : public lm::LanguageModel, public lm::KVCacheDimensionProvider { ... };
//   auto caches = model.newCache(parameters);        // one cache per layer
//   auto logits = model(tokens, &caches);            // [B, T, vocab]
//
// A model is a node of the nn module tree (mx::nn::Module), so its parameters are listed by
// dotted key path, replaced by loaded weights, and its layers swapped for quantized ones.
// Nothing here locks: the model container serialises all use of a loaded model.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "lm/common/GenerateParameters.h"
#include "lm/common/KVCache.h"
#include "platform/mlx/Array.h"
#include "platform/mlx/nn/Module.h"

namespace lm {

// The extent of one processed image or video: time, height, width.
struct THW {
  std::int64_t t = 0, h = 0, w = 0;
  THW(std::int64_t t, std::int64_t h, std::int64_t w) : t(t), h(h), w(w) {}
  std::tuple<std::int64_t, std::int64_t, std::int64_t> values() const { return {t, h, w}; }
  std::int64_t product() const { return t * h * w; }
};

struct LMInput {
  struct Text {
    mx::Array tokens;
    std::optional<mx::Array> mask;

    // Tokens cut to [start, stop) along their last axis; the mask is kept as it is.
    Text textSlice(int start, int stop) const;
    // Tokens and, when present, the mask cut to [start, stop) along their last axis.
    Text slice(int start, int stop) const;
  };
  struct ProcessedImage {
    mx::Array pixels;
    std::optional<std::vector<THW>> frames;
  };
  using ProcessedVideo = ProcessedImage;

  Text text;
  std::optional<ProcessedImage> image;
  std::optional<ProcessedVideo> video;

  LMInput(Text text, std::optional<ProcessedImage> image = std::nullopt,
          std::optional<ProcessedVideo> video = std::nullopt)
      : text(std::move(text)), image(std::move(image)), video(std::move(video)) {}
  LMInput(mx::Array tokens, std::optional<mx::Array> mask = std::nullopt)
      : text{std::move(tokens), std::move(mask)} {}
};

struct LMOutput {
  struct State {
    std::optional<mx::Array> crossAttentionStates;
  };
  mx::Array logits;
  std::optional<State> state;
};

// What preparing a prompt left to do: tokens still to run, or the logits of its last position.
using PrepareResult = std::variant<LMInput::Text, LMOutput>;

using WeightMap = std::unordered_map<std::string, mx::Array>;
using WeightMetadata = std::unordered_map<std::string, std::string>;
// Each weight's dtype as its file names it ("F8_E4M3" for codes that load as uint8).
using StoredDtypes = std::unordered_map<std::string, std::string>;

class BaseLanguageModel : public mx::nn::Module {
 public:
  // Adapts the weights read from the folder to the module tree (drops, renames, reshapes).
  virtual WeightMap sanitize(WeightMap weights) { return weights; }
  // The same with the weight files' metadata and each weight's stored dtype; weight loading
  // calls this form, which by default ignores both and calls sanitize(weights). (A name of its
  // own, so that overriding one form does not hide the other.)
  virtual WeightMap sanitizeWithMetadata(WeightMap weights, const WeightMetadata& metadata,
                                         const StoredDtypes& storedDtypes);
};

class LanguageModel : public BaseLanguageModel {
 public:
  // Runs the prompt into the caches as far as the architecture chooses.
  virtual PrepareResult prepare(const LMInput& input, KVCacheList& cache, std::optional<int> windowSize) = 0;
  // The generation loop's forward pass (input, caches and step state); by default the plain
  // one on the tokens, with the mask and state unused and no state returned.
  virtual LMOutput forward(const LMInput::Text& input, KVCacheList* cache, const std::optional<LMOutput::State>& state);
  // The plain forward pass; every architecture implements it. The default ends the process
  // with "callAsFunction(inputs:cache:) not implemented for <type>".
  virtual mx::Array operator()(const mx::Array& tokens, KVCacheList* cache);
  // Whether the generation loop may record its forward pass of one position once and replay it
  // over the next tokens (mx::StepCapture): the pass builds its nodes from the token and the
  // caches alone, with the caches' updates and positions made through lm's cache helpers
  // (updateCache, cacheOffsetArray). A pass that cannot be replayed still refuses at capture.
  virtual bool replaysDecodeSteps() const { return false; }
  // One new cache per layer: simple caches, or rotating ones of maxKVSize keeping 4 positions
  // when the parameters limit the size. The default needs KVCacheDimensionProvider.
  virtual KVCacheList newCache(const std::optional<GenerateParameters>& parameters);
};

class KVCacheDimensionProvider {
 public:
  virtual ~KVCacheDimensionProvider() = default;
  // Key-value heads per transformer layer, in layer order.
  virtual std::vector<int> kvHeads() const = 0;
};

class LoRAModel {
 public:
  virtual ~LoRAModel() = default;
  // The blocks that may carry low-rank adapters, in layer order.
  virtual std::vector<mx::nn::Module*> loraLayers() = 0;
  // The linear sub-layer paths inside those blocks, each once, in no defined order.
  virtual std::vector<std::string> loraDefaultKeys();
};

// The model's own newCache with these parameters.
KVCacheList makePromptCache(LanguageModel& model, const std::optional<GenerateParameters>& parameters);
// With a size, parameters whose maxKVSize is that size and every other field at its default.
KVCacheList makePromptCache(LanguageModel& model, std::optional<std::int64_t> maxKVSize);

// The unqualified name of an object's dynamic type ("Qwen3Model").
std::string unqualifiedTypeName(const std::type_info& type);

}  // namespace lm
