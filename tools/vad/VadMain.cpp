// vad (--probabilities|--segments|--stream) [--threshold F] [--min-speech S] [--min-silence S]
//     [--max-speech S|inf] [--pad S] [--negative-threshold F] [--chunk N] [--models-root DIR] WAV
//
// Runs the voice activity detector on a recording (converted to 16 kHz mono). Standard output,
// one JSON object per line:
//   --probabilities  {"chunk":i,"probability":p}          per 4,096-sample chunk
//   --segments       {"start":s,"end":s}                  per speech segment, in seconds
//   --stream         {"event":"speechStart"|"speechEnd","sample":i,"time":s}
//                    feeding the recording N samples at a time (default 4,096)
// --threshold is the detector's speech threshold (default 0.85). The model lives in
// DIR/Models/silero-vad (default: the user's model cache) and is fetched when missing.
// Logs go to standard error; any failure exits 1 (2 for a usage error).

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "speech/infrastructure/AudioConverter.h"
#include "speech/streaming/VadManager.h"
#include "tools/common/NumberFlag.h"

namespace {

namespace fs = std::filesystem;
using namespace kelmora;

// Runs the voice activity detector over one recording and prints its findings as JSON lines. parse
// turns the command line into Options and ends the process itself on a bad argument, so main
// starts with one mode, a recording and checked settings. main then resamples the file and takes
// one of three paths: probabilities per chunk, whole segments, or a simulated live stream in which
// the detector state is carried from piece to piece. Exceptions from that work give status 1.
enum class Mode { none, probabilities, segments, stream };

// Mode::none and an empty audio mean "not given yet". parse refuses both before it returns, which
// is why main can dereference audio without a test.
struct Options {
  Mode mode = Mode::none;
  VadConfig config = VadConfig::defaultConfig();
  VadSegmentationConfig segmentation = VadSegmentationConfig::defaultConfig();
  std::int64_t chunk = VadManager::chunkSize;
  std::optional<fs::path> modelsRoot;
  std::optional<fs::path> audio;
};

// Never returns, so callers carry on after it as if the value were good. It is also handed to
// parseNumber as the error handler, which gives malformed numbers the same message format and
// status 2.
[[noreturn]] void usage(const std::string& problem) {
  std::fprintf(stderr,
               "vad: %s\nusage: vad (--probabilities|--segments|--stream) [--threshold F] [--min-speech S]\n"
               "  [--min-silence S] [--max-speech S|inf] [--pad S] [--negative-threshold F] [--chunk N]\n"
               "  [--models-root DIR] WAV\n",
               problem.c_str());
  std::exit(2);
}

double number(const std::string& option, const std::string& text) {
  const double v = tools::parseNumber<double>(option, text, usage);
  // NaN needs its own test because ordered comparisons with it are false, so a plain range check
  // could let it through. Infinity is not refused here, as "--max-speech inf" needs it.
  if (std::isnan(v)) usage(option + " needs a number, got '" + text + "'");
  return v;
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Advances the loop's own i, so the loop resumes after the value. Call it once per option,
    // since a second call would swallow another argument.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(a + " needs a value");
      return argv[++i];
    };
    // Any second mode is refused, even the same one repeated, as in "--stream --stream".
    auto setMode = [&](Mode m) {
      if (o.mode != Mode::none) usage("give exactly one of --probabilities, --segments and --stream");
      o.mode = m;
    };
    if (a == "--probabilities") setMode(Mode::probabilities);
    else if (a == "--segments") setMode(Mode::segments);
    else if (a == "--stream") setMode(Mode::stream);
    else if (a == "--threshold") o.config.defaultThreshold = static_cast<float>(number(a, value()));
    else if (a == "--min-speech") o.segmentation.minSpeechDuration = number(a, value());
    else if (a == "--min-silence") o.segmentation.minSilenceDuration = number(a, value());
    else if (a == "--max-speech") o.segmentation.maxSpeechDuration = number(a, value());
    else if (a == "--pad") o.segmentation.speechPadding = number(a, value());
    else if (a == "--negative-threshold") o.segmentation.negativeThreshold = static_cast<float>(number(a, value()));
    else if (a == "--chunk") {
      const double n = number(a, value());
      // The upper limit is 16000 * 60 = 960000 samples, one minute at 16 kHz, and it also stops
      // infinity. The floor test refuses values such as 1.5. The lower limit matters to the
      // streaming loop, which steps by this number and would never advance with 0.
      if (n < 1 || n > 16000 * 60 || n != std::floor(n)) usage("--chunk needs a whole number of samples, 1 to 960000");
      o.chunk = static_cast<std::int64_t>(n);
    } else if (a == "--models-root") o.modelsRoot = value();
    else if (!a.empty() && a[0] == '-') usage("unknown option " + a);
    else if (o.audio) usage("give one recording");
    else o.audio = a;
  }
  if (o.mode == Mode::none) usage("give one of --probabilities, --segments and --stream");
  if (!o.audio) usage("give a recording");
  // Written as a negated range so that a value that compares false with everything fails as well.
  if (!(o.config.defaultThreshold >= 0.0f && o.config.defaultThreshold <= 1.0f)) usage("--threshold must be 0 to 1");
  try {
    // Runs after the loop, when all segmentation options are in, so the order of the options
    // doesn't matter. A refused combination becomes a usage error with status 2.
    o.segmentation.validate();
  } catch (const std::invalid_argument& e) {
    usage(e.what());
  }
  return o;
}

// Flushes after each line, so a program reading the pipe gets events as they are found.
void emit(const nlohmann::json& line) {
  std::cout << line.dump() << '\n' << std::flush;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  try {
    const auto samples = AudioConverter().resampleAudioFile(*o.audio);
    VadManager vad(o.config, o.modelsRoot);
    switch (o.mode) {
      case Mode::probabilities: {
        const auto results = vad.process(samples);
        for (std::size_t i = 0; i < results.size(); ++i) emit({{"chunk", i}, {"probability", results[i].probability}});
        break;
      }
      case Mode::segments:
        for (const auto& s : vad.segmentSpeech(samples, o.segmentation)) emit({{"start", s.startTime}, {"end", s.endTime}});
        break;
      case Mode::stream: {
        auto state = VadManager::makeStreamState();
        // A view of samples, not a copy; samples has to outlive the loop.
        const std::span<const float> all(samples);
        for (std::size_t at = 0; at < all.size(); at += static_cast<std::size_t>(o.chunk)) {
          // The last piece may be short: 10,000 samples fed 4,096 at a time give pieces of 4,096,
          // 4,096 and 1,808. An empty recording never enters the loop.
          const auto n = std::min<std::size_t>(static_cast<std::size_t>(o.chunk), all.size() - at);
          auto step = vad.processStreamingChunk(all.subspan(at, n), state, o.segmentation, true, 3);
          // The next call must get the state this one returned, or the detector would lose what it
          // knows of the earlier pieces. step.event is a separate member and can still be read
          // after the move.
          state = std::move(step.state);
          if (step.event)
            emit({{"event", step.event->isStart() ? "speechStart" : "speechEnd"},
                  {"sample", step.event->sampleIndex},
                  {"time", *step.event->time}});
        }
        break;
      }
      // parse has already refused a missing mode; the case is here so that the switch names every
      // enumerator.
      case Mode::none: break;
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "vad: %s\n", error.what());
    return 1;
  }
  return 0;
}
