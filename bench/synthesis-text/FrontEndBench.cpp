// The synthesis text front end on a 1,000-word text: normalising plus chunking against
// resolving each distinct out-of-lexicon word once with the English G2P model alone, in the
// same iteration. The G2P pair is a character transformer of realistic size (width 256, 4
// encoder and 4 decoder layers, random weights whose end id never wins, so every word runs the
// full 64 decoder steps), written to a private temporary folder on first use. "ratio" is the
// front end's time over the G2P-only time. BM_LexiconOnly reports words/s for a text whose
// every word is in the lexicon.
//
//   synthesis_text_bench --benchmark_filter=FrontEnd

#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bench/common/ScratchFolder.h"
#include "speech/kokoro/KokoroChunker.h"
#include "speech/kokoro/KokoroSynthesizer.h"
#include "speech/synthesis-text/G2PModel.h"
#include "speech/synthesis-text/TtsTextPreprocessor.h"
#include "tools/g2p-models/G2PModelWriter.h"

namespace {

using namespace kelmora;
using Clock = std::chrono::steady_clock;

struct Fixture {
  bench::ScratchFolder folder{"synthesis-text-bench"};
  std::unique_ptr<G2PModel> g2p;
  Lexicon lexicon, cased;
  TokenSet allowed;
  std::string mixedText, lexiconText;  // 1,000 words each; the first with 5% out of the lexicon
  std::vector<std::string> outOfLexicon;
};

std::string randomWord(std::mt19937& random, std::size_t minLength, std::size_t maxLength) {
  std::uniform_int_distribution<std::size_t> length(minLength, maxLength);
  std::uniform_int_distribution<int> letter('a', 'z');
  std::string w(length(random), 'a');
  for (char& c : w) c = static_cast<char>(letter(random));
  return w;
}

// Sentences of 8 to 16 words with a comma now and then; the first word capitalised.
std::string makeText(std::mt19937& random, const std::vector<std::string>& words) {
  std::string text;
  std::uniform_int_distribution<int> sentence(8, 16), comma(0, 6);
  std::size_t i = 0;
  while (i < words.size()) {
    const int n = sentence(random);
    for (int k = 0; k < n && i < words.size(); ++k, ++i) {
      std::string w = words[i];
      if (k == 0) w[0] = static_cast<char>(w[0] - 'a' + 'A');
      text += (text.empty() ? "" : " ") + w;
      if (k + 1 < n && comma(random) == 0) text += ",";
    }
    text += ".";
  }
  return text;
}

Fixture& fixture() {
  static Fixture f;
  static const bool ready = [] {
    std::mt19937 random(7);
    std::vector<std::pair<std::string, std::string>> letters;
    for (char c = 'a'; c <= 'z'; ++c) {
      letters.emplace_back(std::string(1, c), std::string(1, c));
      f.allowed.insert(std::string(1, c));
    }
    for (const char* t : {" ", ",", "."}) f.allowed.insert(t);
    g2p::writeEnglishVocabulary(f.folder.path(), letters);
    g2p::writeEnglishTransformerModels(f.folder.path(), {});
    f.g2p = std::make_unique<G2PModel>(f.folder.path());
    f.g2p->ensureModelsAvailable();

    std::vector<std::string> known;
    while (known.size() < 400) {
      const std::string w = randomWord(random, 2, 9);
      if (f.lexicon.emplace(w, std::vector<std::string>(w.size(), "a")).second) known.push_back(w);
    }
    for (auto& [w, tokens] : f.lexicon)
      for (std::size_t i = 0; i < w.size(); ++i) tokens[i] = std::string(1, w[i]);
    std::set<std::string> oov;
    while (oov.size() < 50) {
      const std::string w = randomWord(random, 5, 10);
      if (!f.lexicon.count(w)) oov.insert(w);
    }
    f.outOfLexicon.assign(oov.begin(), oov.end());
    std::uniform_int_distribution<std::size_t> pick(0, known.size() - 1);
    std::vector<std::string> mixed, plain;
    for (int i = 0; i < 1000; ++i) plain.push_back(known[pick(random)]);
    mixed = plain;
    for (std::size_t k = 0; k < f.outOfLexicon.size(); ++k) mixed[k * 20 + 7] = f.outOfLexicon[k];
    f.mixedText = makeText(random, mixed);
    f.lexiconText = makeText(random, plain);
    return true;
  }();
  (void)ready;
  return f;
}

std::size_t frontEnd(Fixture& f, const std::string& text) {
  const TtsPreprocessingResult normalized = TtsTextPreprocessor::preprocessDetailed(text);
  const auto chunks = KokoroChunker::chunk({.text = KokoroSynthesizer::sanitizeInput(normalized.text),
                                            .wordToPhonemes = &f.lexicon,
                                            .caseSensitiveLexicon = &f.cased,
                                            .targetTokens = 124,
                                            .allowedPhonemes = &f.allowed,
                                            .phoneticOverrides = normalized.phoneticOverrides,
                                            .models = {.english = f.g2p.get()}});
  return chunks.size();
}

void BM_FrontEnd(benchmark::State& state) {
  Fixture& f = fixture();
  double frontSeconds = 0, g2pSeconds = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(frontEnd(f, f.mixedText));
    const auto t1 = Clock::now();
    for (const std::string& w : f.outOfLexicon) benchmark::DoNotOptimize(f.g2p->phonemize(w));
    const auto t2 = Clock::now();
    frontSeconds += std::chrono::duration<double>(t1 - t0).count();
    g2pSeconds += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["front_end_s"] = frontSeconds / static_cast<double>(state.iterations());
  state.counters["g2p_only_s"] = g2pSeconds / static_cast<double>(state.iterations());
  state.counters["ratio"] = frontSeconds / g2pSeconds;
}
BENCHMARK(BM_FrontEnd)->Name("BM_FrontEnd/words:1000/out_of_lexicon:50")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_LexiconOnly(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(frontEnd(f, f.lexiconText));
  state.counters["words_per_s"] = benchmark::Counter(1000.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LexiconOnly)->Name("BM_LexiconOnly/words:1000")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
