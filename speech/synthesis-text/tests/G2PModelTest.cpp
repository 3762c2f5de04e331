/*
 * Checks the English and multilingual G2P models against small bundles written into a temporary
 * folder. Copy models exercise the path from word to ids and back, while scripted decoders replace
 * the decoder with a function that picks the next id, so that one decoding rule can be tested at a
 * time. The fixtures write the shared files first, and each scripted model then gets its own
 * subfolder with a copied encoder. The remaining tests cover missing files, vocabulary parsing and
 * the language tables.
 */
#include "speech/synthesis-text/G2PModel.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "platform/coreml/CoreML.h"
#include "platform/coreml/ScriptedModel.h"
#include "platform/testing/ExpectThrow.h"
#include "platform/testing/TempDir.h"
#include "speech/synthesis-text/MultilingualG2PModel.h"
#include "tools/coreml/BundleWriter.h"
#include "tools/g2p-models/G2PModelWriter.h"

namespace kelmora {
namespace {

namespace fs = std::filesystem;
using orvek::testing::expectThrowWhat;
using orvek::testing::TempDir;
using V = std::vector<std::string>;

// Sets an environment variable for one test.
class ScopedEnv {
 public:
  // The old value is copied into a string before setenv runs, because the pointer from getenv may
  // not survive a change to the environment. A null value removes the variable for the scope.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  // A variable that was unset before is unset again, not left as an empty string, so later tests
  // see the same environment.
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

// A decoder whose next-id scores the test writes: scores(n) gives the V scores of row n - 1.
using Scores = std::function<std::vector<float>(std::int64_t n)>;

// The function name ties the two halves together: the callback is registered under it and the
// bundle written at the end refers to it. A type other than float32, or rowsShort above zero,
// produces logits that the model has to refuse.
void writeScriptedDecoder(const fs::path& bundle, const std::string& function, bool multilingual, Scores scores,
                          coreml::MLMultiArrayDataType type = coreml::MLMultiArrayDataType::float32,
                          std::int64_t rowsShort = 0) {
  coreml::registerScriptedFunction(function, [=](const coreml::MLFeatureProvider& in, coreml::MLState*) {
    // The length of the id sequence so far serves as the step number: the first call sees n = 1.
    const std::int64_t n = in.featureValue("decoder_input_ids")->multiArrayValue()->shape()[1];
    const std::vector<float> row = scores(n);
    const auto v = static_cast<std::int64_t>(row.size());
    // The last axis follows the script's row, so a script that returns an empty vector gives
    // logits with no scores at all.
    auto logits = std::make_shared<coreml::MLMultiArray>(std::vector<std::int64_t>{1, n - rowsShort, v}, type);
    // Only the last row is filled. With n = 1 and rowsShort = 1 there are no rows, and without
    // this check the row index would be -1.
    if (n - rowsShort > 0)
      for (std::int64_t i = 0; i < v; ++i) logits->setValue(row[static_cast<std::size_t>(i)], {0, n - 1 - rowsShort, i});
    return std::map<std::string, coreml::MLFeatureValue>{{"logits", coreml::MLFeatureValue(logits)}};
  });
  std::vector<coreml::tools::ScriptedFeature> inputs = {{"decoder_input_ids", "Int32", {1, -1}},
                                                        {"encoder_hidden_states", "Float32", {1, -1, 259}}};
  if (multilingual) {
    inputs.push_back({"encoder_attention_mask", "Int32", {1, -1}});
  } else {
    // The English decoder takes hidden states of width 64, plus positions and a causal mask, where
    // the multilingual one takes width 259 and an encoder mask.
    inputs[1].shape = {1, -1, 64};
    inputs.push_back({"position_ids", "Int32", {1, -1}});
    inputs.push_back({"causal_mask", "Float32", {1, -1, -1}});
  }
  coreml::tools::writeScriptedBundle(bundle, function, inputs, {{"logits", "Float32", {1, -1, -1}}});
}

// One score of 1 among zeros makes a greedy decoder choose exactly this id. The id must lie in 0
// to v - 1, since the index is not checked.
std::vector<float> pick(std::int64_t id, std::int64_t v = 64) {
  std::vector<float> row(static_cast<std::size_t>(v), 0.0f);
  row[static_cast<std::size_t>(id)] = 1.0f;
  return row;
}

class G2PModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g2p::writeEnglishCopyModels(dir_.path(), 64);
    g2p::writeEnglishVocabulary(dir_.path(), {{"c", "k"}, {"a", "\u00E6"}, {"t", "t"}, {"s", "s"}});
  }
  // Ids: 4 c/k, 5 a/æ, 6 t, 7 s.
  G2PModel scripted(const std::string& name, Scores scores,
                    coreml::MLMultiArrayDataType type = coreml::MLMultiArrayDataType::float32, std::int64_t rowsShort = 0) {
    // The name goes into both the folder and the registered function, so several scripted models
    // can live side by side in one test without sharing a decoder.
    const fs::path folder = dir_.path() / name;
    fs::create_directories(folder);
    fs::copy(dir_.path() / "G2PEncoder.mlmodelc", folder / "G2PEncoder.mlmodelc", fs::copy_options::recursive);
    fs::copy_file(dir_.path() / "g2p_vocab.json", folder / "g2p_vocab.json");
    writeScriptedDecoder(folder / "G2PDecoder.mlmodelc", "g2p-test-" + name, false, std::move(scores), type, rowsShort);
    return G2PModel(folder);
  }
  TempDir dir_;
};

TEST_F(G2PModelTest, CopyModelsReadTheWordBackThroughTheVocabulary) {
  G2PModel model(dir_.path());
  EXPECT_EQ(model.phonemize("cats"), (V{"k", "\u00E6", "t", "s"}));
  EXPECT_EQ(model.phonemize("cxt"), (V{"k", "t"}));  // "x" is the unknown-grapheme id, never output
  EXPECT_EQ(model.phonemize(""), std::nullopt);       // the first step picks the end id
}

// In the first case id 6 is chosen at each step and the end id 2 never comes, so only the step
// limit stops the loop, leaving 64 times "t".
TEST_F(G2PModelTest, GreedyDecodingRules) {
  // Never ending: the 64 chosen ids are converted.
  EXPECT_EQ(scripted("cap", [](std::int64_t) { return pick(6); }).phonemize("a")->size(), 64u);
  // Ties keep the lowest id; special ids (0, start, end, unknown) and ids without a phoneme drop.
  std::vector<std::int64_t> script = {0, 1, 3, 40, 5};
  // Ids 6 and 7 tie at the first step. Taking the lower gives "t", the higher would give "s"; the
  // second step picks the end id 2.
  auto tie = [](std::int64_t n) {
    std::vector<float> row(64, 0.0f);
    if (n == 1) row[7] = row[6] = 2.0f;
    else row[2] = 1.0f;
    return row;
  };
  EXPECT_EQ(scripted("tie", tie).phonemize("a"), V{"t"});
  // Steps 1 to 5 choose 0, 1, 3, 40 and 5, and step 6 ends. Only id 5 has a phoneme to give, hence
  // the single result.
  auto specials = [script](std::int64_t n) {
    return n <= static_cast<std::int64_t>(script.size()) ? pick(script[static_cast<std::size_t>(n - 1)]) : pick(2);
  };
  EXPECT_EQ(scripted("special", specials).phonemize("a"), V{"\u00E6"});
  // Ending at once yields no value, not an empty list.
  EXPECT_EQ(scripted("ends", [](std::int64_t) { return pick(2); }).phonemize("cat"), std::nullopt);
}

TEST_F(G2PModelTest, UnreadableLogitsAreTheDecoderError) {
  const std::string text = "G2P decoder prediction failed.";
  auto ok = [](std::int64_t) { return pick(6); };
  auto empty = [](std::int64_t) { return std::vector<float>{}; };
  // Three ways to be unreadable: integer scores, no row for the first step, and rows of width
  // zero. All must surface as the same decoder error.
  auto intLogits = scripted("int", ok, coreml::MLMultiArrayDataType::int32);
  auto shortRows = scripted("short", ok, coreml::MLMultiArrayDataType::float32, 1);
  auto noScores = scripted("empty", empty);
  expectThrowWhat<G2PModel::G2PModelError>([&] { intLogits.phonemize("a"); }, text);
  expectThrowWhat<G2PModel::G2PModelError>([&] { shortRows.phonemize("a"); }, text);
  expectThrowWhat<G2PModel::G2PModelError>([&] { noScores.phonemize("a"); }, text);
}

TEST_F(G2PModelTest, MissingModelsFailUnlessOurSettingAllowsIt) {
  // Setting CI must not excuse missing models: the calls below still throw.
  const ScopedEnv ci("CI", "true");
  const fs::path empty = dir_.path() / "empty";
  fs::create_directories(empty);
  G2PModel model(empty);
  const std::string missing = "Failed to load G2P g2p_vocab.json: g2p_vocab.json not found at " +
                              (empty / "g2p_vocab.json").string();
  expectThrowWhat<G2PModel::G2PModelError>([&] { model.phonemize("word"); }, missing);
  // The same model object is used again after the vocabulary appears and now names the encoder, so
  // the earlier failure was not remembered and the vocabulary is checked first.
  fs::copy_file(dir_.path() / "g2p_vocab.json", empty / "g2p_vocab.json");
  expectThrowWhat<G2PModel::G2PModelError>(
      [&] { model.ensureModelsAvailable(); },
      "Failed to load G2P CoreML model: G2PEncoder.mlmodelc not found at " + (empty / "G2PEncoder.mlmodelc").string());
  // From here phonemize gives no value instead of throwing, while ensureModelsAvailable still
  // throws. The setting holds to the end of the test, so it covers the multilingual model too.
  const ScopedEnv optional("ORVEK_TTS_G2P_OPTIONAL", "1");
  EXPECT_EQ(model.phonemize("word"), std::nullopt);
  EXPECT_THROW(model.ensureModelsAvailable(), G2PModel::G2PModelError);

  MultilingualG2PModel multilingual(empty);
  EXPECT_EQ(multilingual.phonemize("mot", MultilingualG2PLanguage::french), std::nullopt);
  expectThrowWhat<MultilingualG2PModel::MultilingualG2PError>(
      [&] { multilingual.ensureModelsAvailable(); },
      "Failed to load multilingual G2P CoreML model: MultilingualG2PEncoder.mlmodelc not found at " +
          (empty / "MultilingualG2PEncoder.mlmodelc").string());
}

TEST_F(G2PModelTest, VocabularyFileIsReadDefensively) {
  const fs::path folder = dir_.path() / "vocab";
  fs::create_directories(folder);
  fs::copy(dir_.path() / "G2PEncoder.mlmodelc", folder / "G2PEncoder.mlmodelc", fs::copy_options::recursive);
  fs::copy(dir_.path() / "G2PDecoder.mlmodelc", folder / "G2PDecoder.mlmodelc", fs::copy_options::recursive);
  auto write = [&](const std::string& text) { orvek::testing::writeFile(folder / "g2p_vocab.json", text); };
  // "+5" and "-1" parse, "5a" and an id beyond 32 bits are skipped, longer keys are ignored.
  write(R"({"grapheme_to_id": {"a": 5, "b": 4294967300, "ab": 6, "t": 6},
            "id_to_phoneme": {"+5": "A", "-1": "minus", "5a": "no", "6": "T"}, "eos_token_id": 2.5})");
  // "a" has id 5, which the key "+5" maps to "A". "b" has 4294967300, which is 2^32 + 4 and would
  // turn into id 4 if cut to 32 bits; it must vanish instead. The fractional end id does not make
  // the file invalid.
  EXPECT_EQ(G2PModel(folder).phonemize("abt"), (V{"A", "T"}));
  const std::string invalid = "Failed to load G2P g2p_vocab.json: invalid JSON structure";
  // Wrong top-level type, a text id, a numeric phoneme and a missing table all give one message.
  for (const char* bad : {"[]", R"({"grapheme_to_id": {"a": "x"}, "id_to_phoneme": {}})",
                          R"({"grapheme_to_id": {}, "id_to_phoneme": {"1": 2}})", R"({"id_to_phoneme": {}})"}) {
    write(bad);
    G2PModel model(folder);
    expectThrowWhat<G2PModel::G2PModelError>([&] { model.phonemize("a"); }, invalid);
  }
  // The brackets balance, so only the depth of 100 is unusual; any exception will do here.
  write(std::string(100, '[') + std::string(100, ']'));
  EXPECT_ANY_THROW(G2PModel(folder).phonemize("a"));
}

