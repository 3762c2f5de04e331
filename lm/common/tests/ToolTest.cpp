// Tool schemas, typed JSON values and running a call against a typed tool.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "lm/common/Tool.h"
#include "lm/common/ToolCall.h"
#include "platform/testing/ExpectThrow.h"

namespace lm {
namespace {

using nlohmann::ordered_json;

// The comparison is on dumped text, so member order counts as well as content. An empty parameter
// list still writes "properties" and "required" as empty containers instead of leaving them out.
TEST(ToolTest, FunctionSchemaWithoutParametersHasEmptyPropertiesAndRequired) {
  auto schema = functionToolSchema("ping", "Pings", {});
  EXPECT_EQ(schema.dump(),
            R"({"type":"function","function":{"name":"ping","description":"Pings","parameters":)"
            R"({"type":"object","properties":{},"required":[]}}})");
}

TEST(ToolTest, ParameterSchemas) {
  auto a = ToolParameter::required("x", ToolParameterType::integer(), "first");
  auto b = ToolParameter::required("x", ToolParameterType::string(), "second");
  auto schema = functionToolSchema("f", "d", {a, b});
  // Properties are keyed by name, so the second "x" replaces the first, while "required" is a
  // plain list that takes one entry per required parameter and so holds "x" twice.
  EXPECT_EQ(schema["function"]["parameters"]["properties"]["x"].dump(), R"({"type":"string","description":"second"})");
  EXPECT_EQ(schema["function"]["parameters"]["required"].dump(), R"(["x","x"])");

  // Extra schema members win over the generated ones: "integer" becomes "string" and "count"
  // becomes "other", and neither key appears twice.
  auto overridden = ToolParameter::optional("n", ToolParameterType::integer(), "count",
                                            ordered_json{{"type", "string"}, {"description", "other"}});
  EXPECT_EQ(overridden.schema().dump(), R"({"type":"string","description":"other"})");

  // JSON has no binary type, so data is described as a string with a base64 content encoding.
  auto data = ToolParameter::required("blob", ToolParameterType::data(), "bytes");
  EXPECT_EQ(data.schema().dump(), R"({"type":"string","contentEncoding":"base64","description":"bytes"})");

  auto nested = ToolParameterType::array(ToolParameterType::array(ToolParameterType::integer()));
  EXPECT_EQ(nested.schemaType().dump(), R"({"type":"array","items":{"type":"array","items":{"type":"integer"}}})");

  // An object used as an item type lists both members under "properties", but only the required
  // "k" reaches "required".
  auto objects = ToolParameterType::array(ToolParameterType::object(
      {ToolParameter::required("k", ToolParameterType::boolean(), "flag"),
       ToolParameter::optional("v", ToolParameterType::number(), "value")}));
  EXPECT_EQ(objects.schemaType().dump(),
            R"({"type":"array","items":{"type":"object","properties":{"k":{"type":"boolean","description":"flag"},)"
            R"("v":{"type":"number","description":"value"}},"required":["k"]}})");
}

// The name is read from the string at function.name only. A top-level "name" is ignored, and a
// number in its place gives an empty name instead of an exception. The extra parentheses keep the
// comma in Tool<int, int> from splitting the macro's arguments.
TEST(ToolTest, NameComesFromTheSchemaOrIsEmpty) {
  auto handler = [](int x) { return x; };
  EXPECT_EQ((Tool<int, int>(functionToolSchema("add", "", {}), handler).name()), "add");
  EXPECT_EQ((Tool<int, int>(ordered_json{{"name", "add"}}, handler).name()), "");
  EXPECT_EQ((Tool<int, int>(ordered_json{{"function", {{"name", 3}}}}, handler).name()), "");
}

TEST(ToolTest, JSONValueReadsEachKind) {
  // "big" is 2^63, one more than the largest int64, so it falls back to the number kind. "neg" is
  // -2^63, which still fits and stays an integer.
  auto v = JSONValue::parse(R"({"i": 1, "d": 1.5, "b": true, "s": "1", "n": null, "big": 9223372036854775808,
                                "neg": -9223372036854775808})");
  const auto& o = v.asObject();
  EXPECT_EQ(o.at("i"), JSONValue::integer(1));
  EXPECT_EQ(o.at("d"), JSONValue::number(1.5));
  EXPECT_EQ(o.at("b"), JSONValue::boolean(true));
  EXPECT_EQ(o.at("s"), JSONValue::string("1"));
  EXPECT_EQ(o.at("n"), JSONValue::null());
  EXPECT_EQ(o.at("big").kind(), JSONValue::Kind::number);
  EXPECT_EQ(o.at("neg"), JSONValue::integer(std::numeric_limits<std::int64_t>::min()));
  orvek::testing::expectThrowWhat<JSONValueError>([] { JSONValue::parse("{"); }, "Cannot decode JSON value");
}

TEST(ToolTest, JSONValueEqualityAndHash) {
  // Kind is part of equality: integer 1 and number 1.0 differ although their values match.
  EXPECT_NE(JSONValue::integer(1), JSONValue::number(1.0));
  EXPECT_NE(JSONValue::number(NAN), JSONValue::number(NAN));
  // The two zeros compare equal, so their hashes must agree too, or a hashed container could hold
  // both as separate keys.
  EXPECT_EQ(JSONValue::number(0.0), JSONValue::number(-0.0));
  EXPECT_EQ(JSONValue::number(0.0).hash(), JSONValue::number(-0.0).hash());
  // Member order affects neither equality nor the hash; array order is the same in both texts.
  auto a = JSONValue::parse(R"({"x": 1, "y": [1, "a"]})");
  auto b = JSONValue::parse(R"({"y": [1, "a"], "x": 1})");
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.hash(), b.hash());
}

