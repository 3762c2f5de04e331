// The BPE tokenizer against hand-worked merges, and the CTC tokenizer's folder handling.

#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "platform/testing/ExpectThrow.h"
#include "platform/testing/TempDir.h"
#include "speech/vocabulary/CtcTokenizer.h"

namespace kelmora {
namespace {

using orvek::testing::expectThrowWhat;
using orvek::testing::TempDir;
using orvek::testing::writeFile;
using Ids = std::vector<std::int64_t>;

const std::string M = "\xE2\x96\x81";

// Vocabulary: <unk> 0, ▁ 1, a 2, b 3, c 4, ab 5, ▁ab 6, abc 7, aa 8, ▁▁ 9; added [X] 20, b 21.
std::string tokenizerFile(const std::string& merges, const std::string& extra = "") {
  return R"({"added_tokens": [{"id": 20, "content": "[X]"}, {"id": 21, "content": "b"}, {"id": "9", "content": "c"},
             {"content": "nothing"}], "model": {"type": "BPE", "vocab": {"<unk>": 0, ")" +
         M + R"(": 1, "a": 2, "b": 3, "c": 4, "ab": 5, ")" + M + R"(ab": 6, "abc": 7, "aa": 8, ")" + M + M +
         R"(": 9 }, "merges": )" + merges + "}" + extra + "}";
}

TEST(TokenizerTest, HandWorkedMerges) {
  TempDir dir;
  writeFile(dir / "tokenizer.json", tokenizerFile(R"(["a b", "  )" + M + R"( ab", "ab c", "a a", "nospace", "x ", ")" +
                                                  M + " " + M + R"("])"));
  const auto t = BpeTokenizer::load(dir.path());
  ASSERT_EQ(t->merges().size(), 5u);
  EXPECT_EQ(t->merges()[1], (std::pair<std::string, std::string>{M, "ab"}));
  EXPECT_EQ(t->addedTokens().size(), 2u);
  struct Case {
    std::string text;
    Ids ids;
  };
  const Case cases[] = {
      {"", {1}},                // the marker alone
      {"ab", {6}},              // ▁ a b -> ▁ ab -> ▁ab
      {"ABC", {6, 4}},          // lower-cased; a b, then ▁ ab (rank 1) before ab c (rank 2)
      {"aaa", {1, 8, 2}},       // a a chosen, merged from the left: aa a
      {"a  b", {1, 2, 9, 21}},  // two spaces: two markers (merged by ▁ ▁), b takes the added id
      {"[X]", {1, 0, 0, 0}},    // added tokens are not split out of text; unknown symbols are <unk>
      {"a\tb", {1, 2, 0, 21}},  // a tab stays a character of its own
      {"\xEF\xBD\x81", {1, 2}},  // fullwidth a: NFKC makes it a
  };
  for (const auto& c : cases) EXPECT_EQ(t->encode(c.text), c.ids) << c.text;
  EXPECT_EQ(t->encode("ab", true), t->encode("ab", false));
}

TEST(TokenizerTest, RankDecidesAndTiesGoLeft) {
  TempDir dir;
  // "ab c" ranks before "▁ ab": ▁ a b c -> ▁ ab c -> ▁ abc.
  writeFile(dir / "tokenizer.json", tokenizerFile(R"(["a b", "ab c", ")" + M + R"( ab"])"));
  EXPECT_EQ(BpeTokenizer::load(dir.path())->encode("abc"), (Ids{1, 7}));
  // Without "<unk>" anywhere an unknown symbol is 0; "▁" missing gives 0 for the empty text.
  writeFile(dir / "tokenizer.json", R"({"model": {"type": "BPE", "vocab": {"q": 5}, "merges": []}})");
  EXPECT_EQ(BpeTokenizer::load(dir.path())->encode(""), (Ids{0}));
  EXPECT_EQ(BpeTokenizer::load(dir.path())->encode("q"), (Ids{0, 5}));
}

TEST(TokenizerTest, LoadErrors) {
  TempDir dir;
  const auto file = dir / "tokenizer.json";
  expectThrowWhat<BpeTokenizer::Error>([&] { BpeTokenizer::load(dir.path()); },
                                       "tokenizer.json not found at " + file.string());
  struct Case {
    std::string content, message;
  };
  const Case cases[] = {
      {"[]", "Invalid JSON: Root is not a dictionary"},
      {"{}", "Missing required field: model"},
      {R"({"model": {}})", "Missing required field: model.type"},
      {R"({"model": {"type": "bpe"}})", "Unsupported tokenizer type: bpe. Only 'BPE' is supported."},
      {R"({"model": {"type": "BPE", "vocab": {"a": 1.5}, "merges": []}})", "Missing required field: model.vocab"},
      {R"({"model": {"type": "BPE", "vocab": {"a": 1}}})", "Missing required field: model.merges"},
      {R"({"model": {"type": "BPE", "vocab": {"a": 1}, "merges": [["a", "b"]]}})", "Missing required field: model.merges"},
  };
  for (const auto& c : cases) {
    writeFile(file, c.content);
    expectThrowWhat<BpeTokenizer::Error>([&] { BpeTokenizer::load(dir.path()); }, c.message);
    expectThrowWhat<CtcTokenizer::Error>([&] { CtcTokenizer::load(dir.path()); },
                                         "Failed to initialize HuggingFace tokenizer: " + c.message);
  }
  writeFile(file, "{nope");
  EXPECT_THROW(BpeTokenizer::load(dir.path()), nlohmann::json::parse_error);
  expectThrowWhat<CtcTokenizer::Error>([&] { CtcTokenizer::load(dir / "empty"); },
                                       "tokenizer.json not found at " + (dir / "empty").string());
}

TEST(TokenizerTest, DefaultFolderFollowsApplicationSupport) {
  TempDir dir;
  const char* old = std::getenv("XDG_DATA_HOME");
  const std::string saved = old ? old : "";
  setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
  EXPECT_EQ(CtcTokenizer::getCtcModelDirectory(), dir.path() / "Kelmora/Models/parakeet-ctc-110m-coreml");
  writeFile(CtcTokenizer::getCtcModelDirectory() / "tokenizer.json", tokenizerFile("[]"));
  EXPECT_EQ(CtcTokenizer::load()->encode("c"), (Ids{1, 4}));
  if (old)
    setenv("XDG_DATA_HOME", saved.c_str(), 1);
  else
    unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace kelmora
