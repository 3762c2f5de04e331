// Loading is local and strict: every missing, oversized or malformed input is a clear error.

#include <gtest/gtest.h>

#include "lm/tokenizers/ModelTokenizer.h"
#include "platform/testing/ExpectThrow.h"
#include "platform/testing/TempDir.h"

namespace lm::tokenizers {
namespace {

using Json = nlohmann::json;
using orvek::testing::expectThrowWhat;

// The smallest valid input the tests share. The error cases address its parts by path, such as the
// only merge or the only added token, so changing its shape affects them. "<s>" has id 3 both in
// the vocabulary and as an added token.
Json minimalTokenizer() {
  return Json::parse(R"({
    "version": "1.0", "added_tokens": [{"id": 3, "content": "<s>", "special": true}],
    "normalizer": null, "pre_tokenizer": {"type": "WhitespaceSplit"}, "post_processor": null,
    "decoder": null,
    "model": {"type": "BPE", "vocab": {"a": 0, "b": 1, "ab": 2, "<s>": 3}, "merges": ["a b"]}})");
}

// Writes both files a strict load needs into its own temporary directory. Tests keep the object
// alive while they load from it or overwrite a file in it.
struct Folder {
  orvek::testing::TempDir dir;
  explicit Folder(const Json& tokenizer, const Json& config = Json::parse(R"({"bos_token": "<s>"})")) {
    orvek::testing::writeFile(dir / "tokenizer.json", tokenizer.dump());
    orvek::testing::writeFile(dir / "tokenizer_config.json", config.dump());
  }
  // Gives the path in the form in which error messages quote it.
  std::string path(const char* name) const { return (dir / name).string(); }
};

TEST(LoadTest, LoadsAMinimalFolder) {
  Folder f(minimalTokenizer());
  auto t = ModelTokenizer::load(f.dir.path());
  // "<s>" is cut out first, even with "b" right behind it. The rest is split at whitespace, "a"
  // and "b" merge into "ab" with id 2, and nothing is added because there is no post-processor.
  EXPECT_EQ(t->encode("ab a <s>b"), (std::vector<int64_t>{2, 0, 3, 1}));
  // The id 99 belongs to no token and is left out without an error.
  EXPECT_EQ(t->decode(std::vector<int64_t>{2, 0, 3, 99}), "ab a <s>");  // no decoder: joined by spaces
  EXPECT_EQ(t->bosToken(), "<s>");
  EXPECT_FALSE(t->hasChatTemplate());
  // A missing template is no error on loading, only on rendering.
  expectThrowWhat<TokenizersError>([&] { t->renderChatTemplate({}); }, "This tokenizer folder has no chat template.");
}

TEST(LoadTest, MissingAndUnreadableFilesFail) {
  // The steps build on one another: no folder, then an empty one, then one with only
  // tokenizer.json. Each gets one stage further and must name the next thing missing.
  orvek::testing::TempDir dir;
  expectThrowWhat<TokenizersError>([&] { ModelTokenizer::load(dir / "absent"); },
                                   "Tokenizer folder not found: " + (dir / "absent").string());
  expectThrowWhat<TokenizersError>([&] { ModelTokenizer::load(dir.path()); },
                                   "Tokenizer file missing: " + (dir / "tokenizer.json").string());
  orvek::testing::writeFile(dir / "tokenizer.json", minimalTokenizer().dump());
  expectThrowWhat<TokenizersError>([&] { ModelTokenizer::load(dir.path()); },
                                   "Tokenizer file missing: " + (dir / "tokenizer_config.json").string());
  // Without strictness a missing configuration means defaults.
  EXPECT_NO_THROW(ModelTokenizer::load(dir.path(), {.maxFileBytes = 1 << 20, .strict = false}));
  Folder f(minimalTokenizer());
  // The limit of 16 bytes is far below the size of the file, and the message names both the limit
  // and the file.
  expectThrowWhat<TokenizersError>([&] { ModelTokenizer::load(f.dir.path(), {.maxFileBytes = 16, .strict = true}); },
                                   "Tokenizer file is larger than 16 bytes: " + f.path("tokenizer.json"));
  orvek::testing::writeFile(f.dir / "tokenizer_config.json", "{\"bos_token\": ");
  // The message ends in the JSON parser's own words, so only its beginning is compared: rfind with
  // position 0 finds the text at the start or not at all.
  try {
    ModelTokenizer::load(f.dir.path());
    FAIL() << "loaded a truncated configuration";
  } catch (const TokenizersError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Tokenizer file is not valid JSON: " + f.path("tokenizer_config.json") + ": ", 0), 0u)
        << e.what();
  }
}

// Each mutation of a valid tokenizer.json and the error it must give.
TEST(LoadTest, WrongTypesAndValuesNameTheField) {
  // A JSON pointer into the minimal tokenizer, the JSON text to put there, and the full message
  // expected.
  struct Case {
    const char* pointer;
    const char* value;
    const char* message;
  };
  // The merge cases differ in what is wrong: "a b c" does not split into two parts, "zz" is no
  // token, and "b" with "a" are both tokens whose result "ba" is not. Messages give the path down
  // to the element, with an index for arrays and a quoted key for the vocabulary.
  const std::vector<Case> cases = {
      {"/model/vocab", "[1, 2]", "tokenizer.json: model.vocab: expected an object of token ids"},
      {"/model/vocab/a", "\"zero\"", "tokenizer.json: model.vocab[\"a\"]: expected an integer"},
      {"/model/vocab/a", "-4", "tokenizer.json: model.vocab[\"a\"]: expected an id from 0 to 16777215"},
      {"/model/merges", "{}", "tokenizer.json: model.merges: expected an array"},
      {"/model/merges/0", "\"a b c\"", "tokenizer.json: model.merges[0]: expected \"left right\""},
      {"/model/merges/0", "[\"a\"]", "tokenizer.json: model.merges[0]: expected a pair of tokens"},
      {"/model/merges/0", "[\"a\", \"zz\"]", "tokenizer.json: model.merges[0]: expected tokens of the vocabulary"},
      {"/model/merges/0", "[\"b\", \"a\"]", "tokenizer.json: model.merges[0]: expected a merge whose result is in the vocabulary"},
      {"/model/type", "\"Mystery\"", "tokenizer.json: model: unsupported type \"Mystery\""},
      {"/model/dropout", "0.1", "tokenizer.json: model.dropout: expected no dropout"},
      {"/model/unk_token", "\"<unk>\"", "tokenizer.json: model.unk_token: expected a token of the vocabulary"},
      {"/model/byte_fallback", "\"yes\"", "tokenizer.json: model.byte_fallback: expected a boolean"},
      {"/normalizer", "{\"type\": \"Precompiled\"}", "tokenizer.json: normalizer: unsupported type \"Precompiled\""},
      {"/normalizer", "{\"kind\": \"NFC\"}", "tokenizer.json: normalizer.type: expected a value"},
      {"/normalizer", "{\"type\": \"Sequence\", \"normalizers\": [{\"type\": 7}]}",
       "tokenizer.json: normalizer.normalizers[0].type: expected a string"},
      {"/pre_tokenizer", "{\"type\": \"Split\", \"pattern\": {\"Regex\": \"(\"}, \"behavior\": \"Isolated\"}",
       "Invalid tokenizer pattern \"(\": missing closing parenthesis"},
      {"/pre_tokenizer", "{\"type\": \"Split\", \"pattern\": {\"Glob\": \"*\"}}",
       "tokenizer.json: pre_tokenizer.pattern: expected an object with \"String\" or \"Regex\""},
      {"/pre_tokenizer", "{\"type\": \"Split\", \"pattern\": {\"String\": \" \"}, \"behavior\": \"Sideways\"}",
       "tokenizer.json: pre_tokenizer.behavior: expected one of Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous"},
      {"/pre_tokenizer", "{\"type\": \"Metaspace\", \"prepend_scheme\": \"sometimes\"}",
       "tokenizer.json: pre_tokenizer.prepend_scheme: expected one of always, first, never"},
      {"/post_processor", "{\"type\": \"TemplateProcessing\", \"single\": [{\"SpecialToken\": {\"id\": \"<x>\"}}, {\"Sequence\": {\"id\": \"A\"}}], \"special_tokens\": {}}",
       "tokenizer.json: post_processor.special_tokens: expected an entry for \"<x>\""},
      {"/decoder", "{\"type\": \"Strip\", \"content\": \" \", \"start\": -1}", "tokenizer.json: decoder.start: expected a count of zero or more"},
      {"/added_tokens/0/content", "5", "tokenizer.json: added_tokens[0].content: expected a string"},
      {"/added_tokens/0/content", "\"\"", "tokenizer.json: added_tokens[0].content: expected a non-empty string"},
      {"/added_tokens/0/id", "\"3\"", "tokenizer.json: added_tokens[0].id: expected an integer"},
      {"/added_tokens", "{}", "tokenizer.json: added_tokens: expected an array"},
      {"/model/vocab/a", "3000000000", "tokenizer.json: model.vocab[\"a\"]: expected an id from 0 to 16777215"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pointer);
    // Each case starts from a new copy, so exactly one thing is wrong at a time.
    Json j = minimalTokenizer();
    // Assigning through a pointer replaces an existing value and creates a missing one. The
    // minimal model has no "dropout", for example, so that case adds it.
    j[Json::json_pointer(c.pointer)] = Json::parse(c.value);
    expectThrowWhat<TokenizersError>([&] { ModelTokenizer::fromJson(j, Json::object()); }, c.message);
  }
  // A missing key cannot be written as a case in the table, which can only set values.
  Json noModel = minimalTokenizer();
  noModel.erase("model");
  expectThrowWhat<TokenizersError>([&] { ModelTokenizer::fromJson(noModel, Json::object()); },
                                   "tokenizer.json: (top level).model: expected a value");
  expectThrowWhat<TokenizersError>([&] { ModelTokenizer::fromJson(Json::array(), Json::object()); },
                                   "tokenizer.json: (top level): expected an object");
}

TEST(LoadTest, ConfigurationErrorsNameTheField) {
  // Token settings may be a string or an object with "content", so the number fails as a whole,
  // while the object without "content" fails at that field. The keys of added_tokens_decoder are
  // ids written as strings, which "x1" is not.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {R"({"bos_token": 5})", "tokenizer_config.json: bos_token: expected a string, a token object or null"},
      {R"({"eos_token": {"text": "x"}})", "tokenizer_config.json: eos_token.content: expected a value"},
      {R"({"chat_template": 12})", "tokenizer_config.json: chat_template: expected a string or a list of named templates"},
      {R"({"chat_template": [{"template": "x"}]})", "tokenizer_config.json: chat_template[0].name: expected a value"},
      {R"({"added_tokens_decoder": {"x1": {"content": "<y>"}}})", "tokenizer_config.json: added_tokens_decoder[\"x1\"]: expected a token id as key"},
      {R"([])", "tokenizer_config.json: (top level): expected an object"},
  };
  for (const auto& [config, message] : cases) {
    SCOPED_TRACE(config);
    try {
      ModelTokenizer::fromJson(minimalTokenizer(), Json::parse(config));
      // This records the failure without leaving the test, so the remaining configurations are
      // still tried.
      ADD_FAILURE() << "loaded";
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), message);
    }
  }
}

