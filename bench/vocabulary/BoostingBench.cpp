// Custom vocabulary boosting against plain recognition, on 60 s of audio: the transducer set
// with the published dimensions of the 0.6B family (the recognition benchmark's writer) and a
// CTC set with those of the 110M family, both with random fp16 weights written to a private
// temporary folder on first use. Each iteration times plain recognition, then recognition plus
// spotting and rescoring with the given number of terms, in the same process; "ratio" is the
// second over the first; "parts_ratio" adds the measured spotting and rescoring times to the
// plain recognition instead.
//
//   vocabulary_bench --benchmark_filter=Boosting

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>

#include "bench/common/SpeechLikeAudio.h"
#include "bench/recognition/FullSizeAsrModelSet.h"
#include "bench/vocabulary/FullSizeCtcModelSet.h"
#include "speech/recognition/AsrManager.h"
#include "speech/vocabulary/CtcKeywordSpotter.h"
#include "speech/vocabulary/VocabularyRescorer.h"

namespace {

namespace fs = std::filesystem;
using namespace kelmora;
using Clock = std::chrono::steady_clock;

struct Fixture {
  fs::path dir;
  std::unique_ptr<AsrModels> asr;
  std::unique_ptr<CtcModels> ctc;
  fs::path ctcFolder;
  ~Fixture() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  static Fixture made;
  static bool ready = [] {
    setenv("REGISTRY_URL", "http://127.0.0.1:9", 1);  // everything is local; never reach out
    char tmpl[] = "/tmp/vocabulary-bench-XXXXXX";
    made.dir = mkdtemp(tmpl);
    const auto asrFolder = made.dir / "models" / "parakeet-tdt-0.6b-v3";
    made.ctcFolder = made.dir / "models" / "parakeet-ctc-110m-coreml";
    bench::writeFullSizeAsrModelSet(asrFolder);
    bench::writeFullSizeCtcModelSet(made.ctcFolder);
    made.asr = std::make_unique<AsrModels>(AsrModels::load(asrFolder, std::nullopt, AsrModelVersion::v3));
    made.ctc = std::make_unique<CtcModels>(CtcModels::loadDirect(made.ctcFolder, CtcModelVariant::ctc110m));
    return true;
  }();
  (void)ready;
  return made;
}

CustomVocabularyContext randomVocabulary(std::size_t count, const CtcTokenizer& tokenizer) {
  std::mt19937 random(11);
  std::vector<CustomVocabularyTerm> terms;
  for (std::size_t i = 0; i < count; ++i) {
    std::string word;
    for (int k = 0, n = 6 + static_cast<int>(random() % 5); k < n; ++k) word += static_cast<char>('a' + random() % 26);
    terms.emplace_back(word, 10.0f, std::nullopt, std::nullopt, tokenizer.encode(word));
  }
  return CustomVocabularyContext(std::move(terms), 0.5f, -12.0f, 0.52f, 0.54f, 3);
}

double seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

void BM_Boosting(benchmark::State& state) {
  auto& f = fixture();
  AsrManager asr(ASRConfig::defaultConfig(), *f.asr);
  const auto audio = bench::speechLikeAudio(60, 3.0);
  const CtcKeywordSpotter spotter(*f.ctc, static_cast<std::int64_t>(f.ctc->vocabulary->size()));
  const auto tokenizer = CtcTokenizer::load(f.ctcFolder);
  const auto vocabulary = randomVocabulary(static_cast<std::size_t>(state.range(0)), *tokenizer);
  const auto rescorer = VocabularyRescorer::create(spotter, vocabulary, VocabularyRescorer::Config::defaultConfig(), f.ctcFolder);
  const auto size = ContextBiasingConstants::rescorerConfig(static_cast<std::int64_t>(vocabulary.terms.size()));
  {
    TdtDecoderState warm(2);
    benchmark::DoNotOptimize(asr.transcribe(audio, warm, std::nullopt));
  }
  double plain = 0, boosted = 0, spotting = 0, rescoring = 0, words = 0;
  for (auto _ : state) {
    TdtDecoderState s1(2);
    auto t = Clock::now();
    auto result = asr.transcribe(audio, s1, std::nullopt);
    plain += seconds(t);
    benchmark::DoNotOptimize(result);

    TdtDecoderState s2(2);
    t = Clock::now();
    auto recognized = asr.transcribe(audio, s2, std::nullopt);
    const auto t1 = Clock::now();
    auto spotted = spotter.spotKeywordsWithLogProbs(audio, vocabulary, std::nullopt);
    const auto t2 = Clock::now();
    auto out = rescorer.ctcTokenRescore(recognized.text(), recognized.tokenTimings().value_or(std::vector<TokenTiming>{}),
                                        spotted.logProbs, spotted.frameDuration, size.cbw,
                                        ContextBiasingConstants::defaultMarginSeconds,
                                        std::max(vocabulary.minSimilarity, size.minSimilarity));
    boosted += seconds(t);
    spotting += std::chrono::duration<double>(t2 - t1).count();
    rescoring += seconds(t2);
    words += static_cast<double>(VocabularyRescorer::buildWordTimings(recognized.tokenTimings().value_or(std::vector<TokenTiming>{})).size());
    benchmark::DoNotOptimize(out);
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["plain_s"] = plain / runs;
  state.counters["boosted_s"] = boosted / runs;
  state.counters["spotting_s"] = spotting / runs;
  state.counters["rescoring_s"] = rescoring / runs;
  state.counters["ratio"] = boosted / plain;
  // The same from the parts, less exposed to the second recognition's noise on a busy machine.
  state.counters["parts_ratio"] = (plain + spotting + rescoring) / plain;
  state.counters["words"] = words / runs;
}
BENCHMARK(BM_Boosting)->ArgName("terms")->Arg(10)->Arg(100)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
