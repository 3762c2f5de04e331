// The request value readers: defaults, parsing, saturation and clamping.
#include <gtest/gtest.h>

#include <cmath>

#include "accessibility-helper/RequestValues.h"

namespace orvek {
namespace {

using nlohmann::json;

TEST(RequestValuesTest, IntegerTable) {
  struct Case {
    json value;  // null: absent
    std::int64_t expected;
  };
  // default 5, bounds 1 to 10
  std::vector<Case> cases = {
      {nullptr, 5},  {7, 7},        {7.9, 7},       {-3, 1},     {1e300, 10}, {-1e300, 1},
      {true, 1},     {false, 1},    {"15", 10},     {"+4", 4},   {"-4", 1},   {" 4", 5},
      {"4 ", 5},     {"4.0", 5},    {"", 5},        {"+", 5},    {"99999999999999999999", 5},
      {json::array(), 5}, {json::object(), 5}};
  for (const auto& c : cases) {
    const json* v = c.value.is_null() ? nullptr : &c.value;
    EXPECT_EQ(integer(v, 5, 1, 10), c.expected) << c.value;
  }
  json big = 1e300;
  EXPECT_EQ(integer(&big, 0, INT64_MIN, INT64_MAX), INT64_MAX);
  json min = "-9223372036854775808";
  EXPECT_EQ(integer(&min, 0, INT64_MIN, INT64_MAX), INT64_MIN);
  EXPECT_EQ(integer(nullptr, 50, 1, 10), 10);  // the default is clamped too
}

TEST(RequestValuesTest, NumberTable) {
  struct Case {
    json value;
    double expected;
  };
  // default 2.5, bounds 0 to 100
  std::vector<Case> cases = {{nullptr, 2.5}, {7.25, 7.25}, {-1, 0},        {1e300, 100},
                             {"3.5", 3.5},   {"1e1", 10},  {" 3", 2.5},    {"3 ", 2.5},
                             {"nan", 2.5},   {"inf", 2.5}, {"-inf", 2.5},  {"x", 2.5},
                             {true, 2.5},    {"0x10", 16}};
  for (const auto& c : cases) {
    const json* v = c.value.is_null() ? nullptr : &c.value;
    EXPECT_EQ(number(v, 2.5, 0, 100), c.expected) << c.value;
  }
  EXPECT_EQ(number(nullptr, 500, 0, 100), 100);
  json inf = "inf";
  EXPECT_EQ(number(&inf, 500, 0, 100), 500);  // non-finite: the default, unclamped
  EXPECT_TRUE(std::isnan(number(nullptr, std::nan(""), 0, 1)));
}

TEST(RequestValuesTest, BooleanAndStrings) {
  struct Case {
    json value;
    bool expected;
  };
  std::vector<Case> cases = {{true, true},   {false, false}, {0, false},      {0.5, true},
                             {"YES", true},  {"True", true}, {"1", true},     {"no", false},
                             {"FALSE", false}, {"0", false}, {"maybe", true}, {"", true},
                             {json::array(), true}};
  for (const auto& c : cases) EXPECT_EQ(boolean(&c.value, true), c.expected) << c.value;
  EXPECT_FALSE(boolean(nullptr, false));

  json list = json::array({"a", "", 3, "b"});
  EXPECT_EQ(strings(&list), (std::vector<std::string>{"a", "b"}));
  json one = "x", empty = "", number = 3;
  EXPECT_EQ(strings(&one), (std::vector<std::string>{"x"}));
  EXPECT_TRUE(strings(&empty).empty());
  EXPECT_TRUE(strings(&number).empty());
  json spaced = " a ";
  EXPECT_EQ(strings(&spaced), (std::vector<std::string>{" a "}));
}

TEST(RequestValuesTest, MemberTreatsNullAsAbsent) {
  json r = {{"a", nullptr}, {"b", 1}};
  EXPECT_EQ(member(r, "a"), nullptr);
  EXPECT_EQ(member(r, "c"), nullptr);
  ASSERT_NE(member(r, "b"), nullptr);
  EXPECT_EQ(member(json::array(), "b"), nullptr);
}

}  // namespace
}  // namespace orvek

// The line writer's own text agrees with nlohmann's, byte for byte.
#include "accessibility-helper/JsonLine.h"

namespace orvek {
namespace {

TEST(JsonLineTest, TextMatchesTheLibraryWriter) {
  nlohmann::json value = {
      {"numbers", {0.0, -0.0, 600.0, -7.0, 1e14, 1e15, 1e300, 0.1, 1234.5675, 1.5e-7, 0.0001, 42, -3,
                   18446744073709551615ull}},
      {"strings", {"plain", "a/b", "quote\" back\\ tab\t nl\n cr\r bs\b ff\f", std::string("\x01\x1f\x7f", 3),
                   "h\xC3\xA9llo \xE2\x80\xA6"}},
      {"nested", {{"b", nullptr}, {"a", {true, false}}, {"", nlohmann::json::object()}}},
      {"empty", nlohmann::json::array()}};
  std::string text;
  appendJson(text, value);
  EXPECT_EQ(text, value.dump());
  std::string fragment;
  appendJson(fragment, nlohmann::json{{"tree", jsonFragment(R"({"x":1})")}});
  EXPECT_EQ(fragment, R"({"tree":{"x":1}})");
  std::string bad;
  EXPECT_THROW(appendJsonString(bad, "a\xff"), std::invalid_argument);
  std::string nan;
  appendJsonNumber(nan, std::nan(""));
  EXPECT_EQ(nan, "null");
}

}  // namespace
}  // namespace orvek

#include <unistd.h>

namespace orvek {
namespace {

std::string writtenLine(const nlohmann::json& value, bool pretty = false) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  writeJSONLine(value, pretty, fds[1]);
  ::close(fds[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  return text;
}

TEST(JsonLineTest, UnwritableValuesBecomeTheFallbackLineKeepingTheEnvelopeKeys) {
  nlohmann::json response = {{"id", "a/b"}, {"command", "inspect"}, {"ok", true},
                             {"protocolVersion", 1}, {"data", {{"title", "bad \xff byte"}}}};
  EXPECT_EQ(writtenLine(response),
            R"({"command":"inspect","error":{"code":"serialization_failed","message":"The accessibility helper produced a non-JSON response."},"id":"a/b","ok":false,"protocolVersion":1})"
            "\n");
  EXPECT_EQ(writtenLine(nlohmann::json::array({1})),
            R"({"error":{"code":"serialization_failed","message":"The accessibility helper produced a non-JSON response."},"ok":false})"
            "\n");
  EXPECT_EQ(writtenLine({{"v", std::nan("")}, {"w", 1.0 / 0.0}}), "{\"v\":null,\"w\":null}\n");
  EXPECT_EQ(writtenLine({{"a", 1}}, true), "{\n  \"a\": 1\n}\n");
}

}  // namespace
}  // namespace orvek
