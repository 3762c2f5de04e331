// Driving a real GTK application through desktop-ctl: typing (accents, combining marks, CJK and
// characters beyond the basic plane), modifiers, clicks, the wheel, the element at a point,
// activation, window frames and secure input.
#include <optional>

#include "platform/desktop/tests/real/RealDesktop.h"
// After the test headers: the X headers define macros (None, Bool) that clash with them.
#include <X11/Xlib.h>

namespace orvek::testing {
namespace {

using nlohmann::json;

// The probe's elements by path from the application: window 0, its box 0, the box's children.
const char* const kEntry = "0.0.2";

std::string centre(const json& r, const char* axis) {
  double v = axis[0] == 'x' ? r["x"].get<double>() + r["width"].get<double>() / 2
                            : r["y"].get<double>() + r["height"].get<double>() / 2;
  return std::to_string(static_cast<int>(v));
}

auto textIs(const std::string& text) {
  return [text](const json& e) { return e["event"] == "text" && e["text"] == text; };
}

void focusEntry(Probe& probe) {
  ctl({"set", std::to_string(probe.pid()), kEntry, "AXFocused", "true"});
  ASSERT_TRUE(probe.waitFor([](const json& e) { return e["event"] == "focus" && e["widget"] == "entry"; }));
}

TEST(RealDesktopDriving, TypesTextOfEveryKind) {
  Probe probe;
  ASSERT_GT(probe.pid(), 0);
  focusEntry(probe);
  std::string typed;
  const char* const pieces[] = {"plain ", "caf\u00e9 ", "e\u0301 ", "\u6f22\u5b57 ",
                                "\U0001F600", " na\u00efve \u00c5ngstr\u00f6m"};
  for (const char* piece : pieces) {
    SCOPED_TRACE(piece);
    ctl({"type", piece});
    typed += piece;
    EXPECT_TRUE(probe.waitFor(textIs(typed))) << "expected " << typed << ", last text: " << probe.lastText("entry");
  }
  // More distinct characters than there are spare key codes go in several chunks.
  std::string many;
  for (char32_t c = 0x410; c < 0x410 + 160; ++c) {
    std::string s;
    s += static_cast<char>(0xC0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3F));
    many += s;
  }
  ctl({"type", many});
  EXPECT_TRUE(probe.waitFor(textIs(typed + many))) << "last text: " << probe.lastText("entry");
}

TEST(RealDesktopDriving, CommandKeysBecomeControlKeys) {
  Probe probe;
  ASSERT_GT(probe.pid(), 0);
  focusEntry(probe);
  ctl({"type", "select me"});
  ASSERT_TRUE(probe.waitFor(textIs("select me")));
  ctl({"key", "0", std::to_string(0x00100000)});  // Command-A selects all
  ctl({"type", "x"});
  EXPECT_TRUE(probe.waitFor(textIs("x")));
  ctl({"key", "51"});  // Delete
  EXPECT_TRUE(probe.waitFor(textIs("")));
}

TEST(RealDesktopDriving, ClicksAndFindsTheButtonAtItsCentre) {
  Probe probe;
  ASSERT_GT(probe.pid(), 0);
  json button = probe.geometry()["button"];
  std::string x = centre(button, "x"), y = centre(button, "y");
  auto at = ctl({"at", x, y});
  ASSERT_EQ(at.size(), 1u);
  EXPECT_EQ(at[0]["pid"], probe.pid());
  std::string buttonElement;
  for (const auto& node : ctl({"tree", std::to_string(probe.pid())}))
    if (node.contains("attributes") && node["attributes"].value("AXTitle", json()) == "Pressed 0")
      buttonElement = node["element"];
  EXPECT_EQ(at[0]["element"], buttonElement);

  ctl({"click", x, y});
  auto press = probe.waitFor([](const json& e) { return e["event"] == "press"; });
  ASSERT_TRUE(press);
  EXPECT_EQ((*press)["count"], 1);
  auto pointer = ctl({"pointer"});
  ASSERT_EQ(pointer.size(), 1u);
  EXPECT_EQ(pointer[0]["x"], std::stod(x));
  EXPECT_EQ(pointer[0]["y"], std::stod(y));
}

TEST(RealDesktopDriving, TheWheelScrollsTheRows) {
  Probe probe({"--rows", "300"});
  ASSERT_GT(probe.pid(), 0);
  json window = probe.geometry()["window"];
  // A point in the row list, in the lower part of the window.
  std::string x = std::to_string(window["x"].get<int>() + 100);
  std::string y = std::to_string(window["y"].get<int>() + window["height"].get<int>() - 60);
  ctl({"click", x, y});
  ctl({"wheel", "-5"});
  auto scrolled = probe.waitFor([](const json& e) { return e["event"] == "scroll" && e["value"] > 0; });
  EXPECT_TRUE(scrolled);
}

TEST(RealDesktopDriving, ActivatesAnApplication) {
  Probe first({"--title", "First"});
  Probe second({"--title", "Second"});
  ASSERT_GT(first.pid(), 0);
  ASSERT_GT(second.pid(), 0);
  for (pid_t target : {first.pid(), second.pid(), first.pid()}) {
    auto answer = ctl({"activate", std::to_string(target)});
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(answer[0]["activated"], true);
    EXPECT_TRUE(becomesActive(target)) << "active: " << activePid();
  }
}

TEST(RealDesktopDriving, AWindowFrameReadsBackAsSet) {
  Probe probe;
  ASSERT_GT(probe.pid(), 0);
  std::string pid = std::to_string(probe.pid());
  ctl({"set", pid, "0", "AXPosition", R"({"point":[130,150]})"});
  ctl({"set", pid, "0", "AXSize", R"({"size":[600,700]})"});
  auto position = ctl({"read", pid, "0", "AXPosition"});
  auto size = ctl({"read", pid, "0", "AXSize"});
  ASSERT_EQ(position.size(), 1u);
  ASSERT_EQ(size.size(), 1u);
  EXPECT_EQ(position[0]["value"], json({{"point", {130.0, 150.0}}}));
  EXPECT_EQ(size[0]["value"], json({{"size", {600.0, 700.0}}}));
  auto geometry = probe.waitFor([](const json& e) {
    return e["event"] == "geometry" && e["window"]["x"] == 130 && e["window"]["width"] == 600;
  });
  EXPECT_TRUE(geometry);
}

// With nothing focused, and with the probe's entry focused: the check itself leaves the focused
// application's focus alone (a toolkit would take a grab elsewhere for its window losing and
// regaining the focus), and finds another client's grab either way.
TEST(RealDesktopDriving, SecureInputWhileAnotherClientGrabsTheKeyboard) {
  for (bool focused : {false, true}) {
    SCOPED_TRACE(focused ? "the probe focused" : "nothing focused");
    std::optional<Probe> probe;
    auto isFocus = [](const json& e) { return e["event"] == "focus"; };
    if (focused) {
      probe.emplace();
      ASSERT_GT(probe->pid(), 0);
      focusEntry(*probe);
      while (probe->waitFor(isFocus, std::chrono::milliseconds(300))) {
      }
    }
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ctl({"secure-input"}).at(0)["enabled"], false);
    if (probe) {
      EXPECT_FALSE(probe->waitFor(isFocus, std::chrono::milliseconds(500)));
    }
    Display* d = XOpenDisplay(nullptr);
    ASSERT_TRUE(d);
    ASSERT_EQ(XGrabKeyboard(d, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync, CurrentTime),
              GrabSuccess);
    XSync(d, False);
    EXPECT_EQ(ctl({"secure-input"}).at(0)["enabled"], true);
    XUngrabKeyboard(d, CurrentTime);
    XSync(d, False);
    EXPECT_EQ(ctl({"secure-input"}).at(0)["enabled"], false);
    XCloseDisplay(d);
  }
}

// desktop-ctl on a stopped application: its reads cost the messaging time-out once, not the
// bus's 25 s default each, and the run ends.
TEST(RealDesktopDriving, AStoppedProbeCostsOneTimeOut) {
  Probe probe;
  ASSERT_GT(probe.pid(), 0);
  ASSERT_EQ(::kill(probe.pid(), SIGSTOP), 0);
  Subprocess walk(DESKTOP_CTL, {"tree", std::to_string(probe.pid())}, desktopEnvironment());
  auto lines = walk.readAllLines(std::chrono::seconds(20));
  int status = walk.wait();
  ::kill(probe.pid(), SIGCONT);
  EXPECT_EQ(status, 0) << walk.standardError();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find("\"path\":\"root\""), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace orvek::testing

int main(int argc, char** argv) { return orvek::testing::runInDesktopSession(argc, argv); }
