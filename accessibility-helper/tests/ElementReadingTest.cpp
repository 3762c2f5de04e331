// Element snapshots as the inspect command writes them, against scenes.
#include "accessibility-helper/ElementReading.h"
#include "accessibility-helper/tests/HelperProcess.h"

namespace orvek::testing {
namespace {

using nlohmann::json;

class ElementReadingTest : public HelperTest {
 protected:
  // The window's children as inspect answers them (values included).
  json nodes(const json& elements, const json& extra = json::object()) {
    json ids = json::array();
    for (const auto& [id, _] : elements.items()) ids.push_back(id);
    json s = oneAppScene(ids, elements);
    for (const auto& [k, v] : extra.items()) s[k] = v;
    scene(s);
    auto a = ask({{"id", 1}, {"command", "inspect"}});
    EXPECT_EQ(a["ok"], true) << a.dump();
    json byId;
    std::size_t i = 0;
    for (const auto& [id, _] : elements.items()) byId[id] = a["data"]["tree"]["children"][i++];
    return byId;
  }
};

std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST_F(ElementReadingTest, ValueCapsByRoleAndFocusUrlsNeverCut) {
  const std::string accent = "e\xCC\x81";  // one character, two code points
  json elements = {
      {"a_button", {{"attributes", {{"AXRole", "AXButton"}, {"AXValue", repeat(accent, 600)}}}}},
      {"b_static", {{"attributes", {{"AXRole", "AXStaticText"}, {"AXValue", repeat("x", 13000)}}}}},
      {"c_area", {{"attributes", {{"AXRole", "AXTextArea"}, {"AXFocused", true}, {"AXValue", repeat("y", 60000)}}},
                  {"settable", {"AXValue"}}}},
      {"d_area_unfocused", {{"attributes", {{"AXRole", "AXTextArea"}, {"AXValue", repeat("y", 20000)}}}}},
      {"e_url", {{"attributes", {{"AXRole", "AXLink"}, {"AXValue", {{"url", "https://example.com/" + repeat("p", 2000)}}}}}}},
      {"f_exact", {{"attributes", {{"AXRole", "AXButton"}, {"AXValue", repeat("z", 500)}}}}},
      {"g_selected", {{"attributes", {{"AXRole", "AXTextArea"}, {"AXSelectedText", repeat("s", 50001)}}}}},
  };
  json n = nodes(elements);
  EXPECT_EQ(n["a_button"]["value"], repeat(accent, 500) + "\u2026");
  EXPECT_EQ(n["b_static"]["value"], repeat("x", 12000) + "\u2026");
  EXPECT_EQ(n["c_area"]["value"], repeat("y", 50000) + "\u2026");
  EXPECT_EQ(n["c_area"]["editable"], true);
  EXPECT_EQ(n["d_area_unfocused"]["value"], repeat("y", 12000) + "\u2026");
  EXPECT_EQ(n["e_url"]["value"], "https://example.com/" + repeat("p", 2000));
  EXPECT_EQ(n["f_exact"]["value"], repeat("z", 500));
  EXPECT_EQ(n["g_selected"]["selectedText"], repeat("s", 50000));
}

TEST_F(ElementReadingTest, NamesLabelsAndBounds) {
  json elements = {
      {"a_number", {{"attributes", {{"AXRole", "AXCell"}, {"AXValue", 42}}}}},
      {"b_empty_title", {{"attributes", {{"AXRole", "AXButton"}, {"AXTitle", ""}, {"AXLabel", "Label"}, {"AXValue", "v"}}}}},
      {"c_description", {{"attributes", {{"AXRole", "AXButton"}, {"AXDescription", "Desc"}}}}},
      {"d_long_value", {{"attributes", {{"AXRole", "AXCell"}, {"AXValue", repeat("w", 121)}}}}},
      {"e_nonfinite", {{"attributes", {{"AXRole", "AXGroup"}, {"AXPosition", {{"point", {{{"number", "inf"}}, 3}}}},
                                        {"AXSize", {{"size", {10, 10}}}}}}}},
      {"f_nan", {{"attributes", {{"AXRole", "AXSlider"}, {"AXValue", {{"number", "nan"}}},
                                  {"AXPosition", {{"point", {5, 6}}}}, {"AXSize", {{"size", {-7, 8}}}}}}}},
      {"g_bool", {{"attributes", {{"AXRole", "AXCheckBox"}, {"AXValue", true}, {"AXEnabled", 0}}}}},
      {"h_dead", {{"attributes", {{"AXRole", "AXButton"}}}, {"dead", true}}},
  };
  json n = nodes(elements);
  EXPECT_EQ(n["a_number"]["name"], "42");
  EXPECT_EQ(n["a_number"]["value"], 42);
  EXPECT_EQ(n["b_empty_title"]["name"], "v");
  EXPECT_EQ(n["b_empty_title"]["label"], "Label");
  EXPECT_EQ(n["c_description"]["name"], "Desc");
  EXPECT_EQ(n["c_description"]["label"], "Desc");
  EXPECT_EQ(n["c_description"]["description"], "Desc");
  EXPECT_FALSE(n["d_long_value"].contains("name"));
  EXPECT_FALSE(n["e_nonfinite"].contains("bounds"));
  EXPECT_TRUE(n["f_nan"].contains("value"));
  EXPECT_TRUE(n["f_nan"]["value"].is_null());  // a non-finite number is written as null
  EXPECT_EQ(n["f_nan"]["bounds"], json({{"x", 5.0}, {"y", 6.0}, {"width", 7.0}, {"height", 8.0}}));
  EXPECT_EQ(n["g_bool"]["value"], true);
  EXPECT_EQ(n["g_bool"]["name"], "1");
  EXPECT_EQ(n["g_bool"]["enabled"], false);
  json dead = n["h_dead"];
  EXPECT_EQ(dead, json::parse(R"({"actions":[],"depth":1,"editable":false,"elementId":"path:7#a773606ee9deb64a","path":[7],"settable":{"focused":false,"value":false}})"));
}

TEST_F(ElementReadingTest, BatchFailureFallsBackToSingleReadsAndSkipsErrorSlots) {
  json elements = {
      {"a_batch", {{"attributes", {{"AXRole", "AXButton"}, {"AXTitle", "T"}}}, {"batchFails", true},
                   {"errors", {{"AXHelp", -25204}}}, {"actions", {"AXShowMenu", "AXPress"}},
                   {"settable", {"AXFocused"}}}},
      {"b_slots", {{"attributes", {{"AXRole", "AXButton"}, {"AXTitle", nullptr}}},
                   {"errors", {{"AXDescription", -25212}}}}},
  };
  json n = nodes(elements);
  EXPECT_EQ(n["a_batch"]["title"], "T");
  EXPECT_FALSE(n["a_batch"].contains("help"));
  EXPECT_EQ(n["a_batch"]["actions"], json({"AXPress", "AXShowMenu"}));
  EXPECT_EQ(n["a_batch"]["settable"], json({{"focused", true}, {"value", false}}));
  EXPECT_FALSE(n["b_slots"].contains("title"));
  EXPECT_FALSE(n["b_slots"].contains("description"));
}

TEST(ElementReadingUnitTest, ErrorNamesAndFingerprint) {
  struct Case {
    int code;
    const char* name;
  };
  std::vector<Case> cases = {{0, "success"},
                             {-25200, "failure"},
                             {-25202, "invalid_ui_element"},
                             {-25204, "cannot_complete"},
                             {-25211, "api_disabled"},
                             {-25212, "no_value"},
                             {-25214, "not_enough_precision"},
                             {-25215, "unknown_-25215"},
                             {-1, "unknown_-1"},
                             {7, "unknown_7"}};
  for (const auto& c : cases) EXPECT_EQ(axErrorName(c.code), c.name);
  ElementMetadata empty;
  EXPECT_EQ(empty.identityFingerprint(), "a773606ee9deb64a");
  ElementMetadata m;
  m.role = "AXButton";
  m.title = "OK";
  m.help = "changes nothing";
  ElementMetadata same = m;
  same.help = "other help";
  same.valueText = "value";
  EXPECT_EQ(m.identityFingerprint(), same.identityFingerprint());
  same.label = "x";
  EXPECT_NE(m.identityFingerprint(), same.identityFingerprint());
}

}  // namespace
}  // namespace orvek::testing
