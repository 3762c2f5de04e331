// Module trees: dotted paths, verified updates, quantization by path, freezing.
#include <gtest/gtest.h>

#include "platform/mlx/MLX.h"
#include "platform/testing/ExpectThrow.h"

namespace {

using mx::Array;
using orvek::testing::expectThrowWhat;
namespace nn = mx::nn;

// One decoder-like layer with a child held by shared pointer, a child held by value and an
// underscore-named array, so the tests can compare how each kind of member is listed, swapped and
// refused.
class Block : public nn::Module {
 public:
  // Member initialisers run before this body, so each member already holds its layer or array when
  // it is registered. The registration order is also the order the path lists below expect.
  Block() {
    child("q_proj", qProj);
    child("norm", norm);
    // Registered like any parameter, yet no expected path list contains it: a name that starts
    // with an underscore stays out of parameters().
    parameter("_private", hidden);
  }
  // Declared as a pointer to the base Linear because quantize later puts a QuantizedLinear into
  // this very member. Without a bias it contributes one path, "q_proj.weight".
  std::shared_ptr<nn::Linear> qProj = std::make_shared<nn::Linear>(64, 32, false);
  nn::RMSNorm norm{32};
  Array hidden = mx::zeros({2});
};

// The two blocks are registered as a list, so their position becomes a path segment, as in
// "layers.1.norm.weight".
class Model : public nn::Module {
 public:
  Model() {
    child("embed_tokens", embed);
    children("layers", layers);
    child("lm_head", head);
  }
  std::shared_ptr<nn::Embedding> embed = std::make_shared<nn::Embedding>(16, 64);
  std::vector<std::shared_ptr<Block>> layers{std::make_shared<Block>(), std::make_shared<Block>()};
  std::shared_ptr<nn::Linear> head = std::make_shared<nn::Linear>(32, 16, true);
};

// Keeps the order of the parameters, so a comparison with a literal list checks the order as well
// as the names.
std::vector<std::string> names(const nn::NamedArrays& params) {
  std::vector<std::string> out;
  for (auto& [k, v] : params) out.push_back(k);
  return out;
}

TEST(ModuleTest, ParametersHaveDottedPaths) {
  Model m;
  EXPECT_EQ(names(m.parameters()),
            (std::vector<std::string>{"embed_tokens.weight", "layers.0.q_proj.weight",
                                      "layers.0.norm.weight", "layers.1.q_proj.weight",
                                      "layers.1.norm.weight", "lm_head.weight", "lm_head.bias"}));
  // A leaf has no child modules, so "layers.0" is absent here while its two children are listed.
  std::vector<std::string> leaves;
  for (auto& [p, mod] : m.leafModules()) leaves.push_back(p);
  EXPECT_EQ(leaves, (std::vector<std::string>{"embed_tokens", "layers.0.q_proj", "layers.0.norm",
                                              "layers.1.q_proj", "layers.1.norm", "lm_head"}));
}

TEST(ModuleTest, UpdateIsVerified) {
  Model m;
  std::unordered_map<std::string, Array> w;
  // Every path gets a value of the right shape, so this full map passes the default checks. The
  // failing cases below copy it and each change one entry, which ties each message to one cause.
  for (auto& [k, v] : m.parameters()) w.emplace(k, mx::zerosLike(v));
  m.update(w);
  EXPECT_EQ(m.head->bias->toVector<float>(), std::vector<float>(16, 0.0f));
  auto missing = w;
  missing.erase("layers.1.norm.weight");
  expectThrowWhat<mx::Error>([&] { m.update(missing); },
                             "[Module::update] Key \"layers.1.norm.weight\" was not set: the "
                             "update holds no value for this parameter.");
  auto extra = w;
  extra.emplace("layers.0.q_proj.scales", mx::zeros({1}));
  expectThrowWhat<mx::Error>([&] { m.update(extra); },
                             "[Module::update] Unhandled key \"layers.0.q_proj.scales\": no "
                             "parameter of the module has this path.");
  auto shape = w;
  // The head maps 32 inputs to 16 outputs and stores its weight as outputs by inputs, (16,32), so
  // 33 columns must be rejected.
  shape.at("lm_head.weight") = mx::zeros({16, 33});
  expectThrowWhat<mx::Error>(
      [&] { m.update(shape); },
      "[Module::update] Mismatched shape for \"lm_head.weight\": expected (16,32), got (16,33).");
  // Nothing was replaced by the failed updates; a partial update without checks works.
  m.update({{"lm_head.bias", mx::ones({16})}}, nn::verifyNone);
  EXPECT_EQ(m.head->bias->toVector<float>(), std::vector<float>(16, 1.0f));
}

// A layer that may lack "bias" in the weights: it keeps its own value then.
class OptionalBias : public nn::Module {
 public:
  OptionalBias() {
    parameter("weight", weight);
    parameter("bias", bias);
  }
  // Called for a parameter the update lacks. Returning without calling the base accepts the
  // absence and the old value stays; passing it on to the base keeps the normal refusal for
  // "weight".
  void updateMissing(const std::string& parameter, unsigned verify, const std::string& path,
                     const std::string& modulePath) override {
    // Joins the arguments into one string so a single comparison checks them all, for example
    // "bias|blocks.0.bias|blocks.0|7", where 7 is the mask a default update passes on.
    offered.push_back(parameter + "|" + path + "|" + modulePath + "|" + std::to_string(verify));
    if (parameter != "bias") nn::Module::updateMissing(parameter, verify, path, modulePath);
  }
  Array weight = mx::zeros({2});
  Array bias = mx::full({2}, 3.0f);
  std::vector<std::string> offered;
};

class Owner : public nn::Module {
 public:
  Owner() { children("blocks", blocks); }
  std::vector<std::shared_ptr<OptionalBias>> blocks{std::make_shared<OptionalBias>(),
                                                    std::make_shared<OptionalBias>()};
};

TEST(ModuleTest, MissingParametersAreOfferedToTheirModule) {
  Owner m;
  // Three of the four parameters are supplied; blocks.0.bias is the one left to be offered to its
  // module.
  m.update({{"blocks.0.weight", mx::ones({2})}, {"blocks.1.weight", mx::ones({2})},
            {"blocks.1.bias", mx::ones({2})}});
  EXPECT_EQ(m.blocks[0]->offered, std::vector<std::string>{"bias|blocks.0.bias|blocks.0|7"});
  EXPECT_TRUE(m.blocks[1]->offered.empty());
  EXPECT_EQ(m.blocks[0]->bias.toVector<float>(), std::vector<float>(2, 3.0f));
  EXPECT_EQ(m.blocks[0]->weight.toVector<float>(), std::vector<float>(2, 1.0f));
  EXPECT_EQ(m.blocks[1]->bias.toVector<float>(), std::vector<float>(2, 1.0f));
  // A refused absence fails before anything is replaced; without the check nothing is offered.
  Owner fresh;
  // The supplied bias is valid, but the missing weight fails the update. The bias must still be 3
  // afterwards, which shows that checking ends before replacing starts.
  expectThrowWhat<mx::Error>(
      [&] { fresh.update({{"blocks.0.bias", mx::ones({2})}}, nn::allModelKeysSet); },
      "[Module::update] Key \"blocks.0.weight\" was not set: the update holds no value for this "
      "parameter.");
  EXPECT_EQ(fresh.blocks[0]->bias.toVector<float>(), std::vector<float>(2, 3.0f));
  // The refused update above recorded its offer of "weight", so the list is emptied to show what
  // the next call alone adds.
  fresh.blocks[0]->offered.clear();
  fresh.update({{"blocks.0.bias", mx::ones({2})}}, nn::noUnusedKeys);
  EXPECT_TRUE(fresh.blocks[0]->offered.empty());
}

TEST(ModuleTest, QuantizeSwapsLeavesChosenByPath) {
  Model m;
  std::vector<std::string> asked;
  // The callback's answer decides for each path: a spec sets group size and bits for that layer,
  // and nullopt leaves the layer as it is.
  nn::quantize(
      m, 32, 4, mx::QuantizationMode::affine,
      [&](const std::string& path, const nn::Module&) -> std::optional<nn::QuantizationSpec> {
        asked.push_back(path);
        if (path == "lm_head") return std::nullopt;
        if (path == "layers.1.q_proj") return nn::QuantizationSpec{32, 8};
        return nn::QuantizationSpec{32, 4};
      });
  // Only layers with a quantized form are asked (not the norms).
  EXPECT_EQ(asked, (std::vector<std::string>{"embed_tokens", "layers.0.q_proj", "layers.1.q_proj",
                                             "lm_head"}));
  auto q0 = std::dynamic_pointer_cast<nn::QuantizedLinear>(m.layers[0]->qProj);
  auto q1 = std::dynamic_pointer_cast<nn::QuantizedLinear>(m.layers[1]->qProj);
  ASSERT_TRUE(q0 && q1);
  EXPECT_EQ(q0->bits, 4);
  EXPECT_EQ(q1->bits, 8);
  // 64 weights of 8 bits fill 512 bits, which is 16 words of 32 bits per row; at 4 bits it would
  // be 8.
  EXPECT_EQ(q1->weight.shape(), (mx::Shape{32, 16}));
  EXPECT_FALSE(std::dynamic_pointer_cast<nn::QuantizedLinear>(m.head));
  EXPECT_TRUE(std::dynamic_pointer_cast<nn::QuantizedEmbedding>(m.embed));
  auto params = names(m.parameters());
  EXPECT_NE(std::find(params.begin(), params.end(), "layers.0.q_proj.scales"), params.end());
  EXPECT_NE(std::find(params.begin(), params.end(), "embed_tokens.biases"), params.end());
  // Quantized weights are frozen.
  auto trainable = names(m.trainableParameters());
  EXPECT_EQ(std::find(trainable.begin(), trainable.end(), "layers.0.q_proj.weight"),
            trainable.end());
  // Freezing is limited to the quantized layers, so the norm beside them stays trainable.
  EXPECT_NE(std::find(trainable.begin(), trainable.end(), "layers.0.norm.weight"), trainable.end());
  // The swapped layer computes with its quantized weights.
  Array x = mx::random::normal({1, 64}, mx::float32, std::nullopt, 1.0f, mx::random::key(1));
  Array y = (*m.layers[0]->qProj)(x);
  EXPECT_EQ(y.shape(), (mx::Shape{1, 32}));
  // FP modes have no biases.
  Model f;
  // A fresh model is used because the layers of the first are already swapped. Group size and bits
  // are left to the mode.
  nn::quantize(f, std::nullopt, std::nullopt, mx::QuantizationMode::mxfp4);
  auto fq = std::dynamic_pointer_cast<nn::QuantizedLinear>(f.head);
  ASSERT_TRUE(fq);
  EXPECT_FALSE(fq->biases.has_value());
  EXPECT_EQ(fq->scales.dtype(), mx::uint8);
  expectThrowWhat<mx::Error>(
      [&] { f.updateModule("layers.0.norm", std::make_shared<nn::Linear>(2, 2)); },
      "[Module::updateModule] The module at \"layers.0.norm\" cannot be replaced by a module of "
      "another kind.");
}

TEST(ModuleTest, FreezeAndLayers) {
  Model m;
  m.freeze();
  EXPECT_TRUE(m.trainableParameters().empty());
  m.unfreeze();
  EXPECT_EQ(m.trainableParameters().size(), m.parameters().size());
  // The call recurses and freezes by key: block 0 holds q_proj.weight and norm.weight, hence
  // exactly two fewer trainable parameters.
  m.layers[0]->freeze(true, std::vector<std::string>{"weight"});
  EXPECT_EQ(m.trainableParameters().size(), m.parameters().size() - 2);
  nn::LayerNorm ln(4);
  EXPECT_EQ(names(ln.parameters()), (std::vector<std::string>{"weight", "bias"}));
  nn::LayerNorm plain(4, 1e-5f, false);
  EXPECT_TRUE(plain.parameters().empty());
  nn::RoPE rope(8);
  Array x = mx::random::normal({1, 2, 3, 8}, mx::float32, std::nullopt, 1.0f, mx::random::key(2));
  // The layer's defaults are spelled out in the direct call, and both use offset 5, so an offset
  // the layer dropped would show as a difference.
  EXPECT_TRUE(mx::allclose(rope(x, 5), mx::fast::rope(x, 8, false, 10000.0f, 1.0f, 5)));
  Array ids({1, 2});
  EXPECT_EQ((*m.embed)(ids).shape(), (mx::Shape{2, 64}));
  // The embedding table is (16,64); used as an output layer it maps 64 features to 16 scores per
  // row.
  EXPECT_EQ(m.embed->asLinear(mx::zeros({3, 64})).shape(), (mx::Shape{3, 16}));
}

}  // namespace