TEST(MultilingualG2PLanguageTest, VoicesAndCodes) {
  // The first letter selects the language and the second must be f or m in these cases; the name
  // after the underscore is free, as "zm_anything" shows. Upper case, an unlisted language letter
  // or another second letter gives no language.
  EXPECT_EQ(MultilingualG2PLanguage::fromKokoroVoice("af_heart"), MultilingualG2PLanguage::americanEnglish);
  EXPECT_EQ(MultilingualG2PLanguage::fromKokoroVoice("zm_anything"), MultilingualG2PLanguage::mandarinChinese);
  EXPECT_EQ(MultilingualG2PLanguage::fromKokoroVoice("ff_siwis"), MultilingualG2PLanguage::french);
  for (const char* none : {"a", "", "AF_heart", "cf_x", "ax_y"})
    EXPECT_EQ(MultilingualG2PLanguage::fromKokoroVoice(none), std::nullopt) << none;
  // Codes match exactly, including case and the hyphen.
  EXPECT_EQ(MultilingualG2PLanguage::fromRawValue("por-bz"), MultilingualG2PLanguage::brazilianPortuguese);
  EXPECT_EQ(MultilingualG2PLanguage::fromRawValue("por_bz"), std::nullopt);
  EXPECT_EQ(MultilingualG2PLanguage::fromRawValue("POR-BZ"), std::nullopt);
  EXPECT_EQ(MultilingualG2PLanguage(MultilingualG2PLanguage::french).prefix(), "<fra>: ");
}