TEST(LoadTest, ChatTemplateSources) {
  // A named list picks "default"; chat_template.jinja beside the files wins over the config.
  auto t = ModelTokenizer::fromJson(minimalTokenizer(),
                                    Json::parse(R"({"chat_template": [{"name": "tool_use", "template": "T"}, {"name": "default", "template": "D{{ bos_token }}"}], "bos_token": {"content": "<s>"}})"));
  // The "default" entry is chosen although it is second in the list, and bos_token takes its value
  // from the "content" of the token object.
  EXPECT_EQ(t->renderChatTemplate({}), "D<s>");
  Folder f(minimalTokenizer(), Json::parse(R"({"chat_template": "from config"})"));
  // The template also shows that an empty input still defines messages, as a list of length 0.
  orvek::testing::writeFile(f.dir / "chat_template.jinja", "from file {{ messages | length }}");
  EXPECT_EQ(ModelTokenizer::load(f.dir.path())->renderChatTemplate({}), "from file 0");
  // A broken template fails each render with the parser's message, not the load.
  auto broken = ModelTokenizer::fromJson(minimalTokenizer(), Json::parse(R"({"chat_template": "ok\n{% if %}"})"));
  // The template counts as present even though it cannot be parsed.
  EXPECT_TRUE(broken->hasChatTemplate());
  for (int i = 0; i < 2; ++i)
    expectThrowWhat<TemplateError>([&] { broken->renderChatTemplate({}); },
                                   "Chat template syntax error on line 2: unexpected end of expression");
  ChatTemplateInput withContext;
  // Values from the caller take precedence over those the tokenizer supplies, so the "<s>" of the
  // earlier render gives way to "override".
  withContext.additionalContext = nlohmann::ordered_json{{"bos_token", "override"}};
  EXPECT_EQ(t->renderChatTemplate(withContext), "Doverride");
}

}  // namespace
}  // namespace lm::tokenizers

