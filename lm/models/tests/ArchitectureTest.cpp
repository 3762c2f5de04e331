// Every built architecture, float and 4-bit affine, on tiny random folders: logits against
// the double-precision reference, cached decoding against the cache-free pass, quantized
// against dequantized weights, and strict loading.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "lm/models/DecoderKit.h"
#include "lm/models/tests/ReferenceDecoder.h"
#include "platform/mlx/Error.h"
#include "platform/mlx/IO.h"
#include "platform/mlx/Ops.h"
#include "platform/mlx/Transforms.h"
#include "platform/testing/ExpectThrow.h"
#include "platform/testing/TempDir.h"
#include "tools/lm/ModelFolderWriter.h"

namespace lm {
namespace {

using fixtures::TinyModelSpec;

// The leading axis is a batch of one, the shape the model call takes.
mx::Array tokenArray(const std::vector<int>& ids) {
  std::vector<std::int32_t> v(ids.begin(), ids.end());
  return mx::Array(v.data(), v.size(), {1, static_cast<int>(v.size())}, mx::int32);
}

// Logits [n][vocab] of a [1, n, vocab] array.
std::vector<std::vector<double>> rows(const mx::Array& logits) {
  // Logits may come in a 16-bit type, so they are converted before being read as floats. The flat
  // buffer is row-major: with a vocabulary of 100, position 2 is entries 200 to 299.
  auto flat = mx::astype(logits, mx::float32).toVector<float>();
  const int n = logits.shape(1), vocab = logits.shape(2);
  std::vector<std::vector<double>> out(n);
  for (int t = 0; t < n; ++t) out[t].assign(flat.begin() + t * vocab, flat.begin() + (t + 1) * vocab);
  return out;
}

// max |a - b| / max |b| over all entries.
double relativeError(const std::vector<std::vector<double>>& a, const std::vector<std::vector<double>>& b) {
  // EXPECT records a mismatch without stopping, so the loops run to the shorter length to stay in
  // bounds. The scale starts at 1e-12 so that an all-zero b does not divide by zero.
  EXPECT_EQ(a.size(), b.size());
  double diff = 0, scale = 1e-12;
  for (std::size_t t = 0; t < std::min(a.size(), b.size()); ++t) {
    EXPECT_EQ(a[t].size(), b[t].size());
    for (std::size_t i = 0; i < std::min(a[t].size(), b[t].size()); ++i) {
      diff = std::max(diff, std::abs(a[t][i] - b[t][i]));
      scale = std::max(scale, std::abs(b[t][i]));
    }
  }
  return diff / scale;
}

struct Case {
  const char* name;
  TinyModelSpec spec;
};

// GoogleTest finds this by argument-dependent lookup and prints the full configuration of a
// failing case instead of its raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name << " " << c.spec.config().dump(); }

// Ten cases: each of the three architectures as given, with a tied head and with 4-bit weights,
// then one more llama. The changed seeds give the variants other random weights than their base.
std::vector<Case> cases() {
  std::vector<Case> out;
  for (auto [name, base] : {std::pair{"qwen2", TinyModelSpec::qwen2()}, std::pair{"llama", TinyModelSpec::llama()},
                            std::pair{"qwen3", TinyModelSpec::qwen3()}}) {
    out.push_back({name, base});
    TinyModelSpec tied = base;
    tied.tieWordEmbeddings = true;
    tied.seed = 7;
    out.push_back({name, tied});
    TinyModelSpec quantized = base;
    quantized.quantizationBits = 4;
    quantized.seed = 3;
    out.push_back({name, quantized});
  }
  // Llama without biases and with the key-value head count equal to the head count.
  TinyModelSpec plainLlama = TinyModelSpec::llama();
  plainLlama.attentionBias = plainLlama.mlpBias = false;
  plainLlama.kvHeads = plainLlama.attentionHeads;
  out.push_back({"llama", plainLlama});
  return out;
}

// Test names must be unique within the suite and hold only letters, digits and underscores, so a
// new case has to differ in one of the parts used here. A tied float qwen2 with attention biases
// and 2 key-value heads becomes "qwen2TiedFloatBiasedKv2".
std::string caseName(const ::testing::TestParamInfo<Case>& info) {
  const auto& s = info.param.spec;
  std::string name = std::string(info.param.name) + (s.tieWordEmbeddings ? "Tied" : "") +
                     (s.quantizationBits ? "Q4" : "Float") + (s.attentionBias ? "Biased" : "") +
                     "Kv" + std::to_string(s.kvHeads);
  return name;
}

// Each test gets a fresh fixture with its own two folders: "model", which is loaded and which some
// tests overwrite, and "float", which holds the same weights unquantized and is left untouched for
// the reference.
class ArchitectureTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    spec_ = GetParam().spec;
    fixtures::writeModelFolder(dir_ / "model", spec_);
    if (spec_.quantizationBits) {
      fixtures::writeDequantizedFolder(dir_ / "model", dir_ / "float");
    } else {
      // Copying a directory onto an existing one merges its contents, so the files land directly
      // in "float".
      std::filesystem::create_directories(dir_ / "float");
      std::filesystem::copy(dir_ / "model", dir_ / "float", std::filesystem::copy_options::recursive);
    }
  }
  orvek::testing::TempDir dir_;
  TinyModelSpec spec_;
  // Eleven ids, a length the chunk size of 4 used below does not divide. Each id must stay below
  // the vocabulary size.
  const std::vector<int> prompt_ = {5, 17, 3, 88, 42, 0, 61, 9, 33, 71, 2};
};

