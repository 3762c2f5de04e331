// The inspect command on a real desktop: the probe (a GTK application) with 5,000 list rows,
// inspected at 1,500 and 20,000 nodes, against a plain synchronous walk of the same attributes
// through the accessibility library in the same run (time per element of each, and their
// ratio), and the default inspect's time against the 1.5 s messaging time-out. Runs itself
// inside a private desktop session.
//
//   desktop_real_inspect_bench --benchmark_min_time=1
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atspi/atspi.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "accessibility-helper/ApplicationContext.h"
#include "bench/desktop/DesktopSession.h"
#include "platform/desktop/Desktop.h"

namespace {

using nlohmann::json;

pid_t probePid = 0;

// Starts the probe and waits for its ready line.
bool startProbe() {
  int out[2];
  if (pipe(out) != 0) return false;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    execl(DESKTOP_PROBE, DESKTOP_PROBE, "--rows", "5000", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  FILE* in = fdopen(out[0], "r");
  char line[4096];
  while (fgets(line, sizeof line, in))
    if (std::strstr(line, "\"ready\"")) {
      probePid = pid;
      return true;
    }
  return false;
}

json request(int maxNodes) {
  return {{"applicationPid", probePid}, {"maxDepth", 40}, {"maxNodes", maxNodes}};
}

// One inspect, then the answer is published as the helper does after each one.
int inspectOnce(int maxNodes) {
  int n = orvek::inspect(request(maxNodes))["nodeCount"].get<int>();
  desktop::publishState();
  return n;
}

AtspiAccessible* probeWindow() {
  AtspiAccessible* desktop = atspi_get_desktop(0);
  gint apps = atspi_accessible_get_child_count(desktop, nullptr);
  for (gint i = 0; i < apps; ++i) {
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
    if (!app) continue;
    if (static_cast<pid_t>(atspi_accessible_get_process_id(app, nullptr)) == probePid) {
      AtspiAccessible* window = atspi_accessible_get_child_at_index(app, 0, nullptr);
      g_object_unref(app);
      g_object_unref(desktop);
      return window;
    }
    g_object_unref(app);
  }
  g_object_unref(desktop);
  return nullptr;
}

// Reads what inspect reads of each element (role, name, description, id, labelled-by, states,
// extents, text and its selection, actions), depth first, up to `limit` elements.
int plainWalk(int limit) {
  AtspiAccessible* root = probeWindow();
  if (!root) return 0;
  std::vector<AtspiAccessible*> stack{root};
  int visited = 0;
  while (!stack.empty()) {
    AtspiAccessible* e = stack.back();
    stack.pop_back();
    if (visited >= limit) {
      g_object_unref(e);
      continue;
    }
    ++visited;
    atspi_accessible_get_role(e, nullptr);
    g_free(atspi_accessible_get_name(e, nullptr));
    g_free(atspi_accessible_get_description(e, nullptr));
    g_free(atspi_accessible_get_accessible_id(e, nullptr));
    if (GArray* r = atspi_accessible_get_relation_set(e, nullptr)) {
      for (guint i = 0; i < r->len; ++i) g_object_unref(g_array_index(r, AtspiRelation*, i));
      g_array_free(r, TRUE);
    }
    if (AtspiStateSet* s = atspi_accessible_get_state_set(e)) g_object_unref(s);
    if (AtspiComponent* c = atspi_accessible_get_component_iface(e)) {
      g_free(atspi_component_get_extents(c, ATSPI_COORD_TYPE_SCREEN, nullptr));
      g_object_unref(c);
    }
    if (AtspiText* t = atspi_accessible_get_text_iface(e)) {
      g_free(atspi_text_get_text(t, 0, -1, nullptr));
      if (atspi_text_get_n_selections(t, nullptr) > 0) g_free(atspi_text_get_selection(t, 0, nullptr));
      g_object_unref(t);
    }
    if (AtspiAction* a = atspi_accessible_get_action_iface(e)) {
      gint n = atspi_action_get_n_actions(a, nullptr);
      for (gint i = 0; i < n; ++i) g_free(atspi_action_get_action_name(a, i, nullptr));
      g_object_unref(a);
    }
    gint count = atspi_accessible_get_child_count(e, nullptr);
    for (gint i = count - 1; i >= 0; --i)
      if (AtspiAccessible* child = atspi_accessible_get_child_at_index(e, i, nullptr))
        stack.push_back(child);
    g_object_unref(e);
  }
  return visited;
}

// Both in each iteration: time per element of the inspect over that of the plain walk.
void BM_InspectOverPlainWalk(benchmark::State& state) {
  int maxNodes = static_cast<int>(state.range(0));
  double inspectNs = 0, walkNs = 0, inspected = 0, walked = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    int n = inspectOnce(maxNodes);
    auto t1 = std::chrono::steady_clock::now();
    walked += plainWalk(n);
    auto t2 = std::chrono::steady_clock::now();
    inspected += n;
    inspectNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
    walkNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
  }
  state.counters["elements"] = inspected / static_cast<double>(state.iterations());
  state.counters["inspectUsPerElement"] = inspectNs / inspected / 1000;
  state.counters["walkUsPerElement"] = walkNs / walked / 1000;
  state.counters["ratio"] = (inspectNs / inspected) / (walkNs / walked);
}

// The default inspect (1,500 nodes) as a share of the 1.5 s messaging time-out.
void BM_DefaultInspect(benchmark::State& state) {
  double ns = 0, nodes = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    nodes += orvek::inspect({{"applicationPid", probePid}})["nodeCount"].get<int>();
    ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    desktop::publishState();
  }
  state.counters["elements"] = nodes / static_cast<double>(state.iterations());
  state.counters["shareOfTimeout"] = ns / static_cast<double>(state.iterations()) / 1.5e9;
}

BENCHMARK(BM_InspectOverPlainWalk)->Arg(1500)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DefaultInspect)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (auto failed = orvek::bench::reenterDesktopSession(argc, argv)) return *failed;
  unsetenv("ORVEK_DESKTOP_SCENE");
  if (!startProbe()) {
    std::fprintf(stderr, "the probe did not start\n");
    return 2;
  }
  desktop::initialize();
  if (!desktop::AXIsProcessTrusted()) {
    std::fprintf(stderr, "the desktop session has no accessibility bus\n");
    kill(probePid, SIGTERM);
    return 2;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  kill(probePid, SIGTERM);
  waitpid(probePid, nullptr, 0);
  return 0;
}
