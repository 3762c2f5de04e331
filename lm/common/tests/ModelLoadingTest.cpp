/*
 * Runs the whole loading path on a tiny decoder with generated weights: write a model folder, read
 * its configuration, build the model by type, load float or quantized tensors, then compare
 * logits. TinyModel supplies the module tree whose names key the weight files, and TestFactory
 * joins configuration, type registry and weight loading in that order. Later tests check cached
 * decoding against one full pass, which weight files a folder load accepts, and what metadata
 * reaches the model. Each test writes into its own temporary directory, and several reuse one
 * folder, adding and removing files between checks.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "lm/common/Attention.h"
#include "lm/common/AttentionMask.h"
#include "lm/common/BaseConfiguration.h"
#include "lm/common/LanguageModel.h"
#include "lm/common/ModelContainer.h"
#include "lm/common/ModelFactory.h"
#include "lm/common/ModelRegistries.h"
#include "lm/common/PromptCache.h"
#include "lm/common/RoPE.h"
#include "lm/common/Tokenizer.h"
#include "lm/common/WeightLoading.h"
#include "platform/mlx/Fast.h"
#include "platform/mlx/IO.h"
#include "platform/mlx/MLX.h"
#include "platform/mlx/Random.h"
#include "platform/mlx/nn/Layers.h"
#include "platform/testing/ExpectThrow.h"
#include "platform/testing/TempDir.h"

namespace lm {
namespace {

using orvek::testing::expectThrowWhat;
using orvek::testing::TempDir;
using orvek::testing::writeFile;
namespace fs = std::filesystem;

// kHeads * kHeadDim equals kHidden (4 * 16 = 64). Each linear input width, 64 or 128, is a
// multiple of the quantization group size 64, which mx::quantize requires of the last dimension.
// Two key/value heads serve four query heads.
constexpr int kVocab = 48, kHidden = 64, kHeads = 4, kKvHeads = 2, kHeadDim = 16, kLayers = 2, kFfn = 128;

// A tiny pre-norm decoder registered only for these tests.
class Attention : public mx::nn::Module {
 public:
  // Member initialisers have already built the layers when this body runs. The names given here
  // become parts of the parameter keys, so they must match the names in the weight files. After a
  // quantized load the members themselves point to the replaced layers.
  Attention() {
    child("q_proj", q);
    child("k_proj", k);
    child("v_proj", v);
    child("o_proj", o);
  }
  mx::Array operator()(const mx::Array& x, const AttentionMask& mask, KVCache* cache) const {
    const int b = x.shape(0), l = x.shape(1);
    // Splits the last dimension into heads and moves them before the sequence axis. For the
    // ten-token prompt, queries go from {1, 10, 64} to {1, 4, 10, 16}, and keys from {1, 10, 32}
    // to {1, 2, 10, 16}.
    auto heads = [&](const mx::Array& y, int n) { return mx::transpose(mx::reshape(y, {b, l, n, kHeadDim}), {0, 2, 1, 3}); };
    // Queries and keys are both rotated before the cache is updated below. An update in between
    // would change the position they start from.
    auto queries = applyRotaryPosition(rope, heads((*q)(x), kHeads), cache);
    auto keys = applyRotaryPosition(rope, heads((*k)(x), kKvHeads), cache);
    auto values = heads((*v)(x), kKvHeads);
    // The scale is 1 / sqrt(16) = 0.25. With a cache, the new keys and values are added to the
    // stored ones; a null cache attends over this input alone.
    auto out = attentionWithCacheUpdate(queries, keys, values, cache, 1.0f / std::sqrt(float(kHeadDim)), mask);
    // Undoes the head split, so 4 heads of 16 become 64 features again for the output projection.
    return (*o)(mx::reshape(mx::transpose(out, {0, 2, 1, 3}), {b, l, kHeads * kHeadDim}));
  }
  std::shared_ptr<mx::nn::Linear> q = std::make_shared<mx::nn::Linear>(kHidden, kHeads * kHeadDim, false);
  std::shared_ptr<mx::nn::Linear> k = std::make_shared<mx::nn::Linear>(kHidden, kKvHeads * kHeadDim, false);
  std::shared_ptr<mx::nn::Linear> v = std::make_shared<mx::nn::Linear>(kHidden, kKvHeads * kHeadDim, false);
  std::shared_ptr<mx::nn::Linear> o = std::make_shared<mx::nn::Linear>(kHeads * kHeadDim, kHidden, false);
  RoPE rope{kHeadDim};
};

// Gated feed-forward: the silu of one projection scales the other element by element at width 128,
// then the result is projected back to 64.
class Mlp : public mx::nn::Module {
 public:
  Mlp() {
    child("gate_proj", gate);
    child("up_proj", up);
    child("down_proj", down);
  }
  mx::Array operator()(const mx::Array& x) const {
    return (*down)(mx::multiply(mx::nn::silu((*gate)(x)), (*up)(x)));
  }
  std::shared_ptr<mx::nn::Linear> gate = std::make_shared<mx::nn::Linear>(kHidden, kFfn, false);
  std::shared_ptr<mx::nn::Linear> up = std::make_shared<mx::nn::Linear>(kHidden, kFfn, false);
  std::shared_ptr<mx::nn::Linear> down = std::make_shared<mx::nn::Linear>(kFfn, kHidden, false);
};

// Only owns and names the layers of one decoder step; TinyModel applies them along with the
// residual additions.
class Block : public mx::nn::Module {
 public:
  Block() {
    child("self_attn", attn);
    child("mlp", mlp);
    child("input_layernorm", norm1);
    child("post_attention_layernorm", norm2);
  }
  std::shared_ptr<Attention> attn = std::make_shared<Attention>();
  std::shared_ptr<Mlp> mlp = std::make_shared<Mlp>();
  std::shared_ptr<mx::nn::RMSNorm> norm1 = std::make_shared<mx::nn::RMSNorm>(kHidden);
  std::shared_ptr<mx::nn::RMSNorm> norm2 = std::make_shared<mx::nn::RMSNorm>(kHidden);
};

class Inner : public mx::nn::Module {
 public:
  Inner() {
    child("embed_tokens", embed);
    for (int i = 0; i < kLayers; ++i) layers.push_back(std::make_shared<Block>());
    children("layers", layers);
    child("norm", norm);
  }
  std::shared_ptr<mx::nn::Embedding> embed = std::make_shared<mx::nn::Embedding>(kVocab, kHidden);
  std::vector<std::shared_ptr<Block>> layers;
  std::shared_ptr<mx::nn::RMSNorm> norm = std::make_shared<mx::nn::RMSNorm>(kHidden);
};

// Besides the forward pass it provides what loading and cache creation ask for: the key/value head
// counts, the layers open to LoRA, and a clean-up step for stored weights.
class TinyModel : public LanguageModel, public KVCacheDimensionProvider, public LoRAModel {
 public:
  TinyModel() {
    child("model", model);
    child("lm_head", lmHead);
  }
  // Hands the whole input back unprocessed and leaves the caches untouched.
  PrepareResult prepare(const LMInput& input, KVCacheList&, std::optional<int>) override { return input.text; }
  mx::Array operator()(const mx::Array& tokens, KVCacheList* cache) override {
    auto h = (*model->embed)(tokens);
    // One mask, made from the first layer's cache, serves all layers because their caches advance
    // together. It has to be built before the loop, since the first attention call already changes
    // that cache.
    KVCache* first = cache && !cache->empty() ? (*cache)[0].get() : nullptr;
    auto mask = createAttentionMask(h, first);
    for (int i = 0; i < kLayers; ++i) {
      auto& block = *model->layers[static_cast<std::size_t>(i)];
      // A list that is passed in must hold one cache per layer, as it is indexed by layer number.
      KVCache* c = cache ? (*cache)[static_cast<std::size_t>(i)].get() : nullptr;
      h = mx::add(h, (*block.attn)((*block.norm1)(h), mask, c));
      h = mx::add(h, (*block.mlp)((*block.norm2)(h)));
    }
    return (*lmHead)((*model->norm)(h));
  }
  // One entry per layer, here {2, 2}, which also gives newCache() two caches.
  std::vector<int> kvHeads() const override { return std::vector<int>(kLayers, kKvHeads); }
  // The pointers are borrowed; the model keeps ownership of the blocks.
  std::vector<mx::nn::Module*> loraLayers() override {
    std::vector<mx::nn::Module*> out;
    for (auto& l : model->layers) out.push_back(l.get());
    return out;
  }
  // Erasing a key that is absent does nothing, so folders without this tensor load too. The
  // counter lets tests check that the hook ran once per load.
  WeightMap sanitize(WeightMap weights) override {
    weights.erase("model.rotary_emb.inv_freq");  // stored by some exporters, not a parameter
    ++sanitized;
    return weights;
  }
  int sanitized = 0;
  std::shared_ptr<Inner> model = std::make_shared<Inner>();
  std::shared_ptr<mx::nn::Linear> lmHead = std::make_shared<mx::nn::Linear>(kHidden, kVocab, false);
};

// Random weights named as the module tree names them; the linear layers of the blocks and the
// head stored quantized (64, 4) when `quantized`.
std::unordered_map<std::string, mx::Array> tinyWeights(bool quantized) {
  // A throwaway model supplies the parameter names and shapes, so the files follow the module tree
  // without a second list to maintain.
  TinyModel reference;
  std::unordered_map<std::string, mx::Array> weights;
  int seed = 1;
  for (auto& [name, array] : reference.parameters()) {
    // A separate fixed key per parameter makes the values repeatable, so the float and quantized
    // sets start from the same numbers.
    auto value = mx::random::normal(array.shape(), mx::float32, std::nullopt, 0.2f, mx::random::key(seed++));
    // Normalisation weights are set to one, leaving only the normalisation itself. The second
    // pattern catches the final norm outside the blocks.
    if (name.find("layernorm") != std::string::npos || name.find("norm.weight") != std::string::npos) {
      value = mx::ones(array.shape());
    }
    // The embedding matches neither pattern and stays in float even in the quantized set; a later
    // check depends on that.
    const bool linear = name.find("_proj.weight") != std::string::npos || name == "lm_head.weight";
    if (quantized && linear) {
      // Returns packed values, scales and biases. A 64 x 64 weight at 4 bits packs into {64, 8}
      // 32-bit words, with one scale and one bias per row because a group spans 64 columns.
      auto q = mx::quantize(value, 64, 4);
      const auto base = name.substr(0, name.size() - std::string(".weight").size());
      weights.insert_or_assign(base + ".weight", q[0]);
      weights.insert_or_assign(base + ".scales", q[1]);
      weights.insert_or_assign(base + ".biases", q[2]);
    } else {
      weights.insert_or_assign(name, value);
    }
  }
  return weights;
}

// The float weights that a quantized folder stands for.
std::unordered_map<std::string, mx::Array> dequantized(const std::unordered_map<std::string, mx::Array>& q) {
  std::unordered_map<std::string, mx::Array> out;
  for (const auto& [name, a] : q) {
    // Scales and biases are consumed together with their weight below, so they get no entry of
    // their own. The length check keeps the subtraction from wrapping around on short names.
    if (name.size() > 7 && name.substr(name.size() - 7) == ".scales") continue;
    if (name.size() > 7 && name.substr(name.size() - 7) == ".biases") continue;
    // Cuts seven characters whatever the ending is. A name such as "model.rotary_emb.inv_freq"
    // yields a base that has no scales, so its tensor is copied unchanged.
    const auto base = name.substr(0, name.size() - std::string(".weight").size());
    if (q.count(base + ".scales")) {
      out.insert_or_assign(name, mx::dequantize(a, q.at(base + ".scales"), q.at(base + ".biases"), 64, 4));
    } else {
      out.insert_or_assign(name, a);
    }
  }
  return out;
}

void writeFolder(const fs::path& folder, const std::unordered_map<std::string, mx::Array>& weights,
                 const std::string& config) {
  fs::create_directories(folder);
  writeFile(folder / "config.json", config);
  mx::saveSafetensors(folder / "model.safetensors", weights, {{"format", "mlx"}});
}

ModelTypeRegistry<LanguageModel>& testTypes() {
  // Built on first use and then shared by later calls, so the returned reference stays valid.
  static ModelTypeRegistry<LanguageModel> registry(
      {{"tiny_test", [](const std::string&) { return std::make_shared<TinyModel>(); }}});
  return registry;
}

// The load steps a text-model factory performs, over the test's type registry.
class TestFactory : public ModelFactory {
 public:
  AbstractModelRegistry& modelRegistry() override { return registry_; }
  // The configuration bytes are read once and used twice: for the common fields here and for the
  // model's creator. An unregistered model type therefore fails before weights are read.
  ModelContext _load(const ResolvedModelConfiguration& c, const TokenizerLoader&) override {
    auto bytes = readFileBytes((c.modelDirectory / "config.json").string());
    BaseConfiguration base;
    try {
      base = JSONDecoder::json5().decode<BaseConfiguration>(bytes);
    } catch (const DecodingError& e) {
      // Adds the file and model name, which the decoder's error alone does not carry.
      throw ModelFactoryError::configurationDecodingError("config.json", c.name, e);
    }
    auto model = testTypes().createModel(bytes, base.modelType);
    // The quantization settings go in with the weights because quantized layers must replace the
    // float ones before the packed tensors can fit.
    loadWeights(c.modelDirectory, *model, std::nullopt, base.perLayerQuantization());
    ModelContext context;
    context.configuration = ModelConfiguration::fromDirectory(c.modelDirectory);
    context.model = model;
    return context;
  }

 private:
  AbstractModelRegistry registry_;
};

// Ten ids in a batch of one, all below kVocab so that the embedding lookup stays in range.
mx::Array prompt() { return mx::Array({3, 17, 5, 9, 40, 2, 11, 7, 30, 1}, {1, 10}).astype(mx::int32); }

// Loads the same weights as float, as 4-bit and as the float values those 4 bits stand for. The
// last two must agree closely, which checks the quantized layers without fixed expected numbers.
// The trailing comma and the comment in the configurations need the JSON5 decoder.
TEST(ModelLoadingTest, TinyFolderLoadsFloatAndQuantizedIntoAContainer) {
  TempDir dir;
  auto floatWeights = tinyWeights(false);
  auto quantizedWeights = tinyWeights(true);
  // Not a parameter of TinyModel, so this folder loads only if sanitize() drops the tensor before
  // the update.
  quantizedWeights.insert_or_assign("model.rotary_emb.inv_freq", mx::ones({8}));
  writeFolder(dir / "float", floatWeights, R"({"model_type": "tiny_test", "eos_token_id": 2,})");
  writeFolder(dir / "quant", quantizedWeights,
              R"({"model_type": "tiny_test", // quantized by the test
                  "quantization": {"group_size": 64, "bits": 4}})");
  writeFolder(dir / "dequant", dequantized(quantizedWeights), R"({"model_type": "tiny_test"})");

  TestFactory factory;
  struct : TokenizerLoader {  // the test factory loads no tokenizer
    std::shared_ptr<const Tokenizer> load(const std::filesystem::path&) const override { return nullptr; }
  } unusedLoader;
  const TokenizerLoader* noLoader = &unusedLoader;
  auto floatContainer = factory.loadContainer(dir / "float", *noLoader);
  auto quantContainer = factory.loadContainer(dir / "quant", *noLoader);
  auto dequantContainer = factory.loadContainer(dir / "dequant", *noLoader);
  EXPECT_EQ(quantContainer->modelDirectory(), dir / "quant");

  // Runs without a cache, so repeated calls start from the same state.
  auto logitsOf = [](ModelContainer& c) {
    return c.perform([](ModelContext& context) { return (*context.model)(prompt(), nullptr); });
  };
  auto quantLogits = logitsOf(*quantContainer);
  auto dequantLogits = logitsOf(*dequantContainer);
  EXPECT_EQ(quantLogits.shape(), (mx::Shape{1, 10, kVocab}));
  EXPECT_TRUE(mx::all(mx::isfinite(quantLogits)).item<bool>());
  EXPECT_LT(mx::max(mx::abs(mx::subtract(quantLogits, dequantLogits))).item<float>(), 1e-3);
  quantContainer->perform([](ModelContext& context) {
    auto& tiny = dynamic_cast<TinyModel&>(*context.model);
    EXPECT_TRUE(std::dynamic_pointer_cast<mx::nn::QuantizedLinear>(tiny.model->layers[0]->attn->q));
    // The configuration asks for quantization in general, yet the embedding has no stored scales
    // and must stay a float layer.
    EXPECT_FALSE(std::dynamic_pointer_cast<mx::nn::QuantizedEmbedding>(tiny.model->embed));
    EXPECT_EQ(tiny.sanitized, 1);
    auto keys = tiny.loraDefaultKeys();
    // Four attention projections plus three feed-forward ones. lm_head lies outside the blocks
    // that loraLayers() returns.
    EXPECT_EQ(keys.size(), 7u);
  });
  // Only checked for finite values: these weights were never rounded to 4 bits, so their logits
  // differ from the other two.
  EXPECT_TRUE(mx::all(mx::isfinite(logitsOf(*floatContainer))).item<bool>());

  // The same folder through the registry's free load function, with the test family found
  // under the text-model family's class name.
  ModelFactoryRegistry::registerFactoryClass("Corvalm.TrampolineModelFactory",
                                             [] { return std::make_shared<TestFactory>(); });
  auto viaRegistry = loadModelContainer(dir / "quant", *noLoader);
  EXPECT_LT(mx::max(mx::abs(mx::subtract(logitsOf(*viaRegistry), quantLogits))).item<float>(), 1e-6);
}

// Feeding six tokens and then four single ones through the caches must give the logits of one
// uncached pass. This fails if positions, masks or stored keys are off by one step.
TEST(ModelLoadingTest, OnePassEqualsPrefillThenDecode) {
  TempDir dir;
  writeFolder(dir / "m", tinyWeights(false), R"({"model_type": "tiny_test"})");
  TinyModel model;
  loadWeights(dir / "m", model);
  auto full = model(prompt(), nullptr);
  auto cache = model.newCache(std::nullopt);
  ASSERT_EQ(cache.size(), 2u);
  auto tokens = prompt();
  auto head = model(detail::sliceAxis(tokens, 1, 0, 6), &cache);
  std::vector<mx::Array> steps{head};
  // The steps must run in token order, since each call extends the caches that the next one reads.
  // Joined on the sequence axis, 6 + 1 + 1 + 1 + 1 rows line up with the full pass.
  for (int t = 6; t < 10; ++t) steps.push_back(model(detail::sliceAxis(tokens, 1, t, t + 1), &cache));
  EXPECT_LT(mx::max(mx::abs(mx::subtract(mx::concatenate(steps, 1), full))).item<float>(), 1e-4);

  // The caches survive a prompt-cache file: continuing from the loaded copy gives the same logits.
  savePromptCache(dir / "cache.safetensors", cache, {{"model", "tiny"}});
  // The file was written before the next token is fed, so the loaded copy and the original both
  // hold the same ten tokens when they are compared.
  auto [loaded, metadata] = loadPromptCache(dir / "cache.safetensors");
  EXPECT_EQ(metadata.at("model"), "tiny");
  auto next = mx::Array({4}, {1, 1}).astype(mx::int32);
  auto expected = model(next, &cache);
  auto actual = model(next, &loaded);
  EXPECT_LT(mx::max(mx::abs(mx::subtract(actual, expected))).item<float>(), 1e-5);

  GenerateParameters bounded;
  bounded.maxKVSize = 1024;
  auto rotating = model.newCache(bounded);
  EXPECT_EQ(rotating[0]->maxSize(), 1024);
  // Each layer needs its own cache object; a shared one would mix the keys of two layers.
  EXPECT_NE(rotating[0], rotating[1]);
}

TEST(ModelLoadingTest, WeightFolderSafety) {
  TempDir dir;
  auto weights = tinyWeights(false);
  writeFolder(dir / "m", weights, R"({"model_type": "tiny_test"})");
  TinyModel model;

  // A second file repeating a tensor is refused.
  mx::saveSafetensors(dir / "m" / "zz-extra.safetensors", {{"lm_head.weight", weights.at("lm_head.weight")}});
  // The zz- prefix sorts after "model", which is the order of the two file names in the expected
  // message.
  expectThrowWhat<WeightLoadingError>([&] { loadWeights(dir / "m", model); },
                                      "Tensor 'lm_head.weight' appears in both 'model.safetensors' and "
                                      "'zz-extra.safetensors'");
  // Each case cleans up after itself, because the folder is reused and a leftover file would
  // trigger the earlier error again.
  fs::remove(dir / "m" / "zz-extra.safetensors");

  // Files in subfolders, hidden files and other letter cases are not weight files.
  fs::create_directories(dir / "m" / "sub");
  // "stray" is no parameter of TinyModel, so the load further down would fail if this file were
  // picked up.
  mx::saveSafetensors(dir / "m" / "sub" / "x.safetensors", {{"stray", mx::ones({1})}});
  mx::saveSafetensors(dir / "m" / ".hidden.safetensors", {{"stray", mx::ones({1})}});
  writeFile(dir / "m" / "upper.SAFETENSORS", "not read");
  EXPECT_EQ(weightFiles(dir / "m").size(), 1u);
  EXPECT_NO_THROW(loadWeights(dir / "m", model));

  // With an index, only the files it names are read, and each named tensor must be there.
  mx::saveSafetensors(dir / "m" / "unlisted.safetensors", {{"stray", mx::ones({1})}});
  // The index maps each tensor name to its file. The stray file written above stays unlisted, so
  // loading succeeds only if the index replaces the folder scan.
  nlohmann::json index = {{"metadata", nlohmann::json::object()}, {"weight_map", nlohmann::json::object()}};
  for (const auto& [name, a] : weights) index["weight_map"][name] = "model.safetensors";
  writeFile(dir / "m" / "model.safetensors.index.json", index.dump());
  EXPECT_NO_THROW(loadWeights(dir / "m", model));
  index["weight_map"]["ghost.weight"] = "model.safetensors";
  writeFile(dir / "m" / "model.safetensors.index.json", index.dump());
  expectThrowWhat<WeightLoadingError>([&] { loadWeights(dir / "m", model); },
                                      "Tensor 'ghost.weight' named by the index is not in 'model.safetensors'");
  // The same entry now points to a parent folder, which must be refused; only the error type is
  // checked.
  index["weight_map"]["ghost.weight"] = "../outside.safetensors";
  writeFile(dir / "m" / "model.safetensors.index.json", index.dump());
  EXPECT_THROW(loadWeights(dir / "m", model), WeightLoadingError);
  // Without the index the loader scans the folder again, which the link case needs.
  fs::remove(dir / "m" / "model.safetensors.index.json");

  // A link that leads out of the folder is refused.
  mx::saveSafetensors(dir / "elsewhere.safetensors", {{"stray", mx::ones({1})}});
  fs::create_symlink(dir / "elsewhere.safetensors", dir / "m" / "linked.safetensors");
  // Listing the files already throws, before a tensor is read.
  expectThrowWhat<WeightLoadingError>([&] { weightFiles(dir / "m"); },
                                      "Weight file 'linked.safetensors' lies outside the model folder");
  fs::remove(dir / "m" / "linked.safetensors");

  // Stored scales without a quantization block leave the layer in float: the update fails.
  writeFolder(dir / "q", tinyWeights(true), R"({"model_type": "tiny_test"})");
  // Each attempt gets a fresh model, because loading can swap layers for quantized ones in place
  // and so affect the next attempt.
  TinyModel plain;
  EXPECT_THROW(loadWeights(dir / "q", plain), mx::Error);
  // A per-layer false keeps that layer in float: the update fails the same way.
  BaseConfiguration::PerLayerQuantization perLayer;
  // Sets 64 and 4 as the default for all layers; the entry below exempts lm_head alone, whose
  // stored tensors are then still packed and do not fit a float layer.
  perLayer.quantization = BaseConfiguration::Quantization(64, 4);
  perLayer.perLayerQuantization["lm_head"] = BaseConfiguration::QuantizationOption::skip();
  TinyModel skipping;
  EXPECT_THROW(loadWeights(dir / "q", skipping, std::nullopt, perLayer), mx::Error);
  // With the exemption gone the default applies to lm_head as well, and the same folder loads.
  perLayer.perLayerQuantization.clear();
  TinyModel quantized;
  EXPECT_NO_THROW(loadWeights(dir / "q", quantized, std::nullopt, perLayer));
  // An empty folder gives no weights: the update reports missing keys.
  fs::create_directories(dir / "empty");
  TinyModel nothing;
  EXPECT_THROW(loadWeights(dir / "empty", nothing), mx::Error);
}

// Keeps what the loader passes to the metadata hook so a test can inspect it, then forwards to the
// plain sanitize() so that its clean-up and counter still apply.
class MetadataModel : public TinyModel {
 public:
  WeightMap sanitizeWithMetadata(WeightMap weights, const WeightMetadata& metadata,
                                 const StoredDtypes& storedDtypes) override {
    seen = metadata;
    dtypes = storedDtypes;
    return TinyModel::sanitize(std::move(weights));
  }
  WeightMetadata seen;
  StoredDtypes dtypes;
};

TEST(ModelLoadingTest, FirstNonEmptyMetadataAndDefaultForward) {
  TempDir dir;
  auto weights = tinyWeights(false);
  std::unordered_map<std::string, mx::Array> a, b, c;
  int i = 0;
  for (auto& [name, array] : weights) (i++ % 3 == 0 ? a : i % 3 == 1 ? b : c).insert_or_assign(name, array);
  std::filesystem::create_directories(dir / "m");
  // The first file carries no metadata and the other two disagree, so "b" is expected: the first
  // file in name order that has some wins, and the sets are not merged.
  mx::saveSafetensors(dir / "m" / "a.safetensors", a);
  mx::saveSafetensors(dir / "m" / "b.safetensors", b, {{"source", "b"}});
  mx::saveSafetensors(dir / "m" / "c.safetensors", c, {{"source", "c"}});
  MetadataModel model;
  loadWeights(dir / "m", model);
  EXPECT_EQ(model.seen.at("source"), "b");
  // One call in total shows that the loader does not run the plain hook again after the metadata
  // one.
  EXPECT_EQ(model.sanitized, 1);
  ASSERT_EQ(model.dtypes.size(), weights.size());  // every weight's stored dtype, from its own file
  // The dtype is recorded in the spelling of the safetensors format, "F32" for float32. The "?"
  // makes a weight of another type fail the check.
  for (auto& [name, array] : weights) EXPECT_EQ(model.dtypes.at(name), array.dtype() == mx::float32 ? "F32" : "?") << name;

  // The stateful forward call defaults to the plain one: mask and state unused, no state out.
  LMInput::Text text{prompt(), mx::ones({1, 10})};
  auto out = model.forward(text, nullptr, LMOutput::State{mx::ones({1})});
  EXPECT_FALSE(out.state);
  // Exact equality is expected, because forward() should run the same computation as the plain
  // call.
  EXPECT_TRUE(mx::arrayEqual(out.logits, model(prompt(), nullptr)));
  // textSlice() cuts the tokens and leaves the mask at its full length of 10, while slice() cuts
  // both to 4. An absent mask stays absent.
  auto sliced = text.textSlice(0, 4);
  EXPECT_EQ(sliced.tokens.shape(), (mx::Shape{1, 4}));
  EXPECT_EQ(sliced.mask->shape(), (mx::Shape{1, 10}));
  EXPECT_EQ(text.slice(0, 4).mask->shape(), (mx::Shape{1, 4}));
  LMInput::Text unmasked{prompt(), std::nullopt};
  EXPECT_FALSE(unmasked.slice(0, 2).mask);
  // The product of the three extents: 1 * 16 * 16 = 256.
  EXPECT_EQ(THW(1, 16, 16).product(), 256);
}

}  // namespace
}  // namespace lm
