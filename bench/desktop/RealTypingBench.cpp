// Typing on a real desktop: "privateInsert" of 2,000 characters (100 chunks of 20) into the
// probe's typed field, a text-role widget without editable text, so every chunk is typed as
// keys. Against the floor the command's own waits set: one 4 ms settle wait before each chunk,
// measured in the same run as 100 of the same waits ("ratio"), and nominally 100 x 4 ms
// ("ratioToNominal"). Each typed text is checked in the probe (not timed). Runs itself inside
// a private desktop session.
//
//   desktop_real_typing_bench --benchmark_min_time=1
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <string>

#include <nlohmann/json.hpp>

#include "accessibility-helper/TextInsertion.h"
#include "bench/desktop/RealSession.h"
#include "platform/desktop/Desktop.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

benchdesktop::Probe* probe = nullptr;
std::string typedSoFar;

// 2,000 characters of dictation-like text, accents included, all in the basic plane.
std::string sampleText() {
  const std::string sentence =
      "Dictated words reach the caf\u00e9 field, na\u00efve or not, at \u00c5ngstr\u00f6m pace. ";
  std::string out;
  std::size_t characters = 0;
  while (characters < 2000) {
    for (std::size_t i = 0; i < sentence.size() && characters < 2000;) {
      std::size_t n = (static_cast<unsigned char>(sentence[i]) & 0xE0) == 0xC0 ? 2 : 1;
      out.append(sentence, i, n);
      i += n;
      ++characters;
    }
  }
  return out;
}

// The element of the probe with that title, breadth first.
std::optional<desktop::AXUIElement> elementTitled(const std::string& title) {
  std::deque<desktop::AXUIElement> queue{desktop::AXUIElementCreateApplication(probe->pid())};
  for (int seen = 0; !queue.empty() && seen < 500; ++seen) {
    auto e = queue.front();
    queue.pop_front();
    desktop::Value v;
    if (desktop::AXUIElementCopyAttributeValue(e, "AXTitle", v) == desktop::kAXErrorSuccess &&
        v.kind() == desktop::CFTypeKind::string && v.string() == title)
      return e;
    if (desktop::AXUIElementCopyAttributeValue(e, "AXChildren", v) == desktop::kAXErrorSuccess)
      for (const auto& child : v.array())
        if (child.kind() == desktop::CFTypeKind::element) queue.push_back(child.element());
  }
  return std::nullopt;
}

// Waits until the probe's typed field holds `expected`.
bool fieldHolds(const std::string& expected) {
  while (true) {
    std::string line = probe->nextLineWith("\"widget\":\"typed\"");
    if (line.empty()) return false;
    auto e = json::parse(line, nullptr, false);
    if (!e.is_discarded() && e["event"] == "text" && e["text"] == expected) return true;
  }
}

void BM_TypeTwoThousandCharacters(benchmark::State& state) {
  const std::string text = sampleText();
  double typingNs = 0, floorNs = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    bool inserted = orvek::insertPrivateText(text);
    auto t1 = Clock::now();
    for (int i = 0; i < 100; ++i) desktop::Clock::sleep(std::chrono::milliseconds(4));
    auto t2 = Clock::now();
    desktop::publishState();
    typedSoFar += text;
    if (!inserted || !fieldHolds(typedSoFar)) {
      state.SkipWithError("the typed field did not receive the text");
      return;
    }
    typingNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
    floorNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
  }
  double n = static_cast<double>(state.iterations());
  state.counters["typingMs"] = typingNs / n / 1e6;
  state.counters["floorMs"] = floorNs / n / 1e6;
  state.counters["ratio"] = typingNs / floorNs;
  state.counters["ratioToNominal"] = typingNs / n / 400e6;
}

BENCHMARK(BM_TypeTwoThousandCharacters)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  benchdesktop::enterSession(argc, argv);
  benchdesktop::Probe started;
  if (!started.pid()) {
    std::fprintf(stderr, "the probe did not start\n");
    return 2;
  }
  probe = &started;
  desktop::initialize();
  auto field = elementTitled("Typed field");
  if (!desktop::AXIsProcessTrusted() || !field ||
      desktop::AXUIElementSetAttributeValue(*field, "AXFocused", desktop::Value::boolean(true)) !=
          desktop::kAXErrorSuccess ||
      probe->nextLineWith("\"widget\":\"typed\"").empty()) {
    std::fprintf(stderr, "the probe's typed field could not be focused\n");
    return 2;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
