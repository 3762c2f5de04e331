// Adapter layers, the adapter container and the adapter factory on a tiny two-block model.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "lm/common/LoRAContainer.h"
#include "lm/common/LoRALinear.h"
#include "lm/common/ModelAdapterFactory.h"
#include "platform/mlx/MLX.h"
#include "platform/testing/ExpectThrow.h"
#include "platform/testing/TempDir.h"

namespace {

using mx::Array;
using orvek::testing::expectThrowWhat;
namespace fs = std::filesystem;

// Draws from an explicit key, so one shape and seed always give the same values whatever the
// global random state holds, and tests can reuse a seed to rebuild the same array.
Array normal(const mx::Shape& shape, uint64_t seed, float scale = 1.0f) {
  return mx::random::normal(shape, mx::float32, std::nullopt, scale, mx::random::key(seed));
}

// Both sides are cast to float32 first, so arrays of different element types can be compared.
// Reading the item forces evaluation of the lazy graph. Shapes that broadcast are compared without
// an error, so shape checks must be made separately.
float maxDiff(const Array& a, const Array& b) {
  return mx::max(mx::abs(mx::astype(a, mx::float32) - mx::astype(b, mx::float32))).item<float>();
}

// ---- Adapter layers ----

std::shared_ptr<mx::nn::Linear> plainLayer(bool bias) {
  // Weights are stored as (outputs, inputs), here (5, 64). The 64 inputs split into two whole
  // groups of 32, which quantizedLayer() needs for its group size.
  auto l = std::make_shared<mx::nn::Linear>(64, 5, bias);
  l->weight = normal({5, 64}, 1, 0.2f);
  // The bias is set only on a layer built with one; assigning it otherwise would turn a layer
  // without bias into one that has it.
  if (bias) l->bias = normal({5}, 2);
  return l;
}
std::shared_ptr<mx::nn::Linear> quantizedLayer() {
  // Starts from the same seeds as plainLayer(true), with groups of 32 inputs at 4 bits. The result
  // is held through the Linear base type, so tests use a dynamic_cast to reach scales and biases.
  return mx::nn::QuantizedLinear::fromLinear(*plainLayer(true), 32, 4);
}

// The adapter layer built over `base` as the container would build it.
std::shared_ptr<mx::nn::Linear> adapt(const mx::nn::Linear& base, bool dora) {
  // Rank 4 and scale 2.0. The tests that build their own rank-4 arrays and pass 2.0 to
  // independent() depend on these two numbers.
  return dora ? lm::DoRALinear::from(base, 4, 2.0f) : lm::LoRALinear::from(base, 4, 2.0f);
}

// One row per adapter class. The name is both the trace label and the exact string the layer's
// name() must return; the flags choose the base layer and the factory.
struct Kind {
  const char* name;
  bool quantized, dora;
};
const Kind kinds[] = {{"LoRALinear", false, false}, {"QLoRALinear", true, false},
                      {"DoRALinear", false, true}, {"QDoRALinear", true, true}};

TEST(LoRALayerTest, FreshAdapterComputesTheWrappedLayer) {
  Array x = normal({2, 3, 64}, 3);
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    auto base = k.quantized ? quantizedLayer() : plainLayer(true);
    auto a = adapt(*base, k.dora);
    EXPECT_EQ(a->name(), k.name);
    EXPECT_EQ(a->weight.descPtr(), base->weight.descPtr());  // the same array, not a copy
    // An untrained LoRA term adds exactly zero, so its output must match bit for bit. DoRA also
    // multiplies by a magnitude and divides by a row norm, which rounds, so it gets a tolerance.
    if (k.dora) {
      EXPECT_LT(maxDiff((*a)(x), (*base)(x)), 1e-4f);
    } else {
      EXPECT_TRUE(mx::arrayEqual((*a)(x), (*base)(x)));
    }
    // The reference form of dynamic_cast throws if the layer lacks the adapter interface, so a
    // wrong type ends the test here instead of giving a null pointer.
    auto& layer = dynamic_cast<lm::LoRALayer&>(*a);
    EXPECT_TRUE(mx::arrayEqual((*layer.reverted())(x), (*base)(x)));
    if (!k.dora) {
      // Fused fresh adapters: the base weight, or a re-quantization of the dequantized one.
      auto f = layer.fused();
      if (k.quantized) {
        auto& q = dynamic_cast<mx::nn::QuantizedLinear&>(*base);
        // Quantizing a dequantized weight need not reproduce the original packed values, so the
        // expected value goes through the same round trip. Element 0 of the result is the packed
        // weight.
        auto again = mx::quantize(mx::dequantize(q.weight, q.scales, q.biases, 32, 4), 32, 4);
        EXPECT_TRUE(mx::arrayEqual(f->weight, again[0]));
      } else {
        EXPECT_TRUE(mx::arrayEqual(f->weight, base->weight));
      }
    }
  }
}

