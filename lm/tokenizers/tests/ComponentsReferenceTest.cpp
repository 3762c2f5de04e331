// Small tokenizer.json files, each exercising other components (BPE over "▁"-marked words with
// byte fallback, Metaspace, WordPiece, normalizers, pre-tokenizers, added-token flags),
// encoded and decoded by us and by the reference implementation.

#include <gtest/gtest.h>

#include "lm/tokenizers/ModelTokenizer.h"
#include "lm/tokenizers/detail/Utf8.h"
#include "lm/tokenizers/tests/Reference.h"
#include "platform/testing/TempDir.h"

namespace lm::tokenizers {
namespace {

using Json = nlohmann::json;

// Every tokenizer built below encodes the whole list, and reference results are matched to it by
// position. Some entries aim at one component: "ab<sep>cd <sep> ef" and "it is OK, ok Ok" at the
// added-token flags, the ligature and full-width letters at NFKC. The empty and blank strings
// check that no stage needs a visible character.
const std::vector<std::string> kTexts = {
    "Hello world", " hello  World ", "héllo wörld!", "unknown ✓ chars ∆ here", "12345 and 3.14, ok?",
    "<s>hello</s> <mask> x<mask>y", "HELLO, Wörld... (x) [y] {z}", "tabs\tand\nnew lines\r\n", "ﬁne ① Ｈｅｌｌｏ",
    "", "   ", "a", "don't stop", "ab<sep>cd <sep> ef", "it is OK, ok Ok",
};

// Vocabulary of the characters of every text plus a few merges, for BPE models.
Json bpeModel(bool byteFallback, const std::string& space) {
  Json vocab = Json::object();
  // The three special tokens come first because specials() states their ids as 0, 1 and 2, and an
  // id here is the position in this list.
  std::vector<std::string> order = {"<unk>", "<s>", "</s>"};
  if (byteFallback) {
    // Six characters and the terminating zero, as in "<0x0A>", fit in the eight bytes.
    char name[8];
    for (int b = 0; b < 256; ++b) {
      std::snprintf(name, sizeof name, "<0x%02X>", b);
      // Byte b gets id b + 3, so "<0xC3>" is 198, and the ordinary characters then start at 259
      // instead of 3.
      order.push_back(name);
    }
  }
  // Characters left out here, such as "u" and "é", have no piece of their own. They are what
  // drives a model into byte tokens or, without byte fallback, into "<unk>".
  for (const char* c : {"h", "e", "l", "o", "w", "r", "d", "H", "W", "a", "b", "c", "n", "s", "t", "p", "x", "y", "z", "!",
                        ",", ".", "?", "1", "2", "3", "k"})
    order.push_back(c);
  order.push_back(space);
  // A merge's rank is its position, and both of its parts must already be pieces, so "he" and "ll"
  // stand before "hell". "hello" is built as h+e, l+l, he+ll, hell+o, and with a marker in front
  // the fifth merge completes the word.
  std::vector<std::pair<std::string, std::string>> merges = {{"h", "e"}, {"l", "l"}, {"he", "ll"}, {"hell", "o"},
                                                             {space, "hello"}, {"o", "r"}, {"w", "or"}, {"wor", "l"},
                                                             {"worl", "d"}, {space, "world"}, {space, "a"}};
  Json m = Json::array();
  for (auto& [a, b] : merges) {
    // The result of each merge must be in the vocabulary too, or the model is rejected on loading.
    order.push_back(a + b);
    m.push_back(Json::array({a, b}));
  }
  // The right side of the assignment is evaluated first, so the size is read before the new key is
  // inserted, and ids run from 0 without gaps. The check keeps a repeated piece on its first id.
  for (std::size_t i = 0; i < order.size(); ++i)
    if (!vocab.contains(order[i])) vocab[order[i]] = static_cast<int64_t>(vocab.size());
  // With fuse_unk, neighbouring unknown characters become one "<unk>" rather than one each.
  return {{"type", "BPE"}, {"vocab", vocab}, {"merges", m}, {"unk_token", "<unk>"}, {"fuse_unk", true},
          {"byte_fallback", byteFallback}, {"dropout", nullptr}};
}

// These ids must agree with bpeModel and unigramTokenizer, which both place the same three strings
// first. Changing the order there means changing it here.
Json specials() {
  return Json::parse(R"([{"id": 0, "content": "<unk>", "special": true, "normalized": false},
                         {"id": 1, "content": "<s>", "special": true, "normalized": false},
                         {"id": 2, "content": "</s>", "special": true, "normalized": false}])");
}

// Ids follow the order of the words, starting at 1 after "[UNK]", and a repeated word keeps its
// first id. A word-level model looks up whole pieces, so the ids show directly what the normalizer
// and pre-tokenizer produced.
Json wordLevel(const std::vector<std::string>& words) {
  // A braced list of pairs that start with a string becomes a JSON object, here one with a single
  // key.
  Json vocab = {{"[UNK]", 0}};
  for (const auto& w : words)
    if (!vocab.contains(w)) vocab[w] = static_cast<int64_t>(vocab.size());
  return {{"type", "WordLevel"}, {"vocab", vocab}, {"unk_token", "[UNK]"}};
}

// A unigram model over a small vocabulary of scored pieces, optionally with byte tokens.
Json unigramTokenizer(bool byteFallback);

std::vector<std::pair<const char*, Json>> tokenizers() {
  std::vector<std::pair<const char*, Json>> out;
  // The UTF-8 bytes of "▁", which stands for a space inside pieces.
  const std::string mark = "\xE2\x96\x81";
  // The normalizer marks the start and turns each space into a marker, and with no pre-tokenizer
  // the model then sees a whole stretch of text as one word. The decoder runs the other way:
  // markers become spaces, byte tokens become characters, and Fuse joins everything before Strip
  // takes one leading space. If Strip ran before Fuse, it would take a space from each token, and
  // "hello world" would lose the one in the middle.
  out.push_back({"word-marker BPE with byte fallback", {
      {"added_tokens", specials()},
      {"normalizer", {{"type", "Sequence"}, {"normalizers", Json::array({
          {{"type", "Prepend"}, {"prepend", mark}}, {{"type", "Replace"}, {"pattern", {{"String", " "}}}, {"content", mark}}})}}},
      {"pre_tokenizer", nullptr},
      {"model", bpeModel(true, mark)},
      {"post_processor", Json::parse(R"({"type": "TemplateProcessing", "single": [{"SpecialToken": {"id": "<s>", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}}],
          "pair": [], "special_tokens": {"<s>": {"id": "<s>", "ids": [1], "tokens": ["<s>"]}}})")},
      {"decoder", {{"type", "Sequence"}, {"decoders", Json::array({
          {{"type", "Replace"}, {"pattern", {{"String", mark}}}, {"content", " "}}, {{"type", "ByteFallback"}},
          {{"type", "Fuse"}}, {{"type", "Strip"}, {"content", " "}, {"start", 1}, {"stop", 0}}})}}}}});
  // With "first", only a stretch at the very start of the text gets a marker, so the "hello" in
  // "<s>hello</s>" gets none. Characters outside the vocabulary must come out as "<unk>", since
  // this model has no byte tokens.
  out.push_back({"Metaspace without byte fallback", {
      {"added_tokens", specials()},
      {"normalizer", nullptr},
      {"pre_tokenizer", {{"type", "Metaspace"}, {"replacement", mark}, {"prepend_scheme", "first"}, {"split", true}}},
      {"model", bpeModel(false, mark)},
      {"post_processor", nullptr},
      {"decoder", {{"type", "Metaspace"}, {"replacement", mark}, {"prepend_scheme", "first"}, {"split", true}}}}});
  // With "always", text that follows an added token is marked as well. Without splitting, a
  // stretch such as "▁hello▁world" reaches the model as one word, so merging has to respect the
  // word boundaries by itself.
  out.push_back({"Metaspace always, unsplit", {
      {"added_tokens", specials()},
      {"normalizer", nullptr},
      {"pre_tokenizer", {{"type", "Metaspace"}, {"replacement", mark}, {"prepend_scheme", "always"}, {"split", false}}},
      {"model", bpeModel(true, mark)},
      {"post_processor", nullptr},
      {"decoder", {{"type", "Metaspace"}, {"replacement", mark}, {"prepend_scheme", "always"}, {"split", false}}}}});
  // The normalizer lowercases and, with strip_accents left null, lets accents follow lowercasing,
  // so "héllo wörld!" gives 3, 4, 8, or 1, 3, 4, 8, 2 with the special tokens. The longest piece
  // wins, which is why "hello" is 3 and not 5, 6. A word with a remainder that matches nothing is
  // unknown as a whole: "12345" matches "1", "##2" and "##3", fails at 4, and becomes "[UNK]".
  out.push_back({"WordPiece", {
      {"added_tokens", Json::parse(R"([{"id": 0, "content": "[UNK]", "special": true}, {"id": 1, "content": "[CLS]", "special": true},
                                       {"id": 2, "content": "[SEP]", "special": true}])")},
      {"normalizer", {{"type", "BertNormalizer"}, {"clean_text", true}, {"handle_chinese_chars", true}, {"strip_accents", nullptr}, {"lowercase", true}}},
      {"pre_tokenizer", {{"type", "BertPreTokenizer"}}},
      {"model", {{"type", "WordPiece"}, {"unk_token", "[UNK]"}, {"continuing_subword_prefix", "##"}, {"max_input_chars_per_word", 100},
                 {"vocab", {{"[UNK]", 0}, {"[CLS]", 1}, {"[SEP]", 2}, {"hello", 3}, {"world", 4}, {"h", 5}, {"##ello", 6},
                            {"##s", 7}, {"!", 8}, {",", 9}, {".", 10}, {"1", 11}, {"##2", 12}, {"##3", 13}, {"a", 14}, {"##nd", 15},
                            {"don", 16}, {"'", 17}, {"t", 18}, {"stop", 19}, {"x", 20}, {"y", 21}, {"(", 22}, {")", 23}, {"ok", 24}, {"?", 25}}}}},
      {"post_processor", Json::parse(R"({"type": "BertProcessing", "sep": ["[SEP]", 2], "cls": ["[CLS]", 1]})")},
      {"decoder", {{"type", "WordPiece"}, {"prefix", "##"}, {"cleanup", true}}}}});
  // The order of the steps matters: NFKC first turns full-width letters, the ligature and the
  // circled digit into plain characters that Lowercase can handle, and NFD separates accents from
  // their letters so that StripAccents can drop them. "ﬁne ① Ｈｅｌｌｏ" becomes "fine 1 hello", ids 4,
  // 5, 1.
  out.push_back({"normalizers and WordLevel", {
      {"added_tokens", Json::array()},
      {"normalizer", {{"type", "Sequence"}, {"normalizers", Json::array({
          {{"type", "NFKC"}}, {{"type", "Lowercase"}}, {{"type", "Strip"}, {"strip_left", true}, {"strip_right", true}},
          {{"type", "Replace"}, {"pattern", {{"Regex", "\\s+"}}}, {"content", " "}}, {{"type", "NFD"}}, {{"type", "StripAccents"}}})}}},
      {"pre_tokenizer", {{"type", "WhitespaceSplit"}}},
      {"model", wordLevel({"hello", "world", "world!", "fine", "1", "don't", "stop"})},
      {"post_processor", nullptr},
      {"decoder", nullptr}}});
  // Digits cuts before the whitespace split, so each digit is a piece even inside a word. "3.14,"
  // gives "3", ".", "1", "4", ",", which is ids 5, 10, 3, 0, 0.
  out.push_back({"pre-tokenizers and WordLevel", {
      {"added_tokens", Json::array()},
      {"normalizer", nullptr},
      {"pre_tokenizer", {{"type", "Sequence"}, {"pretokenizers", Json::array({
          {{"type", "Digits"}, {"individual_digits", true}}, {{"type", "WhitespaceSplit"}}})}}},
      {"model", wordLevel({"Hello", "world", "1", "2", "3", "and", "ok?", "don't", "stop", ".", "14,"})},
      {"post_processor", nullptr},
      {"decoder", nullptr}}});
  // (The reference spells no unknown piece in bytes; that case is checked on its own below.)
  out.push_back({"Unigram", unigramTokenizer(false)});
  out.push_back({"byte-level with added-token flags", {
      {"added_tokens", Json::parse(R"([{"id": 0, "content": "<mask>", "special": true, "lstrip": true, "rstrip": false, "normalized": false},
                                       {"id": 1, "content": "<sep>", "special": false, "lstrip": false, "rstrip": true, "normalized": false},
                                       {"id": 2, "content": "ok", "special": false, "single_word": true, "normalized": true}])")},
      {"normalizer", {{"type", "Lowercase"}}},
      {"pre_tokenizer", {{"type", "ByteLevel"}, {"add_prefix_space", true}, {"trim_offsets", true}, {"use_regex", true}}},
      {"model", [] {
         // The ids 0 to 2 repeat those of the added tokens above.
         Json vocab = {{"<mask>", 0}, {"<sep>", 1}, {"ok", 2}};
         std::vector<std::string> bytes;
         // Each byte has its own printable character in this alphabet, so byte b gets id b + 3 and
         // any input can be spelled without an unknown token.
         for (int b = 0; b < 256; ++b) {
           const auto& s = detail::ByteLevelAlphabet::get().byteToUtf8[b];
           vocab[s] = static_cast<int64_t>(vocab.size());
         }
         // "\xC4\xA0" is "Ġ", the byte-level form of a space. " hello" merges to "Ġhe", "l", "l",
         // "o", ids 260, 111, 111, 114. A hex escape takes in all hex digits that follow it, so a
         // piece continuing with a letter from a to f would need its literal split.
         vocab["\xC4\xA0h"] = static_cast<int64_t>(vocab.size());
         vocab["\xC4\xA0he"] = static_cast<int64_t>(vocab.size());
         // Merges are given here as strings with a space between the parts, while bpeModel gives
         // them as pairs, so both notations are read.
         return Json{{"type", "BPE"}, {"vocab", vocab}, {"merges", Json::array({"\xC4\xA0 h", "\xC4\xA0h e"})}};
       }()},
      {"post_processor", {{"type", "ByteLevel"}, {"add_prefix_space", true}, {"trim_offsets", true}, {"use_regex", true}}},
      {"decoder", {{"type", "ByteLevel"}, {"add_prefix_space", true}, {"trim_offsets", true}, {"use_regex", true}}}}});
  return out;
}

Json unigramTokenizer(bool byteFallback) {
  const std::string mark = "\xE2\x96\x81";
  // In a unigram model the position in this list is the id, and unk_id 0 below refers to the first
  // entry. The explicit arrays are needed because a plain braced list of string-first pairs would
  // become an object and lose the order.
  Json vocab = Json::array({Json::array({"<unk>", 0.0}), Json::array({"<s>", 0.0}), Json::array({"</s>", 0.0})});
  if (byteFallback) {
    char name[8];
    for (int b = 0; b < 256; ++b) {
      std::snprintf(name, sizeof name, "<0x%02X>", b);
      vocab.push_back(Json::array({name, 0.0}));
    }
  }
  // The segmentation with the highest sum of scores wins. "▁hello" at -3 beats "▁he" and "llo" at
  // -8.5, and "12" at -5.5 beats "1" and "2" at -12.
  const std::vector<std::pair<std::string, double>> pieces = {
      {mark, -2.0}, {mark + "hello", -3.0}, {mark + "he", -4.5}, {"llo", -4.0}, {"h", -5}, {"e", -5}, {"l", -5},
      {"o", -5}, {mark + "world", -3.5}, {"wor", -4.2}, {"ld", -4.1}, {"w", -5}, {"r", -5}, {"d", -5}, {"!", -4},
      {",", -4}, {mark + "a", -4}, {"a", -5}, {"n", -5}, {"t", -5}, {"s", -5}, {"p", -5}, {"1", -6}, {"2", -6},
      {"3", -6}, {"12", -5.5}, {mark + "don", -6}, {"'", -5}, {"x", -5}, {"y", -5}, {"H", -6}, {"W", -6}, {".", -4}};
  for (const auto& [piece, score] : pieces) vocab.push_back(Json::array({piece, score}));
  return {
      {"added_tokens", specials()},
      {"normalizer", nullptr},
      {"pre_tokenizer", {{"type", "Metaspace"}, {"replacement", mark}, {"prepend_scheme", "always"}, {"split", true}}},
      {"model", {{"type", "Unigram"}, {"unk_id", 0}, {"vocab", vocab}, {"byte_fallback", byteFallback}}},
      {"post_processor", nullptr},
      {"decoder", {{"type", "Sequence"}, {"decoders", Json::array({
          {{"type", "Metaspace"}, {"replacement", mark}, {"prepend_scheme", "always"}, {"split", true}},
          {{"type", "ByteFallback"}}, {{"type", "Fuse"}}})}}}};
}

TEST(ComponentsReferenceTest, SmallTokenizersMatchTheReference) {
  // The folder itself is not used in this test; the call only checks that references are present.
  if (testing::familyFolder("qwen3").empty()) return;  // fails when the references are missing
  for (const auto& [name, json] : tokenizers()) {
    SCOPED_TRACE(name);
    // We and the reference read the same files from this directory, so both see identical JSON.
    orvek::testing::TempDir dir;
    orvek::testing::writeFile(dir / "tokenizer.json", json.dump());
    // Loading with the default options requires this file as well.
    orvek::testing::writeFile(dir / "tokenizer_config.json", R"({"clean_up_tokenization_spaces": false})");
    auto tokenizer = ModelTokenizer::load(dir.path());
    auto reference = testing::referenceEncode(dir.path(), kTexts);
    // The loop below indexes both lists with i, so a short reply has to stop the test here.
    ASSERT_EQ(reference.size(), kTexts.size());
    for (std::size_t i = 0; i < kTexts.size(); ++i) {
      SCOPED_TRACE(kTexts[i]);
      auto ids = tokenizer->encode(kTexts[i], true);
      // This stays empty for a model without an unknown token, and a -1 from the reference is then
      // left in place and shows up as a mismatch.
      auto unknown = tokenizer->unknownToken() ? tokenizer->tokenToId(*tokenizer->unknownToken()) : std::nullopt;
      auto expected = reference[i].ids, plain = reference[i].plain;
      // This has to be read before the loop below, which overwrites the -1 entries.
      bool hadUnknown = std::find(expected.begin(), expected.end(), -1) != expected.end();
      // The reference reports an unknown piece as -1, while our encoder returns the id of the
      // unknown token. Both copies are rewritten to our form before comparing.
      for (auto* list : {&expected, &plain})
        for (auto& id : *list)
          if (id == -1 && unknown) id = *unknown;
      EXPECT_EQ(ids, expected);
      EXPECT_EQ(tokenizer->encode(kTexts[i], false), plain);
      // Where the reference reported an unknown piece, only the ids are compared, not the decoded
      // texts.
      if (hadUnknown) continue;
      EXPECT_EQ(tokenizer->decode(ids, false), reference[i].decoded);
      EXPECT_EQ(tokenizer->decode(ids, true), reference[i].decodedSkip);
    }
  }
}

// Unknown characters of a unigram model with byte tokens are spelled in bytes, and decode back.
TEST(ComponentsReferenceTest, UnigramSpellsUnknownCharactersInBytes) {
  auto t = ModelTokenizer::fromJson(unigramTokenizer(true), Json::object());
  auto ids = t->encode("h\xC3\xA9llo", false);
  std::vector<std::string> tokens;
  for (auto id : ids) tokens.push_back(*t->idToToken(id));
  // The text becomes "▁héllo". "▁he" cannot match because "é" follows the "h", and "é" has no
  // piece, so it is spelled as its two UTF-8 bytes. "llo" at -4 beats three single letters at -15.
  EXPECT_EQ(tokens, (std::vector<std::string>{"\xE2\x96\x81", "h", "<0xC3>", "<0xA9>", "llo"}));
  // The two byte tokens have to be joined before they form a character again, and the marker added
  // in front must disappear.
  EXPECT_EQ(t->decode(ids, false), "h\xC3\xA9llo");
  auto plain = ModelTokenizer::fromJson(unigramTokenizer(false), Json::object());
  EXPECT_EQ(plain->decode(plain->encode("h\xC3\xA9\xC3\xA9llo", false), false), "h<unk>llo");  // one fused unknown
}

}  // namespace
}  // namespace lm::tokenizers