class MultilingualG2PModelTest : public ::testing::Test {
 protected:
  void SetUp() override { g2p::writeMultilingualCopyModels(dir_.path()); }
  MultilingualG2PModel scripted(const std::string& name, Scores scores) {
    const fs::path folder = dir_.path() / name;
    fs::create_directories(folder);
    fs::copy(dir_.path() / "MultilingualG2PEncoder.mlmodelc", folder / "MultilingualG2PEncoder.mlmodelc",
             fs::copy_options::recursive);
    writeScriptedDecoder(folder / "MultilingualG2PDecoder.mlmodelc", "mg2p-test-" + name, true, std::move(scores));
    return MultilingualG2PModel(folder);
  }
  TempDir dir_;
};

TEST_F(MultilingualG2PModelTest, CopyModelsGiveThePrefixedBytesBackAsCharacters) {
  MultilingualG2PModel model(dir_.path());
  // The prefix "<fra>: " and the word make 12 bytes. The space is dropped and each two-byte "é"
  // becomes one entry, leaving 6 + 3 = 9.
  EXPECT_EQ(model.phonemize("\u00E9t\u00E9", MultilingualG2PLanguage::french),
            (V{"<", "f", "r", "a", ">", ":", "\u00E9", "t", "\u00E9"}));
  // Japanese: 7 prefix bytes and two three-byte characters, 13 ids in, 13 bytes back.
  const auto ja = model.phonemize("\u65E5\u672C", MultilingualG2PLanguage::japanese);
  ASSERT_TRUE(ja);
  EXPECT_EQ(ja->size(), 8u);
  EXPECT_EQ(ja->back(), "\u672C");
}