// W·x + s·(x·A)·B, and DoRA's rows rescaled to m / ‖W + s·Bᵀ·Aᵀ‖, in double on the host.
std::vector<double> independent(const Array& wArr, const Array& bArr, const Array& aArr,
                                const Array& bbArr, const std::optional<Array>& mArr, float s,
                                const Array& xArr) {
  // The arrays become flat row-major vectors, so the shapes fix the indexing: w is (out, in), a is
  // (in, r), bb is (r, out) and x is (rows, in). With in = 64, the weight for output 1 and input 2
  // is w[66].
  auto w = wArr.toVector<double>(), bias = bArr.toVector<double>(), a = aArr.toVector<double>(),
       bb = bbArr.toVector<double>(), x = xArr.toVector<double>();
  const int out = wArr.shape(0), in = wArr.shape(1), r = aArr.shape(1), rows = xArr.shape(0);
  std::vector<double> adapted(w);
  // Adds s times the transpose of A·B to the weight. Summing over the rank index k pairs column k
  // of A with row k of B.
  for (int o = 0; o < out; ++o)
    for (int i = 0; i < in; ++i)
      for (int k = 0; k < r; ++k) adapted[o * in + i] += s * bb[k * out + o] * a[i * r + k];
  // A factor of 1 leaves rows unscaled, so without magnitudes the same code computes plain LoRA.
  std::vector<double> factor(out, 1.0);
  if (mArr) {
    auto m = mArr->toVector<double>();
    for (int o = 0; o < out; ++o) {
      double n = 0;
      // The norm runs over the inputs of one output row and is taken after the low-rank term was
      // added, so a change in A or B also changes the DoRA factor.
      for (int i = 0; i < in; ++i) n += adapted[o * in + i] * adapted[o * in + i];
      factor[o] = m[o] / std::sqrt(n);
    }
  }
  std::vector<double> y(rows * out);
  for (int n = 0; n < rows; ++n)
    for (int o = 0; o < out; ++o) {
      double v = 0;
      for (int i = 0; i < in; ++i) v += adapted[o * in + i] * x[n * in + i];
      // The factor scales only the product with the weight. The bias is added afterwards,
      // unscaled.
      y[n * out + o] = v * factor[o] + bias[o];
    }
  return y;
}

