#pragma once
// Tests against a real desktop: each test executable runs itself inside its own private session
// (scripts/desktop-session.sh: a virtual display, session and accessibility buses, a window
// manager), so parallel runs share no display, bus or clipboard, and the session's processes end
// with it. The probe (desktop-probe) is the GTK application the tests read and drive; it reports
// each change as a JSON line.
//
//   int main(int argc, char** argv) { return orvek::testing::runInDesktopSession(argc, argv); }

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/Subprocess.h"

namespace orvek::testing {

inline int runInDesktopSession(int argc, char** argv) {
  if (!std::getenv("ORVEK_TEST_DESKTOP_SESSION")) {
    setenv("ORVEK_TEST_DESKTOP_SESSION", "1", 1);
    std::vector<char*> args{const_cast<char*>(DESKTOP_SESSION)};
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execv(DESKTOP_SESSION, args.data());
    perror("desktop-session.sh");
    return 2;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

// The environment of programs under test: the session's desktop, never a scene.
inline Subprocess::Environment desktopEnvironment(Subprocess::Environment extra = {}) {
  Subprocess::Environment env = {{"ORVEK_DESKTOP_SCENE", std::nullopt},
                                 {"ORVEK_DESKTOP_SCENE_STATE", std::nullopt}};
  for (auto& [k, v] : extra) env[k] = v;
  return env;
}

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
};

inline Rect rectOf(const nlohmann::json& j) {
  return {j.at("x").get<double>(), j.at("y").get<double>(), j.at("width").get<double>(),
          j.at("height").get<double>()};
}

// How long a test waits for a state it expects to come: long enough for a loaded machine, where
// starting an application or a window manager's response can take seconds.
inline constexpr std::chrono::seconds kSettleDeadline{30};

// The probe, started with its options; ready once its window is shown and has the focus, with
// the geometry it reported then.
class Probe {
 public:
  explicit Probe(std::vector<std::string> arguments = {})
      : process_(DESKTOP_PROBE, arguments, desktopEnvironment()) {
    auto ready = waitFor([](const nlohmann::json& e) { return e["event"] == "ready"; }, kSettleDeadline);
    if (!ready) {
      ADD_FAILURE() << "the probe did not start: " << process_.standardError();
      return;
    }
    pid_ = ready->at("pid").get<pid_t>();
    // Geometry reported before the window was placed is stale; the probe reports it again at once.
    auto isGeometry = [](const nlohmann::json& e) { return e["event"] == "geometry"; };
    std::erase_if(seen_, isGeometry);
    if (!waitFor(isGeometry, kSettleDeadline))
      ADD_FAILURE() << "the probe reported no geometry: " << process_.standardError();
  }
  ~Probe() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
  }

  pid_t pid() const { return pid_; }

  // The next event the predicate accepts (earlier ones are kept for later calls), or none.
  std::optional<nlohmann::json> waitFor(const std::function<bool(const nlohmann::json&)>& accept,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    for (auto it = seen_.begin(); it != seen_.end(); ++it)
      if (accept(*it)) {
        auto found = *it;
        seen_.erase(it);
        return found;
      }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      auto line = process_.readLine(left);
      if (!line) return std::nullopt;
      auto event = nlohmann::json::parse(*line, nullptr, false);
      if (event.is_discarded()) continue;
      if (event["event"] == "geometry") geometry_ = event;
      if (accept(event)) return event;
      seen_.push_back(event);
    }
    return std::nullopt;
  }

  // The text of the last text event of the widget that no waitFor() took, for failure messages.
  std::string lastText(const std::string& widget) const {
    for (auto it = seen_.rbegin(); it != seen_.rend(); ++it)
      if ((*it)["event"] == "text" && (*it)["widget"] == widget) return (*it)["text"];
    return "(none)";
  }

  // The latest geometry the probe reported (its window frame and the counting button), the
  // reports that have come meanwhile included.
  nlohmann::json geometry() {
    waitFor([](const nlohmann::json&) { return false; }, std::chrono::milliseconds(1));
    return geometry_;
  }

 private:
  Subprocess process_;
  pid_t pid_ = -1;
  std::vector<nlohmann::json> seen_;
  nlohmann::json geometry_;
};