TEST_F(MultilingualG2PModelTest, DecodingRules) {
  // A byte b travels as id b + 3, so 'a' (97) is id 100 and 255 is id 258, the last in a row of
  // 259. Once the script runs out, id 1 ends decoding.
  auto bytes = [](std::vector<int> script) {
    return [script](std::int64_t m) {
      const auto i = static_cast<std::size_t>(m - 1);
      return pick(i < script.size() ? script[i] + 3 : 1, 259);
    };
  };
  EXPECT_EQ(scripted("spaces", bytes({' ', 'a', '\t', 'b'})).phonemize("x", MultilingualG2PLanguage::spanish),
            (V{"a", "b"}));
  // 0xC3 opens a two-byte UTF-8 sequence that is never completed, so the bytes form no text and
  // there is no result.
  EXPECT_EQ(scripted("invalid", bytes({0xC3})).phonemize("x", MultilingualG2PLanguage::spanish), std::nullopt);
  EXPECT_EQ(scripted("first", [](std::int64_t) { return pick(1, 259); }).phonemize("x", MultilingualG2PLanguage::hindi),
            std::nullopt);
  // Ids 0, 2 and those above 258 carry no byte; 128 steps at most.
  std::vector<float> wide(300, 0.0f);
  // Id 299 wins at each step, so decoding runs to the step limit without gathering a single byte.
  wide[299] = 1.0f;
  EXPECT_EQ(scripted("wide", [wide](std::int64_t) { return wide; }).phonemize("x", MultilingualG2PLanguage::italian),
            std::nullopt);
  // The script offers 200 letters and the limit cuts the result at 128.
  const auto capped = scripted("cap", bytes(std::vector<int>(200, 'z'))).phonemize("x", MultilingualG2PLanguage::italian);
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->size(), 128u);
}

}  // namespace
}  // namespace kelmora