TEST(LoRALayerTest, TrainedAdapterFusedAndRevertedAgainstIndependentComputation) {
  // Two dimensions only, because independent() reads the first as the row count and indexes the
  // second by input.
  Array x = normal({3, 64}, 4);
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    auto base = k.quantized ? quantizedLayer() : plainLayer(true);
    auto a = adapt(*base, k.dora);
    // Shapes follow from 64 inputs, rank 4 and 5 outputs: lora_a is (64, 4) and lora_b is (4, 5).
    // Both are nonzero, so the adapter term really contributes.
    std::unordered_map<std::string, Array> trained{{"lora_a", normal({64, 4}, 5, 0.1f)},
                                                   {"lora_b", normal({4, 5}, 6, 0.1f)}};
    // Magnitudes are at least 0.5, so no output row is flipped or scaled to zero. The key is added
    // for DoRA alone, since a LoRA layer has just lora_a and lora_b.
    if (k.dora) trained.emplace("m", mx::abs(normal({5}, 7)) + 0.5f);
    a->update(trained, mx::nn::noUnusedKeys);
    // A quantized base stores packed codes, 8 columns instead of 64, which independent() could not
    // index as weights. The dequantized matrix takes their place.
    Array w = base->weight;
    if (auto* q = dynamic_cast<mx::nn::QuantizedLinear*>(base.get())) {
      w = mx::dequantize(q->weight, q->scales, q->biases, 32, 4);
    }
    std::optional<Array> m;
    if (k.dora) m = trained.at("m");
    auto want = independent(w, *base->bias, trained.at("lora_a"), trained.at("lora_b"), m, 2.0f, x);
    auto got = (*a)(x).toVector<double>();
    // Stops here on a size mismatch, since the loop below indexes both vectors. 3 rows of 5
    // outputs give 15 values.
    ASSERT_EQ(got.size(), want.size());
    // The tolerance is absolute near zero and relative for large values: 0.001 for an expected 0,
    // 0.005 for an expected 4.
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-3 * (1 + std::abs(want[i])));
    auto& layer = dynamic_cast<lm::LoRALayer&>(*a);
    auto fused = layer.fused();
    // Fused quantized layers are re-quantized, affine: within the 4-bit rounding of the weight.
    EXPECT_LT(maxDiff((*fused)(x), (*a)(x)), k.quantized ? 0.2f : 1e-4f);
    // Fusing must keep the storage kind: a quantized base gives a quantized layer, a float base a
    // float one.
    EXPECT_EQ(dynamic_cast<mx::nn::QuantizedLinear*>(fused.get()) != nullptr, k.quantized);
    // Reverting after training must ignore the trained arrays and give back the base output
    // exactly.
    EXPECT_TRUE(mx::arrayEqual((*layer.reverted())(x), (*base)(x)));
  }
}

// Keeps the order of the list it is given, so a direct comparison with an expected vector also
// checks that order.
std::vector<std::string> keysOf(const mx::nn::NamedArrays& arrays) {
  std::vector<std::string> out;
  for (auto& [k, a] : arrays) out.push_back(k);
  return out;
}

TEST(LoRALayerTest, FreezingLeavesExactlyTheAdapterArraysTrainable) {
  using V = std::vector<std::string>;
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    auto base = k.quantized ? quantizedLayer() : plainLayer(true);
    auto a = adapt(*base, k.dora);
    V adapter = k.dora ? V{"lora_a", "lora_b", "m"} : V{"lora_a", "lora_b"};
    EXPECT_EQ(keysOf(a->trainableParameters()), adapter);
    a->unfreeze();
    // The request names the adapter's own arrays along with the weight. The layer must freeze the
    // weight but leave lora_a and m trainable, or a model-wide freeze would stop adapter training.
    a->freeze(true, V{"weight", "lora_a", "m"});
    auto trainable = keysOf(a->trainableParameters());
    EXPECT_EQ(std::count(trainable.begin(), trainable.end(), "weight"), 0);
    EXPECT_EQ(std::count(trainable.begin(), trainable.end(), "lora_a"), 1);
    if (k.dora) {
      EXPECT_EQ(std::count(trainable.begin(), trainable.end(), "m"), 1);
    }
  }
  // The filter drops the three adapter names and keeps the others in their original order.
  EXPECT_EQ(lm::filterFreezeKeys({"weight", "lora_a", "m", "lora_b", "bias"}), (V{"weight", "bias"}));
}