TEST_P(ArchitectureTest, LogitsMatchTheReferenceForwardPass) {
  auto model = fixtures::loadModelFolder(dir_ / "model");
  auto logits = (*model)(tokenArray(prompt_), nullptr);
  ASSERT_EQ(logits.shape(), (mx::Shape{1, static_cast<int>(prompt_.size()), spec_.vocabularySize}));
  // The reference reads the float folder, so for a 4-bit case it computes from the dequantized
  // weights.
  testing::ReferenceDecoder reference(spec_, fixtures::readWeights(dir_ / "float"));
  EXPECT_LT(relativeError(rows(logits), reference.logits(prompt_)), 2e-5);
}

TEST_P(ArchitectureTest, OneSeedGivesTheSameFolderAndTheSameLogits) {
  fixtures::writeModelFolder(dir_ / "again", spec_);
  // The weight files are compared byte for byte, which pins the writer; the logits are then
  // compared exactly, without a tolerance, which pins loading and the forward pass.
  EXPECT_EQ(orvek::testing::readFile(dir_ / "again" / "model.safetensors"),
            orvek::testing::readFile(dir_ / "model" / "model.safetensors"));
  auto a = mx::astype((*fixtures::loadModelFolder(dir_ / "model"))(tokenArray(prompt_), nullptr), mx::float32);
  auto b = mx::astype((*fixtures::loadModelFolder(dir_ / "again"))(tokenArray(prompt_), nullptr), mx::float32);
  EXPECT_EQ(a.toVector<float>(), b.toVector<float>());
  EXPECT_TRUE(mx::all(mx::isfinite(a)).item<bool>());
}

// Both sides run through the model code here, so a difference points at the quantized layers
// rather than at the reference. For float cases the two folders are copies.
TEST_P(ArchitectureTest, QuantizedLogitsEqualThoseOfTheDequantizedModel) {
  auto model = fixtures::loadModelFolder(dir_ / "model");
  auto twin = fixtures::loadModelFolder(dir_ / "float");
  auto a = rows((*model)(tokenArray(prompt_), nullptr));
  auto b = rows((*twin)(tokenArray(prompt_), nullptr));
  EXPECT_LT(relativeError(a, b), 2e-5);
}

