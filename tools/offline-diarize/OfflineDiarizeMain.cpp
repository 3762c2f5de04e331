// offline-diarize AUDIO [--models DIR] [--threshold T] [--num-speakers N | --min-speakers A --max-speakers B]
//                 [--step-ratio R] [--min-gap S] [--no-exclusive] [--batch-size N] [--mask-similarity T]
//                 [--export-embeddings PATH] [--seed N]
//
// Diarizes one audio file of any rate and channel count with OfflineDiarizerManager. Standard
// output, one JSON object per line:
//   {"speakerId":"S1","start":s,"end":s,"quality":q}          per segment, in start order
//   {"speakers":{"S1":[...],...},"timings":{...}}             last: the speaker database and stage seconds
// Models live in DIR/speaker-diarization (default: the user's model cache) and are fetched
// when missing. --seed fixes the k-means re-clustering's seed. Logs go to standard error; any
// failure exits 1.

#include <charconv>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

#include "speech/diarization-offline/OfflineDiarizerManager.h"

namespace {

using namespace kelmora;

// Parses the whole text or throws. from_chars stops at the first character it cannot use, so "12x"
// is caught by the end check, while an empty text or an out-of-range number is caught by the error
// code. It skips no blanks and takes no leading plus sign, and with an unsigned T, as for --seed,
// "-1" is refused as well.
template <class T>
T number(const std::string& flag, const char* text) {
  T value{};
  const std::string s = text;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) throw std::runtime_error("bad value for " + flag + ": " + s);
  return value;
}

// Reads the arguments, runs the manager, then prints the segments and the closing summary line.
// Results are printed after process has returned, so an exception up to that point leaves no
// partial JSON from this function.
int run(int argc, char** argv) {
  std::optional<std::string> audio, models;
  std::optional<std::uint64_t> seed;
  OfflineDiarizerConfig config;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the next argument as this option's value and moves the loop index past it, so the loop
    // does not read it again as an option or as the audio path. The text is not inspected:
    // "--models --seed" makes "--seed" the directory.
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) throw std::runtime_error(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--models") models = value();
    else if (arg == "--threshold") config.clustering.threshold = number<double>(arg, value());
    else if (arg == "--num-speakers") config.clustering.numSpeakers = number<std::int64_t>(arg, value());
    else if (arg == "--min-speakers") config.clustering.minSpeakers = number<std::int64_t>(arg, value());
    else if (arg == "--max-speakers") config.clustering.maxSpeakers = number<std::int64_t>(arg, value());
    else if (arg == "--step-ratio") config.segmentation.stepRatio = number<double>(arg, value());
    else if (arg == "--min-gap") config.postProcessing.minGapDurationSeconds = number<double>(arg, value());
    else if (arg == "--no-exclusive") config.postProcessing.exclusiveSegments = false;
    else if (arg == "--batch-size") config.embedding.batchSize = number<std::int64_t>(arg, value());
    else if (arg == "--mask-similarity")
      config.embedding.skipStrategy = OfflineDiarizerConfig::EmbeddingSkipStrategy::maskSimilarity(number<float>(arg, value()));
    else if (arg == "--export-embeddings") config.export_.embeddingsPath = value();
    else if (arg == "--seed") seed = number<std::uint64_t>(arg, value());
    else if (arg.rfind("--", 0) == 0 || audio) throw std::runtime_error("unexpected argument: " + arg);
    else audio = arg;
  }
  if (!audio) throw std::runtime_error("usage: offline-diarize AUDIO [options]");
  // Tested after the loop, so the options exclude each other in whichever order they were given.
  if (config.clustering.numSpeakers && (config.clustering.minSpeakers || config.clustering.maxSpeakers))
    throw std::runtime_error("--num-speakers excludes --min-speakers and --max-speakers");
  OfflineDiarizerManager manager(config);
  manager.kmeansSeed = seed;
  // Comes before the models are prepared and the audio is processed, so a setting rejected here by
  // an exception costs none of that work.
  config.validate();
  if (models) manager.prepareModels(std::filesystem::path(*models));
  const auto result = manager.process(std::filesystem::path(*audio));
  for (const auto& s : result.segments)
    std::cout << nlohmann::json{{"speakerId", s.speakerId}, {"start", s.startTimeSeconds}, {"end", s.endTimeSeconds},
                                {"quality", s.qualityScore}}
                     .dump()
              << "\n";
  // Starts as an empty object instead of null, so that without a speaker database the last line
  // still reads "speakers":{}; the timings below are handled the same way.
  nlohmann::json speakers = nlohmann::json::object();
  if (result.speakerDatabase)
    for (const auto& [id, embedding] : *result.speakerDatabase) speakers[id] = embedding;
  nlohmann::json timings = nlohmann::json::object();
  if (result.timings) {
    const auto& t = *result.timings;
    timings = {{"modelCompilationSeconds", t.modelCompilationSeconds}, {"audioLoadingSeconds", t.audioLoadingSeconds},
               {"segmentationSeconds", t.segmentationSeconds}, {"embeddingExtractionSeconds", t.embeddingExtractionSeconds},
               {"speakerClusteringSeconds", t.speakerClusteringSeconds}, {"postProcessingSeconds", t.postProcessingSeconds},
               {"totalInferenceSeconds", t.totalInferenceSeconds}, {"totalProcessingSeconds", t.totalProcessingSeconds}};
  }
  std::cout << nlohmann::json{{"speakers", speakers}, {"timings", timings}}.dump() << "\n";
  // The flush has to come before the stream is tested: a write error on buffered output, such as a
  // full disk, shows in the stream state after it and then turns the exit code into 1.
  std::cout.flush();
  return std::cout ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "offline-diarize: " << e.what() << "\n";
    return 1;
  }
}