TEST(LoRALayerTest, FactoriesPickTheQuantizedKindAndItsWidth) {
  auto q = quantizedLayer();  // 64 inputs, 4 bits: 8 packed columns
  ASSERT_EQ(q->weight.shape(1), 8);
  auto lora = lm::LoRALinear::from(*q, 3, 1.0f);
  EXPECT_NE(dynamic_cast<lm::QLoRALinear*>(lora.get()), nullptr);
  // The adapter must be sized by the logical input width, not the packed one: 8 columns of 32 bits
  // at 4 bits per weight are 8 * 32 / 4 = 64 inputs.
  EXPECT_EQ(dynamic_cast<lm::QLoRALinear&>(*lora).loraA.shape(), (mx::Shape{64, 3}));
  EXPECT_NE(dynamic_cast<lm::QDoRALinear*>(lm::DoRALinear::from(*q, 3, 1.0f).get()), nullptr);
  // Wrapping an adapter again starts a new adapter over the same base arrays.
  auto twice = lm::LoRALinear::from(*lora, 3, 1.0f);
  EXPECT_EQ(twice->weight.descPtr(), q->weight.descPtr());
  EXPECT_NE(dynamic_cast<lm::QLoRALinear&>(*twice).loraA.descPtr(),
            dynamic_cast<lm::QLoRALinear&>(*lora).loraA.descPtr());
  // A reverted layer over a non-affine quantization keeps its mode; fused is affine.
  auto fp = mx::nn::QuantizedLinear::fromLinear(*plainLayer(false), 32, 4, mx::QuantizationMode::mxfp4);
  auto held = lm::LoRALinear::from(*fp, 2, 1.0f);
  auto& adapter = dynamic_cast<lm::LoRALayer&>(*held);
  // The temporary returned by reverted() lives until the end of the full expression, so reading
  // the mode within this one statement is valid.
  EXPECT_EQ(dynamic_cast<mx::nn::QuantizedLinear&>(*adapter.reverted()).mode, mx::QuantizationMode::mxfp4);
  auto fusedLayer = adapter.fused();  // held: a reference into the temporary would dangle
  auto& fusedFp = dynamic_cast<mx::nn::QuantizedLinear&>(*fusedLayer);
  EXPECT_EQ(fusedFp.mode, mx::QuantizationMode::affine);
  EXPECT_EQ(fusedFp.groupSize, 32);
  EXPECT_EQ(fusedFp.bits, 4);
}

// ---- Container ----

struct CountingDownloader : lm::RepositoryDownloader {
  // Returned for any repository asked for. Tests that leave it unset get an empty path, so they
  // must load from a local directory.
  fs::path folder;
  int calls = 0;
  std::vector<std::string> patterns;
  fs::path fetchRepository(const std::string&, const std::optional<std::string>&, const std::vector<std::string>& p,
                           bool, const lm::RepositoryFetchProgressHandler&) override {
    ++calls;
    // Holds the patterns of the latest call only; earlier ones are overwritten.
    patterns = p;
    return folder;
  }
};


// The names registered here form the parameter paths, such as "self_attn.q_proj", that adapter
// keys and saved tensor names must match.
class Block : public mx::nn::Module {
 public:
  // Default member initializers run before this body, so the pointers are already set when they
  // are registered as children.
  Block() {
    child("self_attn", attn);
    child("mlp", mlp);
    child("norm", norm);
  }
  struct Attention : mx::nn::Module {
    Attention() {
      child("q_proj", q);
      child("v_proj", v);
    }
    std::shared_ptr<mx::nn::Linear> q = std::make_shared<mx::nn::Linear>(32, 32);
    std::shared_ptr<mx::nn::Linear> v = std::make_shared<mx::nn::Linear>(32, 32);
  };
  struct Mlp : mx::nn::Module {
    Mlp() { child("up", up); }
    std::shared_ptr<mx::nn::Linear> up = std::make_shared<mx::nn::Linear>(32, 32);
  };
  Array operator()(const Array& x) const {
    // The two projections enter with different factors, so exchanging their weights or adapters
    // would change the output.
    Array h = x + (*attn->q)(x) * 0.5f + (*attn->v)(x);
    return (*norm)(h + (*mlp->up)(h));
  }
  std::shared_ptr<Attention> attn = std::make_shared<Attention>();
  std::shared_ptr<Mlp> mlp = std::make_shared<Mlp>();
  std::shared_ptr<mx::nn::RMSNorm> norm = std::make_shared<mx::nn::RMSNorm>(32);
};

// Deriving from LoRAModel is what lets adapters be applied; a plain LanguageModel is refused by
// load(), as a later test checks.
class TinyModel : public lm::LanguageModel, public lm::LoRAModel {
 public:
  explicit TinyModel(bool quantized = false) {
    for (int i = 0; i < 2; ++i) blocks.push_back(std::make_shared<Block>());
    // Blocks are registered by index, so parameters get names like "layers.1.mlp.up.weight".
    children("layers", blocks);
    // Must follow the registration of the children, since the walk over the model finds layers
    // through it. The width of 32 makes exactly one group per row.
    if (quantized) mx::nn::quantize(*this, 32, 4);
  }
  lm::PrepareResult prepare(const lm::LMInput& input, lm::KVCacheList&, std::optional<int>) override {
    return input.text;
  }
  Array operator()(const Array& x, lm::KVCacheList*) override {
    Array h = x;
    for (auto& b : blocks) h = (*b)(h);
    return h;
  }
  // The order matters: a configured layer count is taken from the end of this list, so 1 adapts
  // only block 1. The pointers don't own the blocks.
  std::vector<mx::nn::Module*> loraLayers() override { return {blocks[0].get(), blocks[1].get()}; }
  std::vector<std::shared_ptr<Block>> blocks;
};