TEST_P(ArchitectureTest, ChunkedPrefillThenTokenByTokenEqualsTheCacheFreePass) {
  auto model = fixtures::loadModelFolder(dir_ / "model");
  std::vector<int> sequence = prompt_;
  // Four more ids make 15 in all, so that decoding continues past the prompt.
  for (int extra : {12, 80, 44, 1}) sequence.push_back(extra);
  auto full = rows((*model)(tokenArray(sequence), nullptr));

  auto caches = model->newCache(std::nullopt);
  ASSERT_EQ(caches.size(), static_cast<std::size_t>(spec_.hiddenLayers));
  std::vector<std::int32_t> ids(prompt_.begin(), prompt_.end());
  // prepare is given a one-axis token array, unlike the [1, n] array of the direct model calls.
  LMInput input(mx::Array(ids.data(), ids.size(), {static_cast<int>(ids.size())}, mx::int32));
  auto rest = std::get<LMInput::Text>(model->prepare(input, caches, 4));  // 11 = 4 + 4 + 3
  ASSERT_EQ(rest.tokens.size(), 3u);
  // Only the two full chunks have gone through the caches; the last 3 prompt tokens are handed
  // back for the caller to run.
  EXPECT_EQ(caches.front()->offset(), 8);

  std::vector<std::vector<double>> stepped;
  // Starts at 8 because the caches already hold positions 0 to 7. Seven single-token steps follow,
  // the 3 left of the prompt and the 4 extra ids, and each must match its row of the full pass.
  for (std::size_t t = 8; t < sequence.size(); ++t) {
    auto step = rows((*model)(tokenArray({sequence[t]}), &caches));
    stepped.push_back(step[0]);
  }
  std::vector<std::vector<double>> expected(full.begin() + 8, full.end());
  EXPECT_LT(relativeError(stepped, expected), 2e-5);
  // 8 prefilled and 7 stepped positions make 15, the whole sequence.
  EXPECT_EQ(caches.back()->offset(), static_cast<std::int64_t>(sequence.size()));
}

TEST_P(ArchitectureTest, LoadingRefusesAMissingOrAnExtraTensor) {
  auto weights = fixtures::readWeights(dir_ / "model");
  const std::string victim = "model.layers.1.mlp.up_proj.weight";
  {
    std::unordered_map<std::string, mx::Array> missing(weights.begin(), weights.end());
    missing.erase(victim);
    // A quantized projection is stored as three tensors, and all of them go so that the whole
    // weight is absent. "biases" holds the quantization offsets and is not the layer's own "bias".
    if (spec_.quantizationBits) {
      missing.erase("model.layers.1.mlp.up_proj.scales");
      missing.erase("model.layers.1.mlp.up_proj.biases");
    }
    mx::saveSafetensors(dir_ / "model" / "model.safetensors", missing);
    orvek::testing::expectThrowWhat<mx::Error>(
        [&] { fixtures::loadModelFolder(dir_ / "model"); },
        "[Module::update] Key \"" + victim + "\" was not set: the update holds no value for this parameter.");
  }
  {
    // Starts again from the weights read at the top, so the tensor removed above is back and the
    // extra key is the only defect.
    std::unordered_map<std::string, mx::Array> extra(weights.begin(), weights.end());
    extra.emplace("model.layers.0.mlp.extra.weight", mx::zeros({4}));
    mx::saveSafetensors(dir_ / "model" / "model.safetensors", extra);
    orvek::testing::expectThrowWhat<mx::Error>(
        [&] { fixtures::loadModelFolder(dir_ / "model"); },
        "[Module::update] Unhandled key \"model.layers.0.mlp.extra.weight\": no parameter of the module has this "
        "path.");
  }
}

