// The "action" command on a real desktop: the probe (a GTK application with 1,500 list rows,
// about 3,000 elements) pressed through the built helper over its pipes, by element id and by a
// query whose search visits 3,000 elements, against the same desktop calls made directly in this
// process in the same run (the trust check, the application context, the reads, the press and the
// reads after it, without the command's matching, JSON and protocol). Each iteration does one of each, in turn; the counters give the
// median and 95th percentile of request-to-answer and of request-to-press-report (the probe's
// own line), in milliseconds, and their ratios helper / direct. Runs itself inside a private
// desktop session.
//
//   desktop_real_action_bench
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "accessibility-helper/ActionCommand.h"
#include "accessibility-helper/ApplicationContext.h"
#include "accessibility-helper/ElementReading.h"
#include "bench/desktop/RealSession.h"
#include "platform/desktop/Desktop.h"
#include "platform/testing/Subprocess.h"

namespace {

using nlohmann::json;
using orvek::testing::Subprocess;
using Clock = std::chrono::steady_clock;

Subprocess* probe = nullptr;
Subprocess* helper = nullptr;
pid_t probePid = 0;

double ms(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// Waits for the probe's next press report; its arrival time.
Clock::time_point pressReported() {
  while (auto line = probe->readLine(std::chrono::seconds(10)))
    if (line->find("\"press\"") != std::string::npos) return Clock::now();
  std::fprintf(stderr, "the probe reported no press\n");
  std::exit(2);
}

// The desktop calls of one press, made directly: the trust check, the application and its
// window, the target's full read, the state before, the press and the state after. `find`
// answers the target from the window.
template <typename Find>
void directPress(Find find) {
  desktop::AXIsProcessTrusted();
  orvek::ActiveContext context = orvek::applicationContext(probePid);
  desktop::AXUIElement root = context.window ? *context.window : context.application;
  desktop::AXUIElement target = find(root);
  orvek::ElementMetadata metadata(target, true, true);
  benchmark::DoNotOptimize(metadata);
  auto beforeValue = orvek::stringAttribute(target, "AXValue");
  auto beforeFocused = orvek::boolAttribute(target, "AXFocused");
  desktop::AXUIElementPerformAction(target, "AXPress");
  benchmark::DoNotOptimize(orvek::stringAttribute(target, "AXValue") != beforeValue);
  benchmark::DoNotOptimize(orvek::boolAttribute(target, "AXFocused") != beforeFocused);
}

// By path: the path walk's child reads.
void directPressByPath() {
  directPress([](const desktop::AXUIElement& root) { return *orvek::elementAt({0, 0}, root); });
}

// By search: the same depth-first walk with the same reads of every element (values, no
// capabilities) and of the children within the 3,000-node budget, and the full read of the one
// element that passes the first look.
void directPressBySearch() {
  directPress([](const desktop::AXUIElement& root) {
    int budget = 3000, visited = 0;
    std::optional<desktop::AXUIElement> target;
    std::vector<std::pair<desktop::AXUIElement, int>> stack{{root, 0}};
    while (!stack.empty() && visited < budget) {
      auto [e, depth] = stack.back();
      stack.pop_back();
      ++visited;
      orvek::ElementMetadata m(e, true, false);
      if (m.role == "AXButton" && m.title && m.title->rfind("Pressed", 0) == 0) {
        orvek::ElementMetadata full(e, true, true);
        benchmark::DoNotOptimize(full);
        target = e;
      }
      if (depth >= 18) continue;
      auto kids = orvek::children(e, budget - visited + 1);
      for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back({*it, depth + 1});
    }
    return *target;
  });
}

json ask(const json& request) {
  helper->writeLine(request.dump());
  auto line = helper->readLine(std::chrono::seconds(30));
  if (!line) {
    std::fprintf(stderr, "the helper did not answer: %s\n", helper->standardError().c_str());
    std::exit(2);
  }
  return json::parse(*line);
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

void report(benchmark::State& state, const char* name, const std::vector<double>& viaHelper,
            const std::vector<double>& direct) {
  double hm = percentile(viaHelper, 0.5), dm = percentile(direct, 0.5);
  double hp = percentile(viaHelper, 0.95), dp = percentile(direct, 0.95);
  std::string n = name;
  state.counters[n + "HelperMedianMs"] = hm;
  state.counters[n + "HelperP95Ms"] = hp;
  state.counters[n + "DirectMedianMs"] = dm;
  state.counters[n + "DirectP95Ms"] = dp;
  state.counters[n + "RatioMedian"] = hm / dm;
  state.counters[n + "RatioP95"] = hp / dp;
}

void run(benchmark::State& state, const json& request, void (*direct)()) {
  std::vector<double> answerHelper, answerDirect, pressHelper, pressDirect;
  for (auto _ : state) {
    auto t0 = Clock::now();
    json answer = ask(request);
    auto t1 = Clock::now();
    if (answer["ok"] != true) {
      state.SkipWithError(answer.dump().c_str());
      return;
    }
    auto t2 = pressReported();
    answerHelper.push_back(ms(t0, t1));
    pressHelper.push_back(ms(t0, t2));

    auto d0 = Clock::now();
    direct();
    auto d1 = Clock::now();
    auto d2 = pressReported();
    answerDirect.push_back(ms(d0, d1));
    pressDirect.push_back(ms(d0, d2));
  }
  report(state, "answer", answerHelper, answerDirect);
  report(state, "press", pressHelper, pressDirect);
}

void BM_ActionPressByElementId(benchmark::State& state) {
  run(state, {{"id", 1}, {"command", "action"}, {"operation", "press"}, {"applicationPid", probePid},
              {"verify", true}, {"query", {{"elementId", "path:0.0"}}}},
      directPressByPath);
}

void BM_ActionPressByQuery(benchmark::State& state) {
  run(state, {{"id", 1}, {"command", "action"}, {"operation", "press"}, {"applicationPid", probePid},
              {"query", {{"target", "Pressed"}, {"role", "button"}}}},
      directPressBySearch);
}

BENCHMARK(BM_ActionPressByElementId)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_ActionPressByQuery)->Unit(benchmark::kMillisecond)->Iterations(12);

}  // namespace

int main(int argc, char** argv) {
  benchdesktop::enterSession(argc, argv);
  unsetenv("ORVEK_DESKTOP_SCENE_STATE");
  Subprocess probeProcess(DESKTOP_PROBE, {"--rows", "1500"});
  probe = &probeProcess;
  while (auto line = probe->readLine(std::chrono::seconds(20))) {
    auto j = json::parse(*line, nullptr, false);
    if (!j.is_discarded() && j.value("event", "") == "ready") {
      probePid = j["pid"].get<pid_t>();
      break;
    }
  }
  if (!probePid) {
    std::fprintf(stderr, "the probe did not start\n");
    return 2;
  }
  desktop::initialize();
  if (!desktop::AXIsProcessTrusted()) {
    std::fprintf(stderr, "the desktop session has no accessibility bus\n");
    return 2;
  }
  Subprocess helperProcess(ORVEK_ACCESSIBILITY_PATH);
  helper = &helperProcess;
  ask({{"id", 0}, {"command", "ping"}});
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  helperProcess.closeInput();
  helperProcess.wait();
  return 0;
}