lm::LoRAConfiguration configuration(int numLayers, const char* type = "lora",
                                    std::optional<std::vector<std::string>> keys = std::nullopt) {
  lm::LoRAConfiguration c;
  c.numLayers = numLayers;
  // Compared as a string because == on two char pointers would compare addresses. Any type other
  // than "dora" gives a LoRA configuration.
  c.fineTuneType = std::string(type) == "dora" ? lm::LoRAConfiguration::FineTuneType::dora
                                               : lm::LoRAConfiguration::FineTuneType::lora;
  c.loraParameters = {4, 2.0f, std::move(keys)};
  return c;
}

// Writes a folder as training does: both files.
void writeFolder(const fs::path& dir, const lm::LoRAContainer& c) {
  fs::create_directories(dir);
  orvek::testing::writeFile(dir / "adapter_config.json", c.configuration().encode().dump());
  mx::saveSafetensors(dir / "adapters.safetensors", c.parameters());
}

// A trained-looking adapter for the last block of `model` (q_proj and v_proj), its arrays random.
lm::LoRAContainer trainedAdapter(const char* type = "lora") {
  // fromModel() replaces layers in the model it is given, so a throwaway model supplies the names
  // and shapes.
  TinyModel scratch;
  auto c = lm::LoRAContainer::fromModel(scratch, configuration(1, type, std::vector<std::string>{"self_attn.q_proj", "self_attn.v_proj"}));
  std::unordered_map<std::string, Array> p;
  uint64_t seed = 20;
  // The seed advances with each array, so no two are drawn from the same key. Two layers give 4
  // arrays for LoRA and 6 for DoRA, which adds "m" to each.
  for (auto& [k, a] : c.parameters()) p.emplace(k, normal(a.shape(), seed++, 0.1f));
  return lm::LoRAContainer(c.configuration(), p);
}

// Reads the block's member rather than the registered child, so a replacement must reach the
// member too, which is what the forward pass calls. Any value other than "q" selects the v layer.
std::string layerName(TinyModel& m, int block, const char* which) {
  auto& attn = *m.blocks[block]->attn;
  return (std::string(which) == "q" ? attn.q : attn.v)->name();
}

TEST(LoRAContainerTest, FromModelFreezesAllButTheAdapterArrays) {
  TinyModel model;
  auto c = lm::LoRAContainer::fromModel(model, configuration(5));  // more than the blocks: all
  auto keys = keysOf(model.trainableParameters());
  EXPECT_EQ(keys.size(), 12u);  // 2 blocks x 3 linear layers x (lora_a, lora_b)
  for (auto& k : keys) EXPECT_TRUE(k.ends_with(".lora_a") || k.ends_with(".lora_b")) << k;
  EXPECT_EQ(c.parameters().size(), 12u);
  EXPECT_EQ(model.blocks[0]->mlp->up->name(), "LoRALinear");
  EXPECT_EQ(model.blocks[0]->norm->name(), "RMSNorm");
  // Without "keys" the default keys are every linear sub-layer path, each once.
  auto defaults = model.loraDefaultKeys();
  // Sorted so that the comparison doesn't depend on the walk's order. Both blocks hold the same
  // three paths, so equal vectors also prove that duplicates were dropped.
  std::sort(defaults.begin(), defaults.end());
  EXPECT_EQ(defaults, (std::vector<std::string>{"mlp.up", "self_attn.q_proj", "self_attn.v_proj"}));
}