namespace lm::tokenizers {
namespace {

// Pre-tokenizer splits, seen through a word-level model whose vocabulary holds each expected
// piece: the ids name the pieces.
std::vector<std::string> pieces(const nlohmann::json& preTokenizer, const std::string& text,
                                const std::vector<std::string>& vocabulary) {
  nlohmann::json vocab = {{"[UNK]", 0}};
  // The words must be distinct. A repeated word would be renumbered to the current size, and the
  // next new word would then get that same id.
  for (const auto& w : vocabulary) vocab[w] = static_cast<int64_t>(vocab.size());
  nlohmann::json j = {{"pre_tokenizer", preTokenizer},
                      {"model", {{"type", "WordLevel"}, {"vocab", vocab}, {"unk_token", "[UNK]"}}}};
  auto t = ModelTokenizer::fromJson(j, nlohmann::json::object());
  std::vector<std::string> out;
  // A piece missing from the vocabulary comes back as "[UNK]", so a wrong split shows up in the
  // comparison instead of passing unnoticed.
  for (auto id : t->encode(text, false)) out.push_back(*t->idToToken(id));
  return out;
}

TEST(PreTokenizerTest, SplitBehaviorsAndCharacterClasses) {
  using V = std::vector<std::string>;
  // The pattern is a single literal "-", so "--" counts as two matches. That is what separates the
  // behaviors below.
  auto split = [](const char* behavior, bool invert = false) {
    return nlohmann::json{{"type", "Split"}, {"pattern", {{"String", "-"}}}, {"behavior", behavior}, {"invert", invert}};
  };
  // Besides the expected pieces, the list holds those other behaviors would give, so a wrong
  // result is readable in the failure message.
  const V all = {"a", "-", "b", "--", "c", "a-", "b-", "-a", "-b", "-c", "c-"};
  EXPECT_EQ(pieces(split("Removed"), "a-b--c-", all), (V{"a", "b", "c"}));
  EXPECT_EQ(pieces(split("Isolated"), "a-b--c-", all), (V{"a", "-", "b", "-", "-", "c", "-"}));
  // The second "-" of "--" follows another match, not text, so it has nothing to join and stands
  // alone.
  EXPECT_EQ(pieces(split("MergedWithPrevious"), "a-b--c-", all), (V{"a-", "b-", "-", "c-"}));
  // This is the mirror case: the first "-" of "--" is followed by a match and stands alone, while
  // the second joins the "c".
  EXPECT_EQ(pieces(split("MergedWithNext"), "-a-b--c", all), (V{"-a", "-b", "-", "-c"}));
  // Contiguous differs from Isolated only in joining neighbouring matches into "--".
  EXPECT_EQ(pieces(split("Contiguous"), "a-b--c-", all), (V{"a", "-", "b", "--", "c", "-"}));
  // Inverting swaps matches and the text between them, so Removed now drops the letters, and the
  // hyphens still come out one by one.
  EXPECT_EQ(pieces(split("Removed", true), "a-b--c", all), (V{"-", "-", "-"}));
  // Each punctuation character stands alone; word characters are Unicode letters and digits.
  EXPECT_EQ(pieces({{"type", "Punctuation"}}, "wait...ok", {"wait", ".", "ok"}), (V{"wait", ".", ".", ".", "ok"}));
  // Unlike Punctuation above, Whitespace keeps a run such as "!?" in one piece.
  EXPECT_EQ(pieces({{"type", "Whitespace"}}, "héllo wörld!? ok", {"héllo", "wörld", "!?", "ok"}),
            (V{"héllo", "wörld", "!?", "ok"}));
  // With individual_digits off, a run of digits stays together but is still cut from the letters
  // around it.
  EXPECT_EQ(pieces({{"type", "Digits"}, {"individual_digits", false}}, "ab123c45", {"ab", "123", "c", "45"}),
            (V{"ab", "123", "c", "45"}));
  EXPECT_EQ(pieces({{"type", "BertPreTokenizer"}}, "Hi, you!", {"Hi", ",", "you", "!"}), (V{"Hi", ",", "you", "!"}));
}

}  // namespace
}  // namespace lm::tokenizers
