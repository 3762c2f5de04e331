// Token ids and decoded texts of the real tokenizer folders against the reference
// implementation, on a corpus that stresses every stage of the pipeline.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "lm/tokenizers/ModelTokenizer.h"
#include "lm/tokenizers/tests/Reference.h"

namespace lm::tokenizers {
namespace {

// Each family encodes the markers of the other families too. "<|im_end|>" is a special token for
// one and ordinary text for another, so both readings of the same characters are compared.
std::vector<std::string> corpus() {
  // A run of 200 digits without a break shows how a family groups digits well beyond the length of
  // usual numbers.
  std::string longDigits(200, '7');
  std::string longWord;
  // This makes 360 letters without a space, which reach the model as one very long word.
  for (int i = 0; i < 60; ++i) longWord += "abcxyz";
  return {
      "",
      "Hello, world! This is a plain English sentence.",
      "  leading spaces, trailing spaces   ",
      "tabs\tand\t\ttabs, new\nlines\n\n\nand \r\n windows\r\nline ends\r",
      "Mixed    runs      of spaces\u00a0nbsp\u3000ideographic\u2003em",
      "I'm sure they'll say we've done it; don't you THINK SO? It's John's.",
      "Ünïcödé: naïve café, Straße, Ærøskøbing, ŁÓDŹ",
      "Русский текст с пунктуацией: «ёлки-палки»!",
      "Ελληνικά: Καλημέρα κόσμε",
      "العربية: مرحبا بالعالم ١٢٣٤٥",
      "עברית: שלום עולם",
      "हिन्दी: नमस्ते दुनिया",
      "ภาษาไทย: สวัสดีชาวโลก",
      "中文：你好，世界！我们今天去公园吧。",
      "日本語：こんにちは世界、カタカナとひらがな。",
      "한국어: 안녕하세요 세계",
      "Emoji: 😀😃😄 👍🏽 👨‍👩‍👧‍👦 🇩🇪🇯🇵 1️⃣ ❤️ 🫠",
      "Combining: e\u0301 a\u0300\u0316 n\u0303 Z\u0351\u0352\u0353\u0354 q\u0307\u0323",
      "NFC vs NFD: \u00e9 vs e\u0301, \u212b vs \u00c5, \ufb01 ligature, \u2460 circled",
      "Digits: 0 12 345 6789 3.14159 1,000,000 " + longDigits,
      "Full-width: ０１２３ ＡＢＣ, Arabic-Indic ٠١٢٣, Devanagari ०१२३",
      "def f(x):\n    return {'a': [1, 2, 3], \"b\": x ** 2}  # comment\n",
      "int main() { std::vector<int> v{1,2,3}; for (auto& x : v) x <<= 2; return 0; }",
      "{\"json\": [true, false, null, 1.5e-3], \"nested\": {\"k\": \"v\"}}",
      "<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\n<think>\n</think>\n",
      "<|im_end|<|im_end|>> <|im_endx <|im_ <|endoftext|><|endoftext|>",
      "<|begin_of_text|><|start_header_id|>system<|end_header_id|>\n\n<|eot_id|>",
      "<bos><start_of_turn>user\nhi<end_of_turn>\n<start_of_turn>model\n<unused7><mask>",
      "<tool_call>\n{\"name\": \"f\", \"arguments\": {}}\n</tool_call>",
      "Special look-alikes: < |im_end| > <\\|im_end\\|> <IM_END> <|IM_END|>",
      "Invalid UTF-8: \xff\xfe lone \x80 continuation \xc3 truncated \xe2\x82 overlong \xc0\xaf "
      "surrogate \xed\xa0\x80 beyond \xf5\x80\x80\x80 end\xf0\x9f\x98",
      "Unusual: \ufeffBOM \u200b zero-width \u200d joiner \u2028 line sep \u2029 para \ufffe\uffff "
      "noncharacters \ue000 private \U000e0041 tag \u202e RTL override \u0000 nul \u001b esc",
      "Replacement char itself: \ufffd\ufffd and U+FFFD in words: ab\ufffdcd",
      "Long word: " + longWord,
      "URLs: https://example.com/path?q=1&r=two#frag and e-mail someone@example.org",
      "Punctuation!!! ??? ... --- *** ### @@@ $$$ %%% ^^^ &&& ((( ))) [[[ ]]] {{{ }}} ||| ~~~",
      "\n\n\n\n",
      "   ",
      "a",
  };
}

// This is a void function because ASSERT_EQ returns from the function it stands in. A failure
// there ends the comparison of this family only.
void compareFamily(const std::string& family) {
  auto folder = testing::familyFolder(family);
  if (folder.empty()) return;
  auto tokenizer = ModelTokenizer::load(folder);
  auto texts = corpus();
  auto reference = testing::referenceEncode(folder, texts);
  // The loop indexes both lists with i, so their lengths have to agree first.
  ASSERT_EQ(reference.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // The position is part of the trace because blank or invalid texts are hard to tell apart in a
    // message.
    SCOPED_TRACE(family + ", text " + std::to_string(i) + ": " + texts[i]);
    auto ids = tokenizer->encode(texts[i], true);
    // Ids are compared as they are, with no mapping of unknown pieces as the small tokenizers
    // need.
    EXPECT_EQ(ids, reference[i].ids);
    EXPECT_EQ(tokenizer->encode(texts[i], false), reference[i].plain);
    // Decoding starts from our own ids, so an encoding mismatch may also appear as a decoding
    // mismatch. The ids are the ones to look at first.
    EXPECT_EQ(tokenizer->decode(ids, false), reference[i].decoded);
    EXPECT_EQ(tokenizer->decode(ids, true), reference[i].decodedSkip);
  }
}

// With one test per family, a missing folder or a failure in one leaves the others running.
TEST(EncodeReferenceTest, Qwen3MatchesTheReference) { compareFamily("qwen3"); }
TEST(EncodeReferenceTest, Llama3MatchesTheReference) { compareFamily("llama3"); }
TEST(EncodeReferenceTest, Gemma3MatchesTheReference) { compareFamily("gemma3"); }

// Where the normalizer keeps the text (no NFC change), decoding gives the text back.
TEST(EncodeReferenceTest, DecodeOfEncodeGivesTheTextBack) {
  for (const char* family : {"qwen3", "llama3", "gemma3"}) {
    auto folder = testing::familyFolder(family);
    // This leaves the whole test, so the families after a missing one are not tried either.
    if (folder.empty()) return;
    auto tokenizer = ModelTokenizer::load(folder);
    for (const std::string text : {"Hello, world!", "中文：你好 😀 \t\n x", "<|im_end|> <bos> code(x) { }"}) {
      SCOPED_TRACE(std::string(family) + ": " + text);
      // Special tokens are not added when encoding, as a start token would appear in the decoded
      // text. They are not skipped when decoding, since "<|im_end|>" is part of the input and must
      // come back.
      EXPECT_EQ(tokenizer->decode(tokenizer->encode(text, false), false), text);
    }
  }
}

// One tokenizer shared by several threads (its word cache fills while they run) gives each
// the same ids as a lone caller.
TEST(EncodeReferenceTest, EncodesConcurrently) {
  auto folder = testing::familyFolder("qwen3");
  if (folder.empty()) return;
  auto tokenizer = ModelTokenizer::load(folder);
  auto texts = corpus();
  // The expected ids come from a second tokenizer, so the shared one has encoded nothing when the
  // threads start and its cache is filled under contention.
  auto fresh = ModelTokenizer::load(folder);
  std::vector<std::vector<int64_t>> expected;
  for (const auto& t : texts) expected.push_back(fresh->encode(t, true));
  // The threads only count mismatches, and the single check runs after all of them have ended.
  std::atomic<int> mismatches{0};
  // The threads use the tokenizer, the texts and the expected ids by reference, so these must
  // outlive them. Only i is copied, because the loop changes it while the threads run.
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      // The first round mostly meets new words, and the later ones mostly words already seen, so
      // both paths run concurrently.
      for (int round = 0; round < 5; ++round)
        for (std::size_t k = 0; k < texts.size(); ++k) {
          // Each thread starts at another text and wraps around: thread 3 begins at text 3 and
          // ends at text 2. All texts are covered, while different ones are in work at the same
          // time.
          std::size_t j = (k + static_cast<std::size_t>(i)) % texts.size();
          if (tokenizer->encode(texts[j], true) != expected[j]) ++mismatches;
          // Only emptiness is compared, because texts changed by normalization or holding invalid
          // UTF-8 do not decode to themselves.
          if (tokenizer->decode(expected[j], false).empty() != texts[j].empty()) ++mismatches;
        }
    });
  // Joining has to come before the count is read, and before the vector is destroyed, since
  // destroying a running thread object ends the program.
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace lm::tokenizers