TEST(LoRAContainerTest, SavedFolderLoadsFusesAndUnloads) {
  orvek::testing::TempDir tmp;
  mx::random::seed(28);  // the models' initial weights
  for (bool quantized : {false, true}) {
    for (const char* type : {"lora", "dora"}) {
      SCOPED_TRACE(std::string(type) + (quantized ? " on 4-bit" : " on float"));
      auto adapter = trainedAdapter(type);
      const fs::path dir = tmp / (std::string(type) + (quantized ? "-q" : "-f"));
      writeFolder(dir, adapter);
      TinyModel model(quantized);
      Array x = normal({1, 3, 32}, 9);
      Array base = model(x, nullptr);
      // Arrays are lazy; this computes the reference output before any layer is replaced.
      mx::eval(base);
      CountingDownloader downloader;
      auto loaded = lm::ModelAdapterFactory::shared().load(downloader, lm::ModelConfiguration::fromDirectory(dir));
      lm::load(model, *loaded);
      EXPECT_EQ(layerName(model, 1, "q"), std::string(quantized ? "Q" : "") + (type[0] == 'd' ? "DoRALinear" : "LoRALinear"));
      EXPECT_EQ(layerName(model, 0, "q"), quantized ? "QuantizedLinear" : "Linear");
      Array adapted = model(x, nullptr);
      // Without this check an adapter that loaded but had no effect would pass the comparisons
      // below.
      EXPECT_GT(maxDiff(adapted, base), 1e-3f);
      // The loaded arrays are the saved ones.
      for (auto& [k, a] : adapter.parameters()) {
        auto params = model.parameters();
        auto it = std::find_if(params.begin(), params.end(), [&](auto& p) { return p.first == k; });
        // Stops before the iterator is dereferenced if the saved name is absent from the adapted
        // model.
        ASSERT_NE(it, params.end()) << k;
        EXPECT_TRUE(mx::arrayEqual(it->second, a)) << k;
      }
      lm::unload(model, *loaded);
      EXPECT_TRUE(mx::arrayEqual(model(x, nullptr), base));  // unloading gives the base back exactly
      EXPECT_EQ(layerName(model, 1, "q"), quantized ? "QuantizedLinear" : "Linear");
      // The model is back on its plain layers here, so fuse() has to apply the adapter itself
      // before merging it.
      lm::fuse(model, *loaded);
      EXPECT_EQ(layerName(model, 1, "q"), quantized ? "QuantizedLinear" : "Linear");
      // Re-quantizing the merged weight rounds it to 4 bits again, hence the much wider tolerance
      // for the quantized model.
      EXPECT_LT(maxDiff(model(x, nullptr), adapted), quantized ? 0.3f : 1e-4f);
      // Unloading a fused model leaves the fused weights in place.
      Array fused = model(x, nullptr);
      lm::unload(model, *loaded);
      EXPECT_TRUE(mx::arrayEqual(model(x, nullptr), fused));
    }
  }
}

TEST(LoRAContainerTest, RefusedAdapterLeavesTheModelUnchanged) {
  auto adapter = trainedAdapter();
  TinyModel model;
  Array x = normal({1, 2, 32}, 11);
  Array base = model(x, nullptr);
  mx::eval(base);
  // Checks both the layer type and the output, since a half-applied adapter could keep one and
  // change the other.
  auto expectUnchanged = [&] {
    EXPECT_EQ(layerName(model, 1, "q"), "Linear");
    EXPECT_TRUE(mx::arrayEqual(model(x, nullptr), base));
  };
  // A wrong shape for "lora_a" (rank 4 configured, 3 given).
  auto p = adapter.parameters();
  p.at("layers.1.self_attn.q_proj.lora_a") = mx::zeros({32, 3});
  expectThrowWhat<lm::ModelAdapterError>(
      [&] { lm::load(model, lm::LoRAContainer(adapter.configuration(), p)); },
      "Invalid adapter: \"layers.1.self_attn.q_proj.lora_a\" has shape (32,3) where the adapted model has (32,4).");
  expectUnchanged();
  // "num_layers" 0 adapts nothing, so a non-empty file names no parameter.
  auto none = adapter.configuration();
  none.numLayers = 0;
  expectThrowWhat<lm::ModelAdapterError>(
      [&] { lm::load(model, lm::LoRAContainer(none, adapter.parameters())); },
      "Invalid adapter: \"layers.1.self_attn.q_proj.lora_a\" names no parameter of the adapted model.");
  expectUnchanged();
  // perform() with a failing body passes the failure on and leaves no adapter layers.
  EXPECT_THROW(lm::perform(model, adapter, [&]() -> int { throw std::runtime_error("body"); }), std::runtime_error);
  expectUnchanged();
  // perform() hands back the body's result, computed with the adapter in place, and the check
  // after it shows the layers were put back.
  EXPECT_GT(maxDiff(lm::perform(model, adapter, [&] { return model(x, nullptr); }), base), 1e-3f);
  expectUnchanged();
  // A "keys" entry naming a norm or nothing is skipped.
  TinyModel other;
  lm::LoRAContainer::fromModel(other, configuration(2, "lora", std::vector<std::string>{"norm", "nothing", "mlp.up"}));
  EXPECT_EQ(other.blocks[0]->mlp->up->name(), "LoRALinear");
  EXPECT_EQ(other.blocks[0]->norm->name(), "RMSNorm");
  // A model without adapter support.
  struct Plain : lm::LanguageModel {
    lm::PrepareResult prepare(const lm::LMInput& i, lm::KVCacheList&, std::optional<int>) override { return i.text; }
  } plain;
  expectThrowWhat<lm::ModelAdapterError>([&] { lm::load(plain, adapter); }, "incompatibleModelType");
  lm::unload(plain, adapter);  // does nothing
}

