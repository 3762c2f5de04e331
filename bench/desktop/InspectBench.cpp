// The inspect command over a 5,000-element scene (a wide list, a deep chain and mixed nested
// groups) against a bare walk that reads the same attributes through the desktop stand-in:
// time per element of each, and the ratio of the two per-element times measured in the same
// iterations.
//
//   desktop_inspect_bench --benchmark_min_time=0.5
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unordered_set>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include "accessibility-helper/ApplicationContext.h"
#include "platform/desktop/Desktop.h"

namespace {

using nlohmann::json;

constexpr int kElements = 5000;

// Writes the scene and points the stand-in at it (before its first use).
void makeScene() {
  static bool done = false;
  if (done) return;
  done = true;
  json elements;
  int made = 0;
  auto add = [&](const std::string& role, json children) {
    std::string id = "e" + std::to_string(made++);
    json attrs = {{"AXRole", role}, {"AXTitle", "Item " + id}, {"AXEnabled", true},
                  {"AXPosition", {{"point", {made % 800, made % 600}}}}, {"AXSize", {{"size", {40, 20}}}}};
    if (made % 3 == 0) attrs["AXValue"] = std::string(made % 7 == 0 ? 600 : 40, 'v');
    if (made % 5 == 0) attrs["AXValue"] = made;
    if (made % 11 == 0) attrs["AXDescription"] = "Description of " + id;
    elements[id] = {{"attributes", attrs}, {"children", std::move(children)},
                    {"actions", {"AXPress", "AXShowMenu"}}, {"settable", {"AXFocused"}}};
    return id;
  };
  // Mixed groups first, then the deep chain, then the wide list: the last sibling gets all the
  // budget that is left, so the inspect covers every element.
  json top = json::array();
  while (made < kElements - 2000 - 38 - 3) {  // groups of buttons
    json inner = json::array();
    for (int i = 0; i < 9 && made < kElements - 2000 - 38 - 4; ++i) inner.push_back(add("AXButton", json::array()));
    top.push_back(add("AXGroup", inner));
  }
  std::string chain = add("AXStaticText", json::array());  // 38 levels deep
  for (int d = 0; d < 37; ++d) chain = add("AXGroup", json::array({chain}));
  top.push_back(chain);
  json wide = json::array();  // 2,000 cells in one list
  for (int i = 0; i < 2000; ++i) wide.push_back(add("AXCell", json::array()));
  top.push_back(add("AXList", wide));
  std::string window = add("AXWindow", top);
  elements["app"] = {{"attributes", {{"AXRole", "AXApplication"}, {"AXFocusedWindow", {{"element", window}}}}},
                     {"children", {window}}};
  json scene = {{"frontmost", 101},
                {"applications", {{{"pid", 101}, {"name", "Bench"}, {"element", "app"}}}},
                {"elements", elements}};
  auto path = std::filesystem::temp_directory_path() /
              ("orvek-inspect-bench-" + std::to_string(::getpid()) + ".json");
  std::ofstream(path) << scene.dump();
  ::setenv("ORVEK_DESKTOP_SCENE", path.c_str(), 1);
  ::unsetenv("ORVEK_DESKTOP_SCENE_STATE");
  desktop::initialize();
  std::filesystem::remove(path);
}

const json kRequest = {{"applicationPid", 101}, {"maxDepth", 40}, {"maxNodes", 20000}};

int inspectOnce() {
  json data = orvek::inspect(kRequest);
  return data["nodeCount"].get<int>();
}

// The same reads as a snapshot (batched attributes, action names, two settable tests) and the
// same counted child reads, with no JSON made.
int bareWalk() {
  static const std::vector<std::string> names = {
      "AXRole", "AXSubrole", "AXTitle", "AXLabel", "AXDescription", "AXHelp", "AXIdentifier",
      "AXURL", "AXSelectedText", "AXEnabled", "AXFocused", "AXValue", "AXPosition", "AXSize"};
  desktop::AXUIElement app = desktop::AXUIElementCreateApplication(101);
  desktop::Value window;
  desktop::AXUIElementCopyAttributeValue(app, "AXFocusedWindow", window);
  std::vector<desktop::AXUIElement> stack{window.element()};
  std::unordered_set<std::uint64_t> seen;
  int visited = 0;
  std::vector<desktop::Value> values, kids;
  std::vector<std::string> actions;
  while (!stack.empty()) {
    auto e = stack.back();
    stack.pop_back();
    ++visited;
    desktop::AXUIElementCopyMultipleAttributeValues(e, names, 0, values);
    desktop::AXUIElementCopyActionNames(e, actions);
    bool settable;
    desktop::AXUIElementIsAttributeSettable(e, "AXFocused", settable);
    desktop::AXUIElementIsAttributeSettable(e, "AXValue", settable);
    benchmark::DoNotOptimize(values.data());
    if (!seen.insert(desktop::CFHash(e)).second) continue;
    long count = 0;
    if (desktop::AXUIElementGetAttributeValueCount(e, "AXChildren", count) != desktop::kAXErrorSuccess ||
        count == 0)
      continue;
    desktop::AXUIElementCopyAttributeValues(e, "AXChildren", 0, count + 1, kids);
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(it->element());
  }
  return visited;
}

void BM_Inspect(benchmark::State& state) {
  makeScene();
  int nodes = 0;
  for (auto _ : state) nodes = inspectOnce();
  state.counters["elements"] = nodes;
  state.counters["perElement"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * nodes, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_BareWalk(benchmark::State& state) {
  makeScene();
  int nodes = 0;
  for (auto _ : state) nodes = bareWalk();
  state.counters["elements"] = nodes;
  state.counters["perElement"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * nodes, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Both in each iteration: the ratio of inspect's time to the bare walk's (the goal is at most 2).
void BM_InspectOverBareWalk(benchmark::State& state) {
  makeScene();
  double inspectNs = 0, walkNs = 0;
  double inspected = 0, walked = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    inspected += inspectOnce();
    auto t1 = std::chrono::steady_clock::now();
    walked += bareWalk();
    auto t2 = std::chrono::steady_clock::now();
    inspectNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
    walkNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
  }
  // Time per element of the inspect over time per element of the walk.
  state.counters["ratio"] = (inspectNs / inspected) / (walkNs / walked);
}

BENCHMARK(BM_Inspect)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareWalk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InspectOverBareWalk)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