TEST(ToolTest, JSONValueConversionsAndSchema) {
  EXPECT_EQ(JSONValue::from(ordered_json(1)), JSONValue::integer(1));
  EXPECT_EQ(JSONValue::from(ordered_json(true)), JSONValue::boolean(true));
  auto value = JSONValue::parse(R"({"a": [1, "x"], "b": [], "c": {"d": null}, "e": 2.5})");
  EXPECT_EQ(JSONValue::from(value.anyValue()), value);
  // The schema of an array comes from its first element: [1, "x"] gives integer items. An empty
  // array has no element to look at, so its schema has no "items".
  EXPECT_EQ(value.asSchema().dump(),
            R"({"type":"object","properties":{"a":{"type":"array","items":{"type":"integer"}},)"
            R"("b":{"type":"array"},"c":{"type":"object","properties":{"d":{"type":"null"}}},)"
            R"("e":{"type":"number"}}})");
  // JSON has no notation for infinity, so writing one throws instead of producing a substitute
  // such as null.
  orvek::testing::expectThrowWhat<JSONValueError>([] { JSONValue::number(INFINITY).dump(); },
                                           "A NaN or infinite number cannot be written as JSON");
}

TEST(ToolTest, ToolCallRoundTripsThroughJSON) {
  ToolCall call(ToolCall::Function("f", {{"a", JSONValue::integer(3)}, {"b", JSONValue::string("x")},
                                         {"c", JSONValue::number(0.25)}}));
  // The round trip must keep the kinds apart: 3 has to come back as an integer and 0.25 as a
  // number, since equality tells them apart.
  EXPECT_EQ(ToolCall::fromJson(call.toJson()), call);
  EXPECT_EQ(std::hash<ToolCall>{}(ToolCall::fromJson(call.toJson())), std::hash<ToolCall>{}(call));
  orvek::testing::expectThrowWhat<JSONValueError>([] { ToolCall::fromJson(nlohmann::json::parse(R"({"function": {"name": "f"}})")); },
                                           "Missing member 'arguments'");
}

struct AddInput {
  std::int64_t a = 0;
  std::int64_t b = 0;
};
// Found by nlohmann::json through argument-dependent lookup, so it has to stay in the namespace of
// AddInput. at() throws on a missing member, so the zero defaults never stand in for an absent
// argument.
void from_json(const nlohmann::json& j, AddInput& in) {
  j.at("a").get_to(in.a);
  j.at("b").get_to(in.b);
}

TEST(ToolTest, ExecuteChecksTheNameAndRunsTheHandler) {
  int calls = 0;
  // The handler captures the counter by reference, so the test can tell a refused call from one
  // that ran.
  Tool<AddInput, std::int64_t> add("add", "Adds", {}, [&](AddInput in) {
    ++calls;
    return in.a + in.b;
  });
  ToolCall good(ToolCall::Function("add", {{"a", JSONValue::integer(2)}, {"b", JSONValue::integer(5)}}));
  EXPECT_EQ(good.execute(add), 7);
  ToolCall other(ToolCall::Function("sub", {}));
  orvek::testing::expectThrowWhat<ToolError>([&] { other.execute(add); }, "Tool name mismatch: expected 'add' but got 'sub'");
  // Still 1 after the mismatch: the name is compared before the handler runs.
  EXPECT_EQ(calls, 1);

  std::string seen;
  // A tool built from an empty schema has an empty name, so a call with an empty name matches it.
  // A call without arguments reaches the handler as an empty object, not as null.
  Tool<nlohmann::json, int> unnamed(ordered_json::object(), [&](nlohmann::json in) {
    seen = in.dump();
    return 0;
  });
  ToolCall(ToolCall::Function("", {})).execute(unnamed);
  EXPECT_EQ(seen, "{}");
}

TEST(ToolTest, Base64RoundTrip) {
  std::vector<unsigned char> bytes = {0, 1, 2, 250, 251};
  // The bytes 250 and 251 encode to "+vs=": the plus sign shows the standard alphabet rather than
  // the URL-safe one, and the two leftover bytes need one padding character.
  EXPECT_EQ(encodeBase64(bytes), "AAEC+vs=");
  std::vector<unsigned char> back;
  ASSERT_TRUE(decodeBase64("AAEC+vs=", back));
  EXPECT_EQ(back, bytes);
  // Padding before the end of the text is refused through the return value, not by an exception.
  EXPECT_FALSE(decodeBase64("A=AA", back));
}

}  // namespace
}  // namespace lm