TEST(LoRAContainerTest, UntrustedFoldersAreRefused) {
  orvek::testing::TempDir tmp;
  auto adapter = trainedAdapter();
  // Agrees with the weights that writeFolder() saves, one layer at rank 4, so each case using it
  // is refused for its tampering alone.
  const std::string good = R"({"num_layers": 1, "fine_tune_type": "lora", "lora_parameters": {"rank": 4, "scale": 2.0}})";
  // A null tamper means the changed configuration is the whole case. An empty text marks a message
  // that contains the folder path and is filled in inside the loop.
  struct Case {
    const char* name;
    std::string config;
    std::function<void(const fs::path&)> tamper;
    std::string text;
  };
  auto weightsWith = [&](std::unordered_map<std::string, Array> arrays) {
    // Captures the arrays by value, because the closure runs long after the argument is gone. It
    // replaces the whole weights file, leaving only the given tensors.
    return [arrays](const fs::path& dir) { mx::saveSafetensors(dir / "adapters.safetensors", arrays); };
  };
  const std::vector<Case> cases = {
      {"negative num_layers", R"({"num_layers": -1, "fine_tune_type": "lora", "lora_parameters": {"rank": 4, "scale": 2.0}})", nullptr,
       "Invalid adapter: \"num_layers\" must be between 0 and 1000000, got -1."},
      {"absurd rank", R"({"num_layers": 1, "fine_tune_type": "lora", "lora_parameters": {"rank": 100000000, "scale": 2.0}})", nullptr,
       "Invalid adapter: \"rank\" must be between 1 and 65536, got 100000000."},
      {"foreign tensor", good, weightsWith({{"layers.1.self_attn.q_proj.weight", mx::zeros({32, 32})}}),
       "Invalid adapter: tensor \"layers.1.self_attn.q_proj.weight\" is not an array of a \"lora\" adapter."},
      {"magnitude in a lora file", good, weightsWith({{"layers.1.self_attn.q_proj.m", mx::zeros({32})}}),
       "Invalid adapter: tensor \"layers.1.self_attn.q_proj.m\" is not an array of a \"lora\" adapter."},
      {"rank disagrees", good, weightsWith({{"layers.1.self_attn.q_proj.lora_b", mx::zeros({8, 32})}}),
       "Invalid adapter: tensor \"layers.1.self_attn.q_proj.lora_b\" has shape (8,32), not (4,out)."},
      {"config is a link out of the folder", good,
       [&](const fs::path& dir) {
         // The link's target is itself a valid configuration, so the refusal can only come from
         // its being a link.
         orvek::testing::writeFile(tmp / "outside.json", good);
         fs::remove(dir / "adapter_config.json");
         fs::create_symlink(tmp / "outside.json", dir / "adapter_config.json");
       },
       ""},
      {"weights missing", good, [](const fs::path& dir) { fs::remove(dir / "adapters.safetensors"); }, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own folder, so a removed file or a link from one can't affect the next.
    const fs::path dir = tmp / ("case" + std::to_string(n++));
    writeFolder(dir, adapter);
    // Written before the tampering step, which may replace this very file; in the other order the
    // write would go through the link.
    orvek::testing::writeFile(dir / "adapter_config.json", c.config);
    if (c.tamper) c.tamper(dir);
    std::string text = c.text;
    if (std::string(c.name) == "config is a link out of the folder") {
      text = "Invalid adapter: \"adapter_config.json\" in '" + dir.string() + "' is not a regular file inside the folder.";
    } else if (std::string(c.name) == "weights missing") {
      text = "Invalid adapter: the folder '" + dir.string() + "' holds no \"adapters.safetensors\".";
    }
    expectThrowWhat<lm::ModelAdapterError>([&] { lm::LoRAContainer::fromDirectory(dir); }, text);
  }
  // An unknown fine_tune_type is a decoding error.
  const fs::path dir = tmp / "bad-type";
  writeFolder(dir, adapter);
  orvek::testing::writeFile(dir / "adapter_config.json",
                            R"({"num_layers": 1, "fine_tune_type": "qlora", "lora_parameters": {"rank": 4, "scale": 2.0}})");
  EXPECT_THROW(lm::LoRAContainer::fromDirectory(dir), lm::DecodingError);
}

TEST(LoRAContainerTest, ConfigurationEncodesItsKeysInOrder) {
  // With no keys set, the "keys" member is left out rather than written as null, and the scale
  // keeps its decimal point.
  EXPECT_EQ(configuration(3).encode().dump(),
            R"({"num_layers":3,"fine_tune_type":"lora","lora_parameters":{"rank":4,"scale":2.0}})");
  EXPECT_EQ(configuration(1, "dora", std::vector<std::string>{"a.b"}).encode().dump(),
            R"({"num_layers":1,"fine_tune_type":"dora","lora_parameters":{"rank":4,"scale":2.0,"keys":["a.b"]}})");
}

// ---- Factory ----

TEST(ModelAdapterFactoryTest, FindsTheKindAndItsCreator) {
  orvek::testing::TempDir tmp;
  auto adapter = trainedAdapter("dora");
  writeFolder(tmp / "dora", adapter);
  CountingDownloader downloader;
  // Only the hub load below uses this folder. The local load reads its own directory and must not
  // call the downloader.
  downloader.folder = tmp / "dora";
  auto& factory = lm::ModelAdapterFactory::shared();
  auto local = factory.load(downloader, lm::ModelConfiguration::fromDirectory(tmp / "dora"));
  EXPECT_EQ(downloader.calls, 0);
  EXPECT_NE(dynamic_cast<lm::LoRAContainer*>(local.get()), nullptr);
  factory.load(downloader, lm::ModelConfiguration::fromHub("org/adapter"));
  EXPECT_EQ(downloader.calls, 1);
  EXPECT_EQ(downloader.patterns, (std::vector<std::string>{"*.safetensors", "*.json", "*.jinja"}));
  // Letter case matters; a registered kind is used, and may replace a built-in one.
  orvek::testing::writeFile(tmp / "dora" / "adapter_config.json", R"({"fine_tune_type": "LoRA"})");
  // The configuration now holds nothing but the type, so the type has to be looked up before the
  // other fields are required.
  expectThrowWhat<lm::ModelAdapterError>([&] { factory.load(downloader, lm::ModelConfiguration::fromDirectory(tmp / "dora")); },
                                         "unsupportedAdapterType(\"LoRA\")");
  // A separate registry keeps the extra kind out of the shared factory, which other tests in the
  // process also use.
  lm::ModelAdapterFactory own(std::make_shared<lm::ModelAdapterTypeRegistry>());
  int created = 0;
  // The creator ignores the folder and returns a container made from the adapter above. It
  // captures by reference, so the counter and the adapter must still exist when load() calls it.
  own.registry().registerAdapterType("LoRA", [&](const fs::path&) {
    ++created;
    return std::make_shared<lm::LoRAContainer>(adapter);
  });
  own.load(downloader, lm::ModelConfiguration::fromDirectory(tmp / "dora"));
  EXPECT_EQ(created, 1);
}

}  // namespace
