// The tool-call stream filter: chunk by chunk, split anywhere, and format inference.
#include <gtest/gtest.h>

#include "lm/common/ToolCallProcessor.h"

namespace lm {
namespace {

// The whole call is dumped, arguments included, so two runs compare equal only if their arguments
// agree too.
std::string callNames(const std::vector<ToolCall>& calls) {
  std::string out;
  for (const auto& c : calls) out += nlohmann::ordered_json(c.toJson()).dump() + ";";
  return out;
}

struct StreamRun {
  std::string text;
  std::vector<ToolCall> calls;
};

// Calls are taken after every chunk and once more after processEOS, because a format without a
// closing tag, such as mistral, can finish its last call only when the stream ends. Taking must
// empty the processor's list, or a call would be collected again at the next chunk.
StreamRun runChunks(ToolCallFormat format, const std::vector<std::string>& chunks) {
  ToolCallProcessor p(format);
  StreamRun run;
  for (const auto& chunk : chunks) {
    // A nullopt means that this chunk has no text to pass on.
    if (auto t = p.processChunk(chunk)) run.text += *t;
    for (auto& c : p.takeToolCalls()) run.calls.push_back(c);
  }
  if (auto t = p.processEOS()) run.text += *t;
  for (auto& c : p.takeToolCalls()) run.calls.push_back(c);
  return run;
}

TEST(ToolCallProcessorTest, JsonFormatChunkByChunk) {
  ToolCallProcessor p(ToolCallFormat::json);
  EXPECT_EQ(p.processChunk("plain text, no tags"), "plain text, no tags");
  // "<tool" could be the start of the tag, so it is held while the text before it goes out at
  // once.
  EXPECT_EQ(p.processChunk("Hello <tool"), "Hello ");
  // The tag is now complete, and nothing is shown or reported until its closing tag arrives.
  EXPECT_EQ(p.processChunk("_call>{\"name\": \"f\", \"arguments\": {}}"), std::nullopt);
  EXPECT_TRUE(p.toolCalls().empty());
  // The closing tag finishes the call, and the text behind it is returned from the same chunk.
  EXPECT_EQ(p.processChunk("</tool_call> done"), " done");
  ASSERT_EQ(p.toolCalls().size(), 1u);
  EXPECT_EQ(p.toolCalls()[0].function.name, "f");
  // A "<" followed by a space cannot begin the tag, so nothing is held.
  EXPECT_EQ(p.processChunk("a < b"), "a < b");
}

TEST(ToolCallProcessorTest, TwoCallsInOneChunkKeepTheirOrder) {
  ToolCallProcessor p(ToolCallFormat::json);
  auto out = p.processChunk(
      "<tool_call>{\"name\": \"first\", \"arguments\": {}}</tool_call> between "
      "<tool_call>{\"name\": \"second\", \"arguments\": {}}</tool_call> after");
  // Both spaces remain, one from each side of the second call.
  EXPECT_EQ(out, " between  after");
  ASSERT_EQ(p.toolCalls().size(), 2u);
  EXPECT_EQ(p.toolCalls()[0].function.name, "first");
  EXPECT_EQ(p.toolCalls()[1].function.name, "second");
}

TEST(ToolCallProcessorTest, HeldTextIsPassedOnAtTheEnd) {
  // A partial tag or an unbalanced brace left at the end is no call: it reaches the reader.
  EXPECT_EQ(runChunks(ToolCallFormat::json, {"Answer <tool"}).text, "Answer <tool");
  // The brace never closes, so the text from it onwards is held across both chunks and released by
  // processEOS.
  EXPECT_EQ(runChunks(ToolCallFormat::llama3, {"Use {braces", " like this"}).text, "Use {braces like this");
  auto mistral = runChunks(ToolCallFormat::mistral, {"ok [TOOL_CALLS]a[ARGS]{}", "[TOOL_CALLS]b[ARGS]{}"});
  EXPECT_EQ(mistral.text, "ok ");
  // The second call has nothing after it that would end it, so it is still pending when the stream
  // ends and must be picked up there.
  EXPECT_EQ(mistral.calls.size(), 2u);
}

TEST(ToolCallProcessorTest, StrayFirstCharacterDoesNotHideALaterTag) {
  // The search has to go on after the first "<" fails to match, or the call behind it would be
  // passed on as text.
  auto run = runChunks(ToolCallFormat::json, {"if a < b then <tool_call>{\"name\": \"f\", \"arguments\": {}}</tool_call>!"});
  EXPECT_EQ(run.text, "if a < b then !");
  EXPECT_EQ(run.calls.size(), 1u);
}

TEST(ToolCallProcessorTest, Llama3InlineBraces) {
  ToolCallProcessor p(ToolCallFormat::llama3);
  EXPECT_EQ(p.processChunk("set {x"), "set ");
  // The braces balance now, but {x} is no call, so the held text comes back together with what
  // follows it.
  EXPECT_EQ(p.processChunk("} and more"), "{x} and more");
  EXPECT_EQ(p.processChunk("a {b} c"), "a {b} c");
  // Balanced braces that do hold a call give no text, and the call is added to the list.
  EXPECT_EQ(p.processChunk(R"({"name": "f", "parameters": {"a": 1}})"), std::nullopt);
  EXPECT_EQ(p.toolCalls().size(), 1u);
}

// Every format: the same calls and text whether the output arrives whole, in two pieces split
// at any byte, or one byte at a time.
TEST(ToolCallProcessorTest, SplittingTheStreamChangesNothing) {
  // Each stream must hold exactly one call named f, since the whole run is checked for that before
  // the split runs are compared with it. Most also have text after the call, which shows that the
  // closing tag is found wherever the cut falls.
  const std::vector<std::pair<ToolCallFormat, std::string>> streams = {
      {ToolCallFormat::json, "Sure. <tool_call>\n{\"name\": \"f\", \"arguments\": {\"a\": 1}}\n</tool_call> Done."},
      {ToolCallFormat::lfm2, "Sure. <|tool_call_start|>[f(a=1)]<|tool_call_end|> Done."},
      {ToolCallFormat::xmlFunction, "Sure. <tool_call><function=f><parameter=a>1</parameter></function></tool_call> Done."},
      {ToolCallFormat::glm4, "Sure. <tool_call>f<arg_key>a</arg_key><arg_value>1</arg_value></tool_call> Done."},
      {ToolCallFormat::gemma, "Sure. <start_function_call>call:f{a:1}<end_function_call> Done."},
      {ToolCallFormat::kimiK2,
       "Sure. <|tool_calls_section_begin|>functions.f:0<|tool_call_argument_begin|>{\"a\": 1}<|tool_calls_section_end|> Done."},
      {ToolCallFormat::minimaxM2,
       "Sure. <minimax:tool_call><invoke name=\"f\"><parameter name=\"a\">1</parameter></invoke></minimax:tool_call> Done."},
      {ToolCallFormat::mistral, "Sure. [TOOL_CALLS]f[ARGS]{\"a\": 1}"},
      // An inline call is a whole chunk's tail: text after the closing brace in the same chunk
      // makes the held text plain text.
      {ToolCallFormat::llama3, "Sure. {\"name\": \"f\", \"parameters\": {\"a\": 1}}"},
  };
  for (const auto& [format, stream] : streams) {
    const StreamRun whole = runChunks(format, {stream});
    ASSERT_EQ(whole.calls.size(), 1u) << toString(format);
    EXPECT_EQ(whole.calls[0].function.name, "f") << toString(format);
    // The cut runs from 1 to size - 1, so neither piece is empty and every position inside a tag
    // is tried.
    for (std::size_t cut = 1; cut < stream.size(); ++cut) {
      const StreamRun split = runChunks(format, {stream.substr(0, cut), stream.substr(cut)});
      EXPECT_EQ(callNames(split.calls), callNames(whole.calls)) << toString(format) << " cut at " << cut;
      EXPECT_EQ(split.text, whole.text) << toString(format) << " cut at " << cut;
    }
    std::vector<std::string> bytes;
    // This makes a string of one character from c.
    for (char c : stream) bytes.emplace_back(1, c);
    const StreamRun each = runChunks(format, bytes);
    EXPECT_EQ(callNames(each.calls), callNames(whole.calls)) << toString(format);
    EXPECT_EQ(each.text, whole.text) << toString(format);
  }
}

// JSON nested deeper than 512 levels is not read as JSON (every walk over the values would
// recurse once per level): a call whose arguments are such JSON is no call, while 500 levels
// still read; a parameter value of the XML format without a schema is text either way.
TEST(ToolCallProcessorTest, DeeplyNestedJsonIsNotRead) {
  // For 2 levels this gives {"a": {"a": 1}}.
  auto nested = [](int levels) {
    std::string v;
    for (int i = 0; i < levels; ++i) v += "{\"a\": ";
    v += "1";
    return v + std::string(levels, '}');
  };
  // The json format puts the arguments inside the object of the call, one level further down, so
  // 500 becomes 501 there and still stays below the limit.
  for (int levels : {500, 300000}) {
    const bool deep = levels > 512;
    SCOPED_TRACE(levels);
    auto json = runChunks(ToolCallFormat::json, {"<tool_call>{\"name\": \"f\", \"arguments\": " + nested(levels) +
                                                     "}</tool_call>"});
    EXPECT_EQ(json.calls.size(), deep ? 0u : 1u);
    auto kimi = runChunks(ToolCallFormat::kimiK2, {"<|tool_calls_section_begin|>functions.f:0<|tool_call_argument_begin|>" +
                                                       nested(levels) + "<|tool_calls_section_end|>"});
    EXPECT_EQ(kimi.calls.size(), deep ? 0u : 1u);
    auto mistral = runChunks(ToolCallFormat::mistral, {"[TOOL_CALLS]f[ARGS]" + nested(levels)});
    EXPECT_EQ(mistral.calls.size(), deep ? 0u : 1u);
    auto xml = runChunks(ToolCallFormat::xmlFunction,
                         {"<tool_call><function=f><parameter=a>" + nested(levels) + "</parameter></function></tool_call>"});
    // The XML call exists at both depths because its value is never read as JSON. The assertion
    // also guards the access to calls[0].
    ASSERT_EQ(xml.calls.size(), 1u);
    EXPECT_EQ(xml.calls[0].function.arguments.at("a").kind(), JSONValue::Kind::string);
  }
}

TEST(ToolCallProcessorTest, InfersTheFormatFromTheModelFolder) {
  struct Case {
    std::string modelType;
    std::optional<std::string> config;
    std::optional<ToolCallFormat> expected;
  };
  // The type is matched without regard to case. For llama a vocabulary of 128000 is enough, while
  // 127999 needs a rope_scaling object whose rope_type is llama3. A string in its place, a config
  // that is not JSON or no config at all gives nullopt and does not throw. Some names match with a
  // suffix, such as lfm2_moe and mistral3, but gemma4_text is not taken for gemma, and qwen3 has
  // no format although qwen3_next has one.
  const std::vector<Case> cases = {
      {"Llama", R"({"vocab_size": 128000})", ToolCallFormat::llama3},
      {"llama", R"({"vocab_size": 127999, "rope_scaling": {"rope_type": "llama3"}})", ToolCallFormat::llama3},
      {"llama", R"({"vocab_size": 127999})", std::nullopt},
      {"llama", R"({"vocab_size": 127999, "rope_scaling": "llama3"})", std::nullopt},
      {"llama", "not json", std::nullopt},
      {"llama", std::nullopt, std::nullopt},
      {"gemma4_text", std::nullopt, std::nullopt},
      {"gemma", std::nullopt, ToolCallFormat::gemma},
      {"qwen3_next", std::nullopt, ToolCallFormat::xmlFunction},
      {"nemotron_h", std::nullopt, ToolCallFormat::xmlFunction},
      {"glm4", std::nullopt, ToolCallFormat::glm4},
      {"lfm2_moe", std::nullopt, ToolCallFormat::lfm2},
      {"mistral3", std::nullopt, ToolCallFormat::mistral},
      {"qwen3", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(inferToolCallFormat(c.modelType, c.config), c.expected) << c.modelType;
}

}  // namespace
}  // namespace lm
