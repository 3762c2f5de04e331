// Runs the built lm-tokenize on a small tokenizer folder, as a developer would.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/testing/TempDir.h"

namespace {

// Carries a status of -1 when the shell did not exit normally, for example when a signal ended it.
struct Result {
  int status;
  std::string out, err;
};

// Makes one literal shell word: a single quote inside closes the quoting, adds an escaped quote
// and opens it again, so it's becomes 'it'\''s'.
std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Goes through the shell and sends both streams to files in dir. Each run overwrites "out" and
// "err", so they are read back before returning.
Result run(const orvek::testing::TempDir& dir, const std::vector<std::string>& args) {
  std::string command = quote(LM_TOKENIZE);
  for (const auto& a : args) command += " " + quote(a);
  command += " >" + quote((dir / "out").string()) + " 2>" + quote((dir / "err").string());
  int raw = std::system(command.c_str());
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, orvek::testing::readFile(dir / "out"),
          orvek::testing::readFile(dir / "err")};
}

class LmTokenizeTest : public ::testing::Test {
 protected:
  // The one merge joins a and b into ab (id 2), and the post-processor puts <s> (id 3) in front of
  // the sequence.
  void SetUp() override {
    orvek::testing::writeFile(dir / "model" / "tokenizer.json", R"({
      "added_tokens": [{"id": 3, "content": "<s>", "special": true}],
      "pre_tokenizer": {"type": "WhitespaceSplit"},
      "post_processor": {"type": "TemplateProcessing", "single": [{"SpecialToken": {"id": "<s>", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}}],
                         "special_tokens": {"<s>": {"id": "<s>", "ids": [3], "tokens": ["<s>"]}}},
      "model": {"type": "BPE", "vocab": {"a": 0, "b": 1, "ab": 2, "<s>": 3}, "merges": [["a", "b"]]}})");
    orvek::testing::writeFile(dir / "model" / "tokenizer_config.json", R"({"bos_token": "<s>",
      "chat_template": "{% for m in messages %}[{{ m.role }}] {{ m.content }}\n{% endfor %}{% if tools %}tools: {{ tools | length }}\n{% endif %}{% if add_generation_prompt %}[assistant]{% endif %}"})");
  }
  std::string model() const { return (dir / "model").string(); }
  orvek::testing::TempDir dir;
};

TEST_F(LmTokenizeTest, EncodesDecodesAndRenders) {
  // Whitespace splits the text into ab, a and b, giving 2, 0, 1 behind the 3 of <s>.
  auto encoded = run(dir, {model(), "--encode", "ab a b"});
  EXPECT_EQ(encoded.status, 0) << encoded.err;
  EXPECT_EQ(encoded.out, "[3,2,0,1]\n");
  auto decoded = run(dir, {model(), "--decode", "[3,2,0]"});
  EXPECT_EQ(decoded.status, 0) << decoded.err;
  EXPECT_EQ(decoded.out, "<s> ab a\n");
  orvek::testing::writeFile(dir / "chat.json", R"({"messages": [{"role": "user", "content": "hi"}],
    "tools": [{"type": "function", "function": {"name": "f"}}], "add_generation_prompt": true})");
  // The template's last piece has no newline, and the tool prints the rendered text without adding
  // one.
  auto chat = run(dir, {model(), "--chat", (dir / "chat.json").string()});
  EXPECT_EQ(chat.status, 0) << chat.err;
  EXPECT_EQ(chat.out, "[user] hi\ntools: 1\n[assistant]");
}

TEST_F(LmTokenizeTest, ErrorsExitNonZeroWithTheMessage) {
  auto missing = run(dir, {(dir / "nowhere").string(), "--encode", "x"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "lm-tokenize: Tokenizer folder not found: " + (dir / "nowhere").string() + "\n");
  // The 1 passes the integer check and "two" fails it, so the tool throws before decoding.
  auto badIds = run(dir, {model(), "--decode", "[1, \"two\"]"});
  EXPECT_EQ(badIds.status, 1);
  EXPECT_EQ(badIds.err, "lm-tokenize: IDS must be a JSON array of integers\n");
  // This is valid JSON, so it gets past the parser and fails on the array check.
  orvek::testing::writeFile(dir / "bad.json", R"({"messages": "not a list"})");
  auto badChat = run(dir, {model(), "--chat", (dir / "bad.json").string()});
  EXPECT_EQ(badChat.status, 1);
  EXPECT_EQ(badChat.err, "lm-tokenize: " + (dir / "bad.json").string() + " must be an object with a \"messages\" array\n");
  // An unknown mode is refused before the tokenizer loads, with status 2 instead of the 1 for
  // exceptions.
  auto usage = run(dir, {model(), "--frobnicate", "x"});
  EXPECT_EQ(usage.status, 2);
  EXPECT_EQ(usage.out, "");
}

}  // namespace