TEST_P(ArchitectureTest, RotaryFrequencyAndTiedHeadEntriesFollowEachArchitecturesSanitize) {
  auto weights = fixtures::readWeights(dir_ / "model");
  std::unordered_map<std::string, mx::Array> withExtras(weights.begin(), weights.end());
  // Ones are not real rotary frequencies, so logits that still match below show that the entry was
  // dropped and not used.
  withExtras.emplace("model.layers.1.self_attn.rotary_emb.inv_freq", mx::ones({spec_.headDim / 2}));
  // Added only for tied models, since an untied one has a head of its own under this key. A head
  // of zeros would give all-zero logits if it were used.
  if (spec_.tieWordEmbeddings) withExtras.emplace("lm_head.weight", mx::zeros({spec_.vocabularySize, spec_.hiddenSize}));
  mx::saveSafetensors(dir_ / "model" / "model.safetensors", withExtras);

  const std::string type = spec_.modelType;
  // Three outcomes: qwen3 refuses the frequency entry, tied or not; a tied llama drops the
  // frequencies but refuses the head; qwen2 and the untied llamas load and compute as before.
  if (type == "qwen3") {
    orvek::testing::expectThrowWhat<mx::Error>(
        [&] { fixtures::loadModelFolder(dir_ / "model"); },
        "[Module::update] Unhandled key \"model.layers.1.self_attn.rotary_emb.inv_freq\": no parameter of the "
        "module has this path.");
  } else if (type == "llama" && spec_.tieWordEmbeddings) {
    orvek::testing::expectThrowWhat<mx::Error>(
        [&] { fixtures::loadModelFolder(dir_ / "model"); },
        "[Module::update] Unhandled key \"lm_head.weight\": no parameter of the module has this path.");
  } else {
    auto model = fixtures::loadModelFolder(dir_ / "model");
    // "model" was rewritten with the extra entries, so the reference takes its weights from the
    // untouched "float" folder.
    testing::ReferenceDecoder reference(spec_, fixtures::readWeights(dir_ / "float"));
    EXPECT_LT(relativeError(rows((*model)(tokenArray(prompt_), nullptr)), reference.logits(prompt_)), 2e-5);
  }
}

// Six tests over ten cases make 60 runs, each named by caseName.
INSTANTIATE_TEST_SUITE_P(Decoders, ArchitectureTest, ::testing::ValuesIn(cases()), caseName);

}  // namespace
}  // namespace lm

namespace lm {
namespace {

// Olmo2, Phi, Olmo3 and Mistral3 (a window of 4 under a 12-token prompt; Mistral3's query
// factors change every 4 positions), Phi3 and a two-layer Bitnet (biased ternary projections)
// against the plain-loop reference, float and 4-bit (the reference reads the dequantized
// twin).
TEST(ReferenceFamiliesTest, LogitsMatchTheReferenceForwardPass) {
  struct Row {
    const char* name;
    TinyModelSpec spec;
  };
  std::vector<Row> table;
  for (const char* type : {"olmo2", "phi", "olmo3", "mistral3", "phi3", "bitnet"}) {
    TinyModelSpec s = TinyModelSpec::ofType(type);
    s.attentionBias = s.mlpBias = true;
    if (std::string(type) == "olmo3" || std::string(type) == "mistral3") {
      // Three layers to match the three entries of layer_types, so that both attention kinds occur
      // and a sliding layer also follows a full one.
      s.hiddenLayers = 3;
      s.extraConfig["layer_types"] = {"sliding_attention", "full_attention", "sliding_attention"};
      s.extraConfig["sliding_window"] = 4;
    }
    table.push_back({type, s});
    TinyModelSpec q4 = s;
    q4.quantizationBits = 4;
    // Flipping the tie lets the two rows of a type cover both the tied and the separate output
    // head.
    q4.tieWordEmbeddings = !s.tieWordEmbeddings;
    q4.seed = 11;
    table.push_back({type, q4});
  }
  const std::vector<int> prompt = {5, 17, 3, 88, 42, 0, 61, 9, 33, 71, 2, 12};
  for (const auto& row : table) {
    // All twelve rows share one test, so the trace is what tells which of them failed.
    SCOPED_TRACE(std::string(row.name) + (row.spec.quantizationBits ? " 4-bit" : " float"));
    orvek::testing::TempDir dir;
    fixtures::writeModelFolder(dir / "model", row.spec);
    // A float row is its own reference source; only a 4-bit row needs the dequantized twin.
    std::filesystem::path floats = dir / "model";
    if (row.spec.quantizationBits) {
      fixtures::writeDequantizedFolder(dir / "model", dir / "float");
      floats = dir / "float";
    }
    auto model = fixtures::loadModelFolder(dir / "model");
    testing::ReferenceDecoder reference(row.spec, fixtures::readWeights(floats));
    EXPECT_LT(relativeError(rows((*model)(tokenArray(prompt), nullptr)), reference.logits(prompt)), 2e-5);
  }
}

}  // namespace
}  // namespace lm
