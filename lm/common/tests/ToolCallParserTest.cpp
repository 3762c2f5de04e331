// The nine tool-call parsers and the typing of bare argument text.
#include <gtest/gtest.h>

#include "lm/common/ToolArgumentTyping.h"
#include "lm/common/ToolCallParser.h"

namespace lm {
namespace {

using nlohmann::ordered_json;

// The expected strings list keys alphabetically: "arguments" comes before "name", and n before q
// even where the text gave q first.
std::string describe(const std::optional<ToolCall>& call) {
  return call ? ordered_json(call->toJson()).dump() : "none";
}

// Each call ends with a semicolon, the last one too, so an empty list gives an empty string.
std::string describe(const std::vector<ToolCall>& calls) {
  std::string out;
  for (const auto& c : calls) out += ordered_json(c.toJson()).dump() + ";";
  return out;
}

struct ParseCase {
  ToolCallFormat format;
  std::string text;
  std::string expected;  // the call's JSON, or "none"
};

TEST(ToolCallParserTest, ParsesEachFormat) {
  // No schema is given in these cases, so the syntax alone decides the type. Bare values such as
  // n=3 stay text, while glm4 and gemma read [1, 2] or [1] as an array and minimaxM2 turns None
  // into null. An lfm2 argument without an equals sign is skipped. Of two minimaxM2 invokes, parse
  // returns the first, and llama3 prefers "parameters" when "arguments" is there as well.
  const std::vector<ParseCase> cases = {
      {ToolCallFormat::json, "<tool_call>\n{\"name\": \"f\", \"arguments\": {\"a\": 1}}\n</tool_call>",
       R"({"function":{"arguments":{"a":1},"name":"f"}})"},
      {ToolCallFormat::json, "<tool_call>{\"name\": \"f\"}</tool_call>", "none"},
      {ToolCallFormat::lfm2, "<|tool_call_start|>[get(city='O\\'Hare', n=3, junk)]<|tool_call_end|>",
       R"({"function":{"arguments":{"city":"O'Hare","n":"3"},"name":"get"}})"},
      {ToolCallFormat::xmlFunction,
       "<tool_call><function=search><parameter=q>\ncats\n\n</parameter><parameter=n>2</parameter></function></tool_call>",
       R"({"function":{"arguments":{"n":"2","q":"cats\n"},"name":"search"}})"},
      {ToolCallFormat::glm4,
       "<tool_call>lookup\n<arg_key>ids</arg_key><arg_value>[1, 2]</arg_value><arg_key>w</arg_key><arg_value>word</arg_value></tool_call>",
       R"({"function":{"arguments":{"ids":[1,2],"w":"word"},"name":"lookup"}})"},
      {ToolCallFormat::glm4, "<tool_call>lookup</tool_call>", "none"},
      {ToolCallFormat::gemma, "<start_function_call>call:f{}<end_function_call>",
       R"({"function":{"arguments":{},"name":"f"}})"},
      {ToolCallFormat::gemma,
       "<start_function_call>call:f{a:<escape>x, y: z<escape>,b:7,c:[1]}<end_function_call>",
       R"({"function":{"arguments":{"a":"x, y: z","b":"7","c":[1]},"name":"f"}})"},
      {ToolCallFormat::gemma, "<start_function_call>call:f}{<end_function_call>", "none"},
      {ToolCallFormat::kimiK2,
       "<|tool_calls_section_begin|><|tool_call_begin|>functions.get_time:0<|tool_call_argument_begin|>{\"tz\": \"UTC\"}"
       "<|tool_call_end|><|tool_calls_section_end|>",
       R"({"function":{"arguments":{"tz":"UTC"},"name":"get_time"}})"},
      {ToolCallFormat::kimiK2,
       "<|tool_calls_section_begin|>tools.clock:1<|tool_call_argument_begin|>{}<|tool_calls_section_end|>",
       R"({"function":{"arguments":{},"name":"clock"}})"},
      {ToolCallFormat::minimaxM2,
       "<minimax:tool_call><invoke name=\"f\"><parameter name='x'>\n7\n</parameter><parameter name=\"y\">None</parameter>"
       "</invoke><invoke name=\"g\"></invoke></minimax:tool_call>",
       R"({"function":{"arguments":{"x":"7","y":null},"name":"f"}})"},
      {ToolCallFormat::mistral, "[TOOL_CALLS]get[CALL_ID]abc123[ARGS]{\"a\": true}",
       R"({"function":{"arguments":{"a":true},"name":"get"}})"},
      {ToolCallFormat::mistral, "[TOOL_CALLS]get[ARGS][1, 2]", "none"},
      {ToolCallFormat::llama3, R"(<|python_tag|>{"name": "f", "parameters": {"p": 1}, "arguments": {"a": 2}})",
       R"({"function":{"arguments":{"p":1},"name":"f"}})"},
      {ToolCallFormat::llama3, R"({"function": "f"})", "none"},
      {ToolCallFormat::llama3, "g(x=1)", R"({"function":{"arguments":{"x":"1"},"name":"g"}})"},
  };
  for (const auto& c : cases) {
    auto parser = createParser(c.format);
    // The format and the text are printed on failure, as the cases share this one line.
    EXPECT_EQ(describe(parser->parse(c.text, std::nullopt)), c.expected) << toString(c.format) << ": " << c.text;
  }
}

TEST(ToolCallParserTest, EndOfStreamParsesEveryPiece) {
  auto mistral = createParser(ToolCallFormat::mistral);
  // The middle piece has no [ARGS] and is dropped without stopping the piece after it.
  EXPECT_EQ(describe(mistral->parseEOS("[TOOL_CALLS]a[ARGS]{}[TOOL_CALLS]bad[TOOL_CALLS]b[ARGS]{\"x\": 1}", std::nullopt)),
            R"({"function":{"arguments":{},"name":"a"}};{"function":{"arguments":{"x":1},"name":"b"}};)");
  auto lfm2 = createParser(ToolCallFormat::lfm2);
  // The comma between the two calls must not be taken for one between arguments.
  EXPECT_EQ(describe(lfm2->parseEOS("<|tool_call_start|>[a(x=1), b(y=2)]<|tool_call_end|>", std::nullopt)),
            R"({"function":{"arguments":{"x":"1"},"name":"a"}};{"function":{"arguments":{"y":"2"},"name":"b"}};)");
  auto llama = createParser(ToolCallFormat::llama3);
  // A JSON list gives one call per entry. The missing arguments of b become an empty object here,
  // whereas the json format above refuses a call without them.
  EXPECT_EQ(describe(llama->parseEOS(R"([{"name": "a", "arguments": {}}, {"name": "b"}])", std::nullopt)),
            R"({"function":{"arguments":{},"name":"a"}};{"function":{"arguments":{},"name":"b"}};)");
}

TEST(ToolCallParserTest, SchemaTypesTheCallSyntaxValues) {
  // Both tools are named f and the first has no parameters, so the types can come only from the
  // second.
  std::vector<DynamicDictionary> tools = {
      ordered_json{{"function", {{"name", "f"}}}},
      ordered_json::parse(R"({"function": {"name": "f", "parameters": {"properties": {
          "n": {"type": "integer"}, "r": {"type": "number"}, "b": {"type": "boolean"}, "l": {"type": "array"},
          "d": {"type": "double"}, "s": {"type": "string"}}}}})")};
  auto parser = createParser(ToolCallFormat::lfm2);
  auto call = parser->parse("[f(n=42, r=3.0, b='Yes', l=[1, 2], d=2.5, s=7)]", tools);
  // The list is split at its comma before typing: "[1" is no valid array and stays text, and "2]"
  // has no equals sign and drops out. The type "double" is not converted, so d keeps its text,
  // while r as a "number" turns 3.0 into 3.
  EXPECT_EQ(describe(call), R"({"function":{"arguments":{"b":true,"d":"2.5","l":"[1","n":42,"r":3,"s":"7"},"name":"f"}})");
}

TEST(ToolCallParserTest, ConvertParameterValueRules) {
  std::vector<DynamicDictionary> tools = {ordered_json::parse(R"({"function": {"name": "f", "parameters": {"properties": {
      "i": {"type": "integer"}, "n": {"type": "number"}, "b": {"type": "boolean"}, "a": {"type": "array"},
      "d": {"type": "double"}}}}})")};
  // The dump shows the resulting type: a quoted result is still text, a bare one was converted.
  auto conv = [&](const std::string& v, const std::string& p) { return convertParameterValue(v, p, "f", tools).dump(); };
  EXPECT_EQ(conv("42", "i"), "42");
  // An integer must fill the whole text and fit its type. A leading space, a decimal point or
  // twenty digits, beyond the 64-bit range, leave the value as text.
  EXPECT_EQ(conv(" 42", "i"), R"(" 42")");
  EXPECT_EQ(conv("42.0", "i"), R"("42.0")");
  EXPECT_EQ(conv("99999999999999999999", "i"), R"("99999999999999999999")");
  EXPECT_EQ(conv("2.5", "n"), "2.5");
  // A number without a fraction becomes an integer. 1e300 has no fraction either but is far too
  // large for one, so it stays floating point.
  EXPECT_EQ(conv("3.0", "n"), "3");
  EXPECT_EQ(conv("abc", "n"), R"("abc")");
  EXPECT_EQ(conv("1e300", "n"), "1e+300");
  // JSON has no infinity, so the word stays text.
  EXPECT_EQ(conv("inf", "n"), R"("inf")");
  EXPECT_EQ(conv("Yes", "b"), "true");
  // A word that is not recognised counts as false here, whereas convertValueWithTypes below keeps
  // "maybe" as text.
  EXPECT_EQ(conv("maybe", "b"), "false");
  EXPECT_EQ(conv("2.5", "d"), R"("2.5")");
  EXPECT_EQ(conv("[1, 2]", "a"), "[1,2]");
  EXPECT_EQ(conv("1, 2", "a"), R"("1, 2")");
  EXPECT_EQ(conv("5", "missing"), R"("5")");
}

