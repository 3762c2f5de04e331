#pragma once
// Drives the built orvek-accessibility as the host does: a scene file for the desktop, request
// lines in, response lines out, the scene's state file after the run.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/testing/Subprocess.h"
#include "platform/testing/TempDir.h"

namespace orvek::testing {

inline const char* kAccessibilityHelper = ORVEK_ACCESSIBILITY_PATH;

struct HelperRun {
  int status = -1;
  std::vector<std::string> lines;
  std::string standardError;
};

class HelperTest : public ::testing::Test {
 protected:
  // Writes the scene the next runs use.
  void scene(const nlohmann::json& j) { writeFile(dir_ / "scene.json", j.dump()); }
  void noDesktop() { useScene_ = false; }

  Subprocess::Environment environment() const {
    Subprocess::Environment env = {{"ORVEK_DESKTOP_SCENE", std::nullopt},
                                   {"ORVEK_DESKTOP_SCENE_STATE", std::nullopt}};
    if (useScene_) {
      env["ORVEK_DESKTOP_SCENE"] = (dir_ / "scene.json").string();
      env["ORVEK_DESKTOP_SCENE_STATE"] = (dir_ / "state.json").string();
    }
    return env;
  }

  HelperRun run(const std::vector<std::string>& lines, const std::vector<std::string>& arguments = {}) {
    Subprocess p(kAccessibilityHelper, arguments, environment());
    for (const auto& l : lines) p.writeLine(l);
    p.closeInput();
    HelperRun r;
    r.lines = p.readAllLines();
    r.status = p.wait();
    r.standardError = p.standardError();
    return r;
  }

  // One request, its one response parsed; expects status 0 and a quiet standard error.
  nlohmann::json ask(const nlohmann::json& request) {
    auto r = run({request.dump()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.standardError, "");
    EXPECT_EQ(r.lines.size(), 1u);
    if (r.lines.empty()) return nullptr;
    return nlohmann::json::parse(r.lines[0]);
  }

  nlohmann::json state() const { return nlohmann::json::parse(readFile(dir_ / "state.json")); }

  TempDir dir_;
  bool useScene_ = true;
};

// A scene with one regular application (pid 101) whose element is "app", with one window "win"
// holding `children` (element ids), plus the given extra elements.
inline nlohmann::json oneAppScene(const nlohmann::json& windowChildren = nlohmann::json::array(),
                                  const nlohmann::json& elements = nlohmann::json::object()) {
  nlohmann::json s = {
      {"frontmost", 101},
      {"applications",
       {{{"pid", 101}, {"bundleIdentifier", "org.example.Editor"}, {"name", "Editor"},
         {"element", "app"}, {"path", "/usr/bin/editor"}}}},
      {"windows",
       {{{"pid", 101}, {"bounds", {{"x", 0}, {"y", 0}, {"width", 800}, {"height", 600}}}}}},
      {"elements",
       {{"app", {{"attributes", {{"AXRole", "AXApplication"}, {"AXFocusedWindow", {{"element", "win"}}}}},
                 {"children", {"win"}}}},
        {"win", {{"attributes", {{"AXRole", "AXWindow"}, {"AXTitle", "Doc"}}},
                 {"children", windowChildren}}}}}};
  for (const auto& [id, e] : elements.items()) s["elements"][id] = e;
  return s;
}

}  // namespace orvek::testing