struct ProgramRun {
  int status = -1;
  std::vector<nlohmann::json> answers;
  std::string output, standardError;
};

// Runs a program to its end with request lines on standard input.
inline ProgramRun runProgram(const std::string& program, const std::vector<std::string>& arguments,
                      const std::vector<nlohmann::json>& requests,
                      Subprocess::Environment extra = {}) {
  Subprocess p(program, arguments, desktopEnvironment(std::move(extra)));
  for (const auto& r : requests) p.writeLine(r.dump());
  p.closeInput();
  ProgramRun run;
  for (const auto& line : p.readAllLines()) {
    run.output += line + "\n";
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded()) run.answers.push_back(j);
  }
  run.status = p.wait();
  run.standardError = p.standardError();
  return run;
}

// The helper over pipes: one answer per request.
inline std::vector<nlohmann::json> ask(const std::vector<nlohmann::json>& requests,
                                       Subprocess::Environment extra = {}) {
  ProgramRun run = runProgram(ORVEK_ACCESSIBILITY_PATH, {}, requests, std::move(extra));
  EXPECT_EQ(run.status, 0) << run.standardError;
  EXPECT_EQ(run.answers.size(), requests.size()) << run.output << run.standardError;
  return run.answers;
}

// desktop-ctl COMMAND...: its JSON lines.
inline std::vector<nlohmann::json> ctl(const std::vector<std::string>& arguments) {
  ProgramRun run = runProgram(DESKTOP_CTL, arguments, {});
  EXPECT_EQ(run.status, 0) << run.output << run.standardError;
  return run.answers;
}

// The helper kept running between requests, as its host keeps it: what it wrote to the
// pasteboard stays served until it ends.
class Helper {
 public:
  explicit Helper(Subprocess::Environment extra = {})
      : process_(ORVEK_ACCESSIBILITY_PATH, {}, desktopEnvironment(std::move(extra))) {}
  ~Helper() {
    process_.closeInput();
    process_.wait();
  }
  // One request and its answer (null when none came).
  nlohmann::json ask(nlohmann::json request) {
    if (!request.contains("id")) request["id"] = std::to_string(++requests_);
    process_.writeLine(request.dump());
    auto line = process_.readLine(std::chrono::seconds(60));
    if (!line) {
      ADD_FAILURE() << "no answer to " << request.dump() << ": " << process_.standardError();
      return nullptr;
    }
    return nlohmann::json::parse(*line, nullptr, false);
  }

 private:
  Subprocess process_;
  int requests_ = 0;
};

// The active application's pid as desktop-ctl reads it (0: none).
inline pid_t activePid() {
  for (const auto& a : ctl({"apps"}))
    if (a["active"] == true) return a["pid"].get<pid_t>();
  return 0;
}

// True once the application is the active one (the window manager activates a window a moment
// after it is asked to).
inline bool becomesActive(pid_t pid) {
  auto deadline = std::chrono::steady_clock::now() + kSettleDeadline;
  while (activePid() != pid) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The path (for desktop-ctl) of the probe's element with that title, or empty.
inline std::string pathOf(pid_t pid, const std::string& title) {
  for (const auto& node : ctl({"tree", std::to_string(pid)}))
    if (node.contains("attributes") && node["attributes"].value("AXTitle", nlohmann::json()) == title)
      return node["path"];
  return {};
}

// Gives the probe's element with that title the keyboard focus; true once the probe reports the
// focus of `widget`.
inline bool focusOn(Probe& probe, const std::string& title, const std::string& widget) {
  std::string path = pathOf(probe.pid(), title);
  if (path.empty()) return false;
  ctl({"set", std::to_string(probe.pid()), path, "AXFocused", "true"});
  return probe
      .waitFor([&](const nlohmann::json& e) { return e["event"] == "focus" && e["widget"] == widget; })
      .has_value();
}

// The first node of an inspect tree (depth first) that the predicate accepts.
inline std::optional<nlohmann::json> findNode(const nlohmann::json& node,
                                              const std::function<bool(const nlohmann::json&)>& accept) {
  if (accept(node)) return node;
  if (node.contains("children"))
    for (const auto& child : node["children"])
      if (auto found = findNode(child, accept)) return found;
  return std::nullopt;
}

}  // namespace orvek::testing