TEST(ToolCallParserTest, TypesFromSchemasAndConversionByTypes) {
  auto names = [](const char* schema) {
    auto v = extractTypesFromSchema(ordered_json::parse(schema));
    // Sorted so that the checks do not depend on the order in which the types are found.
    std::sort(v.begin(), v.end());
    std::string out;
    for (auto& n : v) out += n + ",";
    return out;
  };
  // The enum values add their own types: 1 is an integer, already listed, and "a" brings in
  // string.
  EXPECT_EQ(names(R"({"type": "integer", "enum": [1, "a"]})"), "integer,string,");
  // An empty branch counts as string, like the empty schema in the next check.
  EXPECT_EQ(names(R"({"anyOf": [{"type": "integer"}, {}]})"), "integer,string,");
  EXPECT_EQ(names("{}"), "string,");
  EXPECT_EQ(extractTypesFromSchema(std::nullopt), std::vector<std::string>{"string"});

  // The word None gives null even though the only type listed is string.
  EXPECT_EQ(convertValueWithTypes("None", {"string"}).dump(), "null");
  EXPECT_EQ(convertValueWithTypes("7", {"integer", "string"}).dump(), "7");
  // The integer type fails on this text, so the string type after it decides.
  EXPECT_EQ(convertValueWithTypes("word", {"integer", "string"}).dump(), R"("word")");
  EXPECT_EQ(convertValueWithTypes("maybe", {"boolean"}).dump(), R"("maybe")");
  EXPECT_EQ(convertValueWithTypes("off", {"boolean"}).dump(), "false");
  // The null type does not accept 5, and with no other type to try the text is kept.
  EXPECT_EQ(convertValueWithTypes("5", {"null"}).dump(), R"("5")");
}

TEST(ToolCallParserTest, ParameterLookupAndNames) {
  std::vector<DynamicDictionary> tools = {
      ordered_json::parse(R"({"function": {"name": "f", "parameters": {"properties": {}}}})"),
      ordered_json::parse(R"({"function": {"name": "f", "parameters": {"properties": {"p": {"type": "integer"}}}}})")};
  // The search goes past the first f, which has no p, to the second. getParameterConfig below
  // stops at the first f and returns its empty properties.
  EXPECT_EQ(getParameterType("f", "p", tools), "integer");
  EXPECT_EQ(getParameterType("f", "p", std::nullopt), std::nullopt);
  EXPECT_EQ(getParameterConfig("f", tools).dump(), "{}");
  EXPECT_EQ(extractName("  \"name\" "), "name");
  // Quotes are removed only in pairs, so an opening quote without its partner stays.
  EXPECT_EQ(extractName("\"name"), "\"name");
  // A lone quote is both the first and the last character, and the result is empty.
  EXPECT_EQ(extractName("'"), "");
}

}  // namespace
}  // namespace lm