namespace lm::tokenizers {
namespace {

// Hostile files fail cleanly: a pattern that backtracks without end, components nested deeper
// than any real file.
TEST(LoadTest, HostileComponentsFailCleanly) {
  Json j = minimalTokenizer();
  // The nested repetition can divide a run of n letters in 2^(n-1) ways, already 8 for "aaaa", and
  // a failing match tries them one after another.
  j["pre_tokenizer"] = Json::parse(R"({"type": "Split", "pattern": {"Regex": "(a+)+$"}, "behavior": "Isolated"})");
  // The pattern itself is valid, so loading succeeds and the error can only come from encoding.
  auto t = ModelTokenizer::fromJson(j, Json::object());
  // The final "!" keeps "$" from matching after the letters, which forces the backtracking. The
  // matcher must stop at its limit, and encode must report that as an error instead of returning
  // ids.
  expectThrowWhat<TokenizersError>([&] { t->encode(std::string(5000, 'a') + "!", false); },
                                   "Invalid tokenizer pattern \"(a+)+$\": match limit exceeded");
  Json nested = {{"type", "Lowercase"}};
  // Each round wraps the previous value in one more sequence, so Lowercase ends up 40 levels deep,
  // well above the 16 allowed. The explicit array keeps "normalizers" a list of one element.
  for (int i = 0; i < 40; ++i) nested = {{"type", "Sequence"}, {"normalizers", Json::array({nested})}};
  j = minimalTokenizer();
  j["normalizer"] = nested;
  try {
    ModelTokenizer::fromJson(j, Json::object());
    FAIL() << "loaded a 40-deep sequence";
  } catch (const TokenizersError& e) {
    // Only the part that states the limit is searched for, so the test does not depend on how the
    // path to the nested component is written.
    EXPECT_NE(std::string(e.what()).find("expected at most 16 nested sequences"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace lm::tokenizers
