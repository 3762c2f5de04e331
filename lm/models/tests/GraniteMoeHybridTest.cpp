// GraniteMoeHybrid: the configuration's optional keys and refusals, the layer list's caches,
// heads and first indices, the checkpoint layouts its sanitising accepts (shared_mlp names of a
// dense model, packed and per-expert banks of an expert model), causal attention without
// caches, and the refusal of caches of the wrong kind.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lm/common/ArraysCache.h"
#include "lm/common/JSONDecoder.h"
#include "lm/common/RoPE.h"
#include "lm/models/GraniteMoeHybrid.h"
#include "lm/models/ModelArchitectureError.h"
#include "lm/models/tests/ModelChecks.h"
#include "platform/mlx/Ops.h"
#include "platform/testing/ExpectThrow.h"
#include "platform/testing/TempDir.h"
#include "tools/lm/ModelFolderWriter.h"

namespace lm {
namespace {

using fixtures::TinyModelSpec;

TinyModelSpec withExperts() { return TinyModelSpec::ofType("granitemoehybrid"); }

TinyModelSpec dense() {
  TinyModelSpec s = withExperts();
  // A JSON null for the key switches the experts off, so the model's layers get an mlp instead of
  // expert banks. The key is overridden rather than removed, and the null also shows in
  // extraConfig.dump(), which tells the two specs apart in test traces.
  s.extraConfig["num_local_experts"] = nullptr;
  return s;
}

// Dumps the JSON to text and parses it again, so each test configuration takes the decoder's text
// path. A missing required key surfaces here as DecodingError, before a model is built.
GraniteMoeHybridConfiguration decoded(const nlohmann::json& j) {
  return JSONDecoder::json5().decode<GraniteMoeHybridConfiguration>(j.dump());
}

// f throws ModelArchitectureError whose message holds `text`.
template <class F>
void expectRefused(F&& f, const std::string& text) {
  // Only ModelArchitectureError is caught. An exception of another type leaves the helper and
  // fails the calling test, so a refusal of the wrong kind cannot pass as the expected one. The
  // message is matched as a substring, so callers may give just the key's name.
  try {
    f();
    ADD_FAILURE() << "nothing thrown, expected " << text;
  } catch (const ModelArchitectureError& e) {
    EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
  }
}

// Ten token ids, all below the vocabulary size of 96 that the logits' last dimension shows. Keep
// new ids under that bound. Id 0 is included on purpose as an ordinary token in mid-prompt.
const std::vector<int> kPrompt = {5, 17, 3, 88, 42, 0, 61, 9, 33, 71};

TEST(GraniteMoeHybridTest, ConfigurationDefaultsStepLimitsAndRefusals) {
  // The smallest configuration that still decodes: the loop strips optional keys, and the rest of
  // this test works on copies of it. A key that becomes required must leave the loop, or every
  // case below fails at decoding.
  nlohmann::json minimal = withExperts().config();
  for (const char* key : {"model_type", "mlp_bias", "tie_word_embeddings", "time_step_limit", "mamba_conv_bias", "mamba_proj_bias"}) {
    minimal.erase(key);
  }
  const auto c = decoded(minimal);
  EXPECT_EQ(c.modelType, "granitemoehybrid");
  EXPECT_TRUE(c.tieWordEmbeddings);
  EXPECT_FALSE(c.mlpBias);
  EXPECT_EQ(c.positionEmbeddingType, "rope");
  // An absent convolution bias stays an empty optional instead of taking a default, so the
  // configuration still knows that the key was not given.
  EXPECT_FALSE(c.mambaConvBias.has_value());
  EXPECT_TRUE(c.useMoE());
  const auto round = decoded(c.encode());
  EXPECT_EQ(round.layerTypes, c.layerTypes);
  EXPECT_EQ(round.numExpertsPerToken, c.numExpertsPerToken);
  // An unset optional is left out of the encoded JSON, not written as null, so encoding and
  // decoding again keeps "absent" as absent.
  EXPECT_FALSE(round.encode().contains("time_step_limit"));
  // Each required key is erased from a fresh copy of the minimal configuration, so that key alone
  // can cause the DecodingError.
  for (const char* key : {"attention_bias", "layer_types", "logits_scaling", "residual_multiplier", "max_position_embeddings"}) {
    nlohmann::json j = minimal;
    j.erase(key);
    EXPECT_THROW(decoded(j), DecodingError) << key;
  }

  struct Limits {
    nlohmann::json value;
    float lower, upper;
  };
  // An absent or empty list gives the default range 0.001 to 100. Otherwise the first element is
  // the lower limit and the last the upper: {0.25} gives 0.25 for both, and {0.1, 3.0, 2.0} gives
  // 0.1 and 2.0, which shows that the upper limit is the last element and not the largest.
  for (const Limits& l : std::vector<Limits>{{nullptr, 0.001f, 100.0f},
                                              {nlohmann::json::array(), 0.001f, 100.0f},
                                              {{0.25}, 0.25f, 0.25f},
                                              {{0.0, 8.0}, 0.0f, 8.0f},
                                              {{0.1, 3.0, 2.0}, 0.1f, 2.0f}}) {
    SCOPED_TRACE(l.value.dump());
    nlohmann::json j = minimal;
    // Null in the table means that the key stays absent; it is never written into the
    // configuration as a JSON null.
    if (!l.value.is_null()) j["time_step_limit"] = l.value;
    const TimeStepLimit limit = decoded(j).stepLimit();
    EXPECT_EQ(limit.lower, l.lower);
    EXPECT_EQ(limit.upper, l.upper);
  }

  struct Refusal {
    const char* key;
    nlohmann::json value;  // null removes the key
    std::string message;
  };
  // The first four rows remove a key that decoding tolerates but that building an expert or mamba
  // layer needs. In the "cross" row the bad name follows a valid one, so checking just the first
  // entry would not be enough. The last row asks for 5 experts per token where the model's banks
  // hold 4.
  for (const Refusal& r : std::vector<Refusal>{
           {"num_experts_per_tok", nullptr, "GraniteMoeHybridMoE requires MoE parameters in the configuration"},
           {"shared_intermediate_size", nullptr, "GraniteMoeHybridSharedMLP requires shared_intermediate_size when MoE is enabled"},
           {"mamba_d_state", nullptr, "GraniteMoeHybridMamba2Mixer requires Mamba parameters in the configuration"},
           {"mamba_n_groups", nullptr, "GraniteMoeHybridMamba2Mixer requires Mamba parameters in the configuration"},
           {"layer_types", {"mamba", "cross"}, "Unknown layer type: cross"},
           {"vocab_size", 0, "vocab_size"},
           {"num_attention_heads", 0, "num_attention_heads"},
           {"mamba_n_groups", 3, "mamba_n_groups"},
           {"num_experts_per_tok", 5, "num_experts_per_tok"},
       }) {
    SCOPED_TRACE(std::string(r.key) + " " + r.value.dump());
    nlohmann::json j = minimal;
    if (r.value.is_null()) {
      j.erase(r.key);
    } else {
      j[r.key] = r.value;
    }
    // Decoding and construction both run inside the lambda, so the refusal may come from either
    // step as long as it is a ModelArchitectureError.
    expectRefused([&] { GraniteMoeHybridModel{decoded(j)}; }, r.message);
  }
  // Without experts the expert keys are not needed; without mamba layers the mixer keys.
  nlohmann::json j = minimal;
  j["num_local_experts"] = 0;
  j.erase("num_experts_per_tok");
  j.erase("shared_intermediate_size");
  // The braces build a one-element array, not a string. With attention as the sole layer type no
  // mamba mixer is built, which is why the missing mamba_n_heads does no harm.
  j["layer_types"] = {"attention"};
  j.erase("mamba_n_heads");
  GraniteMoeHybridModel attentionOnly(decoded(j));
  EXPECT_TRUE(attentionOnly.model->layers[0]->mlp);
  EXPECT_FALSE(attentionOnly.model->layers[0]->blockSparseMoE);
  // A null result from the cast means that the rotary embedding is some type other than NoPE, as
  // the default position type "rope" requires.
  EXPECT_EQ(dynamic_cast<const NoPE*>(&attentionOnly.model->layers[0]->selfAttention->rope()), nullptr);
  j["position_embedding_type"] = "nope";
  // The temporary model lives until the comparison ends, so the pointer is valid while it is
  // tested. Storing it for later use would need a named model, as above.
  EXPECT_NE(dynamic_cast<const NoPE*>(&GraniteMoeHybridModel(decoded(j)).model->layers[0]->selfAttention->rope()), nullptr);
}

TEST(GraniteMoeHybridTest, TheLayerTypesGiveCachesHeadsAndFirstIndices) {
  using Types = std::vector<std::string>;
  // One head count per layer: 0 for a mamba layer, which has no key-value heads, and 2 for an
  // attention layer. The first indices are empty, not 0 or -1, when the list has no layer of that
  // type.
  struct Row {
    Types types;
    std::vector<int> kvHeads;
    std::optional<std::size_t> firstAttention, firstMamba;
  };
  for (const Row& row : std::vector<Row>{{{"mamba", "attention", "mamba"}, {0, 2, 0}, 1, 0},
                                         {{"attention", "mamba"}, {2, 0}, 0, 1},
                                         {{"mamba"}, {0}, std::nullopt, 0},
                                         {{}, {}, std::nullopt, std::nullopt}}) {
    SCOPED_TRACE(row.types.size());
    nlohmann::json c = withExperts().config();
    // Only layer_types changes here, so the number of layers and caches must follow the list's
    // length. The last row has no layers at all, and the model must still turn tokens into logits.
    c["layer_types"] = row.types;
    GraniteMoeHybridModel model(decoded(c));
    EXPECT_EQ(model.kvHeads(), row.kvHeads);
    EXPECT_EQ(model.model->firstAttentionIndex, row.firstAttention);
    EXPECT_EQ(model.model->firstMambaIndex, row.firstMamba);
    auto caches = model.newCache(std::nullopt);
    // A fatal assertion, because the loop indexes row.types by cache position and would read past
    // its end if there were more caches than types.
    ASSERT_EQ(caches.size(), row.types.size());
    for (std::size_t i = 0; i < caches.size(); ++i) {
      // Comparing the two conditions checks both directions: a mamba layer must get a MambaCache
      // and an attention layer must not.
      EXPECT_EQ(dynamic_cast<MambaCache*>(caches[i].get()) != nullptr, row.types[i] == "mamba") << i;
    }
    EXPECT_EQ(model(testing::tokenArray({1, 2, 3}), &caches).shape(), (mx::Shape{1, 3, 96}));
  }
}

// Without caches a later token never reaches earlier positions (attention is causal for several
// tokens), dense and with experts; the caches of a chunked prompt give the cache-free logits.
TEST(GraniteMoeHybridTest, CacheFreeCallsAreCausalAndChunkedCallsMatchThem) {
  for (const TinyModelSpec& spec : {withExperts(), dense()}) {
    SCOPED_TRACE(spec.extraConfig.dump());
    orvek::testing::TempDir dir;
    fixtures::writeModelFolder(dir.path(), spec);
    auto model = fixtures::loadModelFolder(dir.path());
    // The check returns a description of the first problem, or an empty string when there is none,
    // so comparing with "" prints that description on failure.
    EXPECT_EQ(testing::checkLaterTokensLeaveEarlierLogits(*model, kPrompt, 4, 1e-5), "");
    EXPECT_EQ(testing::checkChunkedEqualsCacheFree(*model, kPrompt, 2, std::nullopt, 1e-4), "");
  }
}

// The checkpoint layouts give the converted folder's logits: conv weights [C, 1, K], a dense
// model's gate and up projections packed into shared_mlp.input_linear, an expert model's
// banks packed into block_sparse_moe.input_linear (along the rows of each expert), float
// and 4-bit, tied and untied.
TEST(GraniteMoeHybridTest, CheckpointLayoutsGiveTheConvertedLogits) {
  struct Case {
    TinyModelSpec spec;
    std::string packed;
    mx::Shape packedShape;
  };
  std::vector<Case> cases;
  // Zero stands for float weights and leaves the spec's quantization untouched. The dense model is
  // tied when float and untied when 4-bit, so two cases cover both settings.
  for (int bits : {0, 4}) {
    TinyModelSpec e = withExperts(), d = dense();
    if (bits) e.quantizationBits = d.quantizationBits = bits;
    d.tieWordEmbeddings = !bits;
    // The 256 rows are gate and up stacked, 128 each. At 4 bits a row of 64 values takes 256 bits,
    // that is 8 words of 32 bits, so only the last dimension shrinks. The leading 4 is the expert
    // count.
    cases.push_back({e, "model.layers.1.block_sparse_moe.input_linear.weight", bits ? mx::Shape{4, 256, 8} : mx::Shape{4, 256, 64}});
    cases.push_back({d, "model.layers.1.shared_mlp.input_linear.weight", bits ? mx::Shape{256, 8} : mx::Shape{256, 64}});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.packed + (c.spec.quantizationBits ? " 4-bit" : " float"));
    orvek::testing::TempDir dir;
    TinyModelSpec checkpoint = c.spec;
    checkpoint.checkpointLayout = true;
    fixtures::writeModelFolder(dir / "converted", c.spec);
    fixtures::writeModelFolder(dir / "checkpoint", checkpoint);
    const auto stored = fixtures::readWeights(dir / "checkpoint");
    // These shape checks prove that the folder really holds the checkpoint layout. Without them
    // the test could pass by comparing two converted folders.
    EXPECT_EQ(stored.at("model.layers.0.mamba.conv1d.weight").shape(), (mx::Shape{80, 1, 3}));
    EXPECT_EQ(stored.at(c.packed).shape(), c.packedShape);
    // The logits are compared exactly, with no tolerance: sanitising only rearranges the stored
    // values, so both folders must load to identical weights.
    const auto expected = testing::rows((*fixtures::loadModelFolder(dir / "converted"))(testing::tokenArray(kPrompt), nullptr));
    EXPECT_EQ(testing::rows((*fixtures::loadModelFolder(dir / "checkpoint"))(testing::tokenArray(kPrompt), nullptr)), expected);
  }
}

// Per-expert tensors are stacked into the banks, scales and biases alike; a missing expert is
// refused naming it. A tied model drops a checkpoint's lm_head.
TEST(GraniteMoeHybridTest, SanitizeStacksPerExpertTensorsAndDropsATiedHead) {
  TinyModelSpec spec = withExperts();
  spec.tieWordEmbeddings = true;
  GraniteMoeHybridModel model(decoded(spec.config()));
  auto perExpert = [](int experts) {
    WeightMap w;
    // Every tensor is filled with its expert's index, negated for biases, so a slice of the
    // stacked bank shows which expert it came from.
    for (int e = 0; e < experts; ++e) {
      const std::string p = "model.layers.2.block_sparse_moe.experts." + std::to_string(e) + ".";
      for (const char* proj : {"gate_proj", "up_proj", "down_proj"}) {
        w.insert_or_assign(p + proj + ".weight", mx::full({3, 2}, static_cast<float>(e)));
        w.insert_or_assign(p + proj + ".scales", mx::full({3, 1}, static_cast<float>(e)));
        w.insert_or_assign(p + proj + ".biases", mx::full({3, 1}, static_cast<float>(-e)));
      }
    }
    w.insert_or_assign("lm_head.weight", mx::zeros({96, 64}));
    return w;
  };
  const WeightMap out = model.sanitize(perExpert(4));
  // Four experts with three projections of three tensors each make 36 tensors, plus lm_head.
  // Stacking leaves one bank per projection and kind, 3 x 3 = 9, and the tied head is gone.
  EXPECT_EQ(out.size(), 9u);
  EXPECT_FALSE(out.count("lm_head.weight"));
  for (const char* suffix : {"weight", "scales", "biases"}) {
    const auto& bank = out.at(std::string("model.layers.2.block_sparse_moe.switch_mlp.up_proj.") + suffix);
    EXPECT_EQ(bank.shape(0), 4) << suffix;
    // Slice 3 along the first axis must hold expert 3's value, which pins the stacking order as
    // well as the count.
    EXPECT_EQ(mx::take(bank, 3, 0).toVector<float>()[0], std::string(suffix) == "biases" ? -3.0f : 3.0f) << suffix;
  }
  WeightMap missing = perExpert(4);
  // Only the scales of one projection are removed while its weight and biases stay, so
  // completeness has to be checked for each kind of tensor.
  missing.erase("model.layers.2.block_sparse_moe.experts.2.down_proj.scales");
  expectRefused([&] { model.sanitize(missing); }, "model.layers.2.block_sparse_moe.experts.2.down_proj.scales");
}

// The shared_mlp names of a dense checkpoint are rewritten for the layers below
// "num_hidden_layers" only (however large it is); an expert bank of odd height splits with the
// extra row in up_proj.
TEST(GraniteMoeHybridTest, SanitizeVisitsTheConfiguredLayersAndSplitsOddBanks) {
  auto sharedNames = [] {
    WeightMap w;
    for (int i : {0, 1, 2}) {
      const std::string p = "model.layers." + std::to_string(i) + ".shared_mlp.";
      // The rows are [0,1], [2,3], [4,5], [6,7]. The first two become gate_proj and the last two
      // up_proj, so swapped halves would show in the values below.
      w.insert_or_assign(p + "input_linear.weight", mx::reshape(mx::arange(0, 8, 1, mx::float32), {4, 2}));
      w.insert_or_assign(p + "output_linear.weight", mx::zeros({2, 2}));
    }
    return w;
  };
  // With 2, the names of layer 2 lie outside the configured range. With 10^15, a loop counting up
  // to the configured number would never finish in practice, so the work has to be bounded by the
  // tensors present. Building the model stays cheap because its layers come from layer_types.
  for (const std::int64_t layers : {std::int64_t{2}, std::int64_t{1000000000000000}}) {
    SCOPED_TRACE(layers);
    nlohmann::json c = dense().config();
    c["num_hidden_layers"] = layers;
    GraniteMoeHybridModel model(decoded(c));
    const WeightMap out = model.sanitize(sharedNames());
    EXPECT_EQ(out.at("model.layers.1.mlp.gate_proj.weight").toVector<float>(), (std::vector<float>{0, 1, 2, 3}));
    EXPECT_EQ(out.at("model.layers.1.mlp.up_proj.weight").toVector<float>(), (std::vector<float>{4, 5, 6, 7}));
    EXPECT_TRUE(out.count("model.layers.0.mlp.down_proj.weight"));
    EXPECT_EQ(out.count("model.layers.2.shared_mlp.input_linear.weight"), layers == 2 ? 1u : 0u);
  }
  GraniteMoeHybridModel experts(decoded(withExperts().config()));
  WeightMap odd;
  // Five rows split as 5 / 2 = 2 for gate_proj and the remaining 3 for up_proj. The split follows
  // the tensor's own height, not the configured sizes, which is why such a small bank is accepted.
  odd.insert_or_assign("model.layers.0.block_sparse_moe.input_linear.weight", mx::zeros({4, 5, 2}));
  odd.insert_or_assign("model.layers.0.block_sparse_moe.output_linear.weight", mx::zeros({4, 2, 3}));
  const WeightMap out = experts.sanitize(odd);
  EXPECT_EQ(out.at("model.layers.0.block_sparse_moe.switch_mlp.gate_proj.weight").shape(), (mx::Shape{4, 2, 2}));
  EXPECT_EQ(out.at("model.layers.0.block_sparse_moe.switch_mlp.up_proj.weight").shape(), (mx::Shape{4, 3, 2}));
  EXPECT_EQ(out.at("model.layers.0.block_sparse_moe.switch_mlp.down_proj.weight").shape(), (mx::Shape{4, 2, 3}));
  EXPECT_EQ(out.size(), 3u);
}

TEST(GraniteMoeHybridTest, CachesOfTheWrongKindAreRefusedNamingTheLayer) {
  orvek::testing::TempDir dir;
  fixtures::writeModelFolder(dir.path(), withExperts());
  auto model = fixtures::loadModelFolder(dir.path());
  KVCacheList caches = model->newCache(std::nullopt);
  // Just one entry is replaced, so the other caches are valid and the message must name this
  // layer. The list is rebuilt before each case to keep one substitution from affecting the next.
  caches[2] = std::make_shared<KVCacheSimple>();
  orvek::testing::expectThrowWhat<ModelArchitectureError>([&] { (*model)(testing::tokenArray(kPrompt), &caches); },
                                                          "The cache of layer 2 must be a MambaCache, got KVCacheSimple");
  caches = model->newCache(std::nullopt);
  caches[1] = std::make_shared<MambaCache>();
  orvek::testing::expectThrowWhat<ModelArchitectureError>([&] { (*model)(testing::tokenArray(kPrompt), &caches); },
                                                          "The cache of layer 1 must be a key-value cache, got MambaCache");
  caches = model->newCache(std::nullopt);
  // A list one cache short is refused as well, with the same exception type instead of a read past
  // its end.
  caches.pop_back();
  EXPECT_THROW((*model)(testing::tokenArray(kPrompt), &caches), ModelArchitectureError);
}

}  // namespace
}  // namespace lm
