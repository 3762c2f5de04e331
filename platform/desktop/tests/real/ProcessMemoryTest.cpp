// "elementAtPoint" through the built helper on a real GTK application: the button at its centre,
// with the window's editable fields for the host's redaction.
#include "platform/desktop/tests/real/RealDesktop.h"

namespace orvek::testing {
namespace {

using nlohmann::json;

TEST(RealDesktopProcessMemory, DescribesTheButtonAtItsCentre) {
  Probe probe;
  ASSERT_GT(probe.pid(), 0);
  json button = probe.geometry()["button"];
  double x = button["x"].get<double>() + button["width"].get<double>() / 2;
  double y = button["y"].get<double>() + button["height"].get<double>() / 2;
  json answer = ask({{{"id", "p"}, {"command", "elementAtPoint"}, {"x", x}, {"y", y}}}).at(0);
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  const json& data = answer["data"];
  EXPECT_EQ(data["found"], true);
  EXPECT_EQ(data["applicationPid"], probe.pid());
  EXPECT_EQ(data["application"]["bundleIdentifier"], "org.orvek.Probe");
  EXPECT_EQ(data["windowTitle"], "Orvek Probe");
  EXPECT_EQ(data["control"]["role"], "AXButton");
  EXPECT_EQ(data["control"]["label"], "Pressed 0");
  EXPECT_EQ(data["control"]["editable"], false);
  EXPECT_EQ(data["control"]["secure"], false);
  EXPECT_EQ(data["control"]["enabled"], true);
  EXPECT_EQ(data["control"]["bounds"], json({{"x", button["x"]}, {"y", button["y"]},
                                             {"width", button["width"]}, {"height", button["height"]}}));
  // At least the entry, the password field, the read-only field, the notes and the typed field.
  EXPECT_GE(data["editableBounds"].size(), 5u) << data.dump();
  for (const auto& r : data["editableBounds"]) EXPECT_GT(rectOf(r).width, 0) << r.dump();
  EXPECT_EQ(data["redactionComplete"], true);
}

}  // namespace
}  // namespace orvek::testing

int main(int argc, char** argv) { return orvek::testing::runInDesktopSession(argc, argv); }
