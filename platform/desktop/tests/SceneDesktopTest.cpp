// The scene desktop through the public calls: the virtual clock and its schedule, activation,
// messaging time-outs, URL handlers and the secure-input state. One scene serves the whole
// executable (the backend is chosen once per process), so each test uses its own applications
// and only relative times.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <unistd.h>

#include "platform/desktop/Desktop.h"
#include "platform/testing/TempDir.h"

namespace {

using namespace desktop;
using namespace std::chrono_literals;

// Shared by the whole suite: made before the first test and deleted after the last, so the scene
// file outlives each test.
orvek::testing::TempDir* folder = nullptr;

class SceneDesktopTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The scene sets up one case per application: 20 becomes active after 300 ms, 30 refuses, 40
    // handles URLs and has its title changed by the schedule, and 50 takes 2 s per read.
    folder = new orvek::testing::TempDir();
    orvek::testing::writeFile(folder->path() / "scene.json", R"({
      "secureInput": true, "frontmost": 10, "wallTime": 1000,
      "applications": [
        {"pid": 10, "name": "Front"},
        {"pid": 20, "name": "Slow starter", "activation": 300},
        {"pid": 30, "name": "Refuser", "activation": "fails"},
        {"pid": 40, "name": "Browser", "path": "/usr/bin/browser", "schemes": ["https", "http"], "element": "b"},
        {"pid": 50, "name": "Hung", "element": "h"}
      ],
      "elements": {
        "b": {"attributes": {"AXRole": "AXApplication", "AXTitle": "Before"}},
        "h": {"attributes": {"AXRole": "AXApplication"}, "readDelayMs": 2000}
      },
      "schedule": [{"atMs": 100000, "do": [{"set": {"element": "b", "attribute": "AXTitle", "value": "After"}}]}]
    })");
    ::setenv("ORVEK_DESKTOP_SCENE", (folder->path() / "scene.json").c_str(), 1);
    ::unsetenv("ORVEK_DESKTOP_SCENE_STATE");
    // The environment must be set before this call, and the state variable is cleared so that a
    // value inherited from the shell plays no part.
    initialize();
  }
  static void TearDownTestSuite() { delete folder; }
};

// The read's error code is dropped; a failed read shows up as a title that does not match.
std::string title(pid_t pid) {
  Value v;
  AXUIElementCopyAttributeValue(AXUIElementCreateApplication(pid), "AXTitle", v);
  return v.string();
}

TEST_F(SceneDesktopTest, SleepAdvancesVirtualTimeAndFiresTheSchedule) {
  std::uint64_t start = Clock::uptimeNanoseconds();
  auto wall = Clock::now();
  // Virtual time is shared by the suite, so another test may already have passed the scheduled
  // 100000 ms. The old title is checked, and the remainder slept, only when that moment lies
  // ahead.
  if (start < 100000ull * 1000000) {
    EXPECT_EQ(title(40), "Before");
    Clock::sleep(std::chrono::nanoseconds(100000ull * 1000000 - start));
  }
  EXPECT_EQ(title(40), "After");
  // Wall time must advance by exactly as much as uptime, whether or not the test slept.
  EXPECT_EQ(Clock::now() - wall, std::chrono::nanoseconds(Clock::uptimeNanoseconds() - start));
}

TEST_F(SceneDesktopTest, DelayedActivationAndRunUntil) {
  auto app = NSRunningApplication::withProcessIdentifier(20);
  ASSERT_TRUE(app);
  EXPECT_TRUE(app->activate());
  // Read right after the activation, as its 300 ms delay is measured from here.
  std::uint64_t start = Clock::uptimeNanoseconds();
  auto front = [] {
    auto f = NSWorkspace::frontmostApplication();
    return f && f->processIdentifier == 20;
  };
  // A true result from activate() means that the request was taken, not that the application is in
  // front yet.
  EXPECT_FALSE(front());
  // The limit of 200 ms ends before the 300 ms delay, so this wait fails having used exactly its
  // limit; the next one carries on from there.
  EXPECT_FALSE(Clock::runUntil(front, 200ms, 50ms));
  EXPECT_EQ(Clock::uptimeNanoseconds() - start, 200'000'000u);
  EXPECT_TRUE(Clock::runUntil(front, 1s, 50ms));
  EXPECT_EQ(Clock::uptimeNanoseconds() - start, 300'000'000u);  // polled at 250 and 300 ms
  EXPECT_TRUE(NSWorkspace::frontmostApplication()->isActive);
  EXPECT_FALSE(NSRunningApplication::withProcessIdentifier(30)->activate());
}

TEST_F(SceneDesktopTest, MessagingTimeOutOfAnApplicationHoldsForItsElements) {
  AXUIElement hung = AXUIElementCreateApplication(50);
  Value v;
  std::uint64_t t0 = Clock::uptimeNanoseconds();
  EXPECT_EQ(AXUIElementCopyAttributeValue(hung, "AXRole", v), kAXErrorSuccess);  // 2 s < 6 s
  EXPECT_EQ(Clock::uptimeNanoseconds() - t0, 2'000'000'000u);
  EXPECT_EQ(AXUIElementSetMessagingTimeout(hung, 0.5f), kAXErrorSuccess);
  t0 = Clock::uptimeNanoseconds();
  // With the limit at 0.5 s the 2 s read fails, and the clock moves by the limit, not by the full
  // delay.
  EXPECT_EQ(AXUIElementCopyAttributeValue(hung, "AXRole", v), kAXErrorCannotComplete);
  EXPECT_EQ(Clock::uptimeNanoseconds() - t0, 500'000'000u);
  pid_t pid = 0;
  EXPECT_EQ(AXUIElementGetPid(hung, pid), kAXErrorSuccess);
  EXPECT_EQ(pid, 50);
  // A newly created element for the same process must be equal and hash alike, so identity follows
  // the application and not the handle.
  EXPECT_TRUE(CFEqual(hung, AXUIElementCreateApplication(50)));
  EXPECT_EQ(CFHash(hung), CFHash(AXUIElementCreateApplication(50)));
}

TEST_F(SceneDesktopTest, UrlHandlersSecureInputAndHiding) {
  // The scene lists the scheme in lower case, so this also checks that case is ignored.
  EXPECT_EQ(NSWorkspace::URLForApplicationToOpenURL("HTTPS://example.com"), "/usr/bin/browser");
  EXPECT_EQ(NSWorkspace::URLForApplicationToOpenURL("mailto:x@example.com"), std::nullopt);
  EXPECT_TRUE(IsSecureEventInputEnabled());
  auto app = NSRunningApplication::withProcessIdentifier(40);
  EXPECT_TRUE(app->hide());
  // Looked up anew after each change, so the check does not depend on `app` updating itself.
  EXPECT_TRUE(NSRunningApplication::withProcessIdentifier(40)->isHidden);
  EXPECT_TRUE(app->unhide());
  EXPECT_FALSE(NSRunningApplication::withProcessIdentifier(40)->isHidden);
  // No application in the scene has this process id, so the lookup gives nothing.
  EXPECT_FALSE(NSRunningApplication::withProcessIdentifier(99));
}

}  // namespace
