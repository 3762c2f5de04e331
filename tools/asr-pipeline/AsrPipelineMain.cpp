// asr-pipeline: transcribes a recording with one of the extra recognition pipelines and prints
// JSON lines on standard output (logs go to standard error; a failure exits non-zero).
//
//   asr-pipeline cohere --encoder-dir D --decoder-dir D --vocab-dir D [--decoder v1|v2]
//                [--language CODE] [--max-new-tokens N] [--repetition-penalty F]
//                [--no-repeat-ngram N] WAV
//       -> {"text", "tokenIds", "encoderSeconds", "decoderSeconds", "totalSeconds"}
//   asr-pipeline qwen3 [--variant f32|int8] [--models-dir D] [--language TEXT]
//                [--max-new-tokens N] [--stream [--chunk-seconds S] [--min-seconds S]
//                [--max-seconds S] [--buffer-ms N]] WAV
//       -> {"text"}, or with --stream one {"transcript", "audioDuration", "isFinal"} per update
//   asr-pipeline zh-ctc [--fp32] [--models-dir D] WAV            -> {"text"}
//   asr-pipeline mel whisper|cohere WAV --out F.npy              (a [128, frames] float32 array)
//
// Recordings are read in any format the audio layer reads and converted to 16 kHz mono.

#include <charconv>
#include <cmath>
#include <cstring>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "speech/infrastructure/AudioConverter.h"
#include "speech/pipelines/CoherePipeline.h"
#include "speech/pipelines/CtcZhCnManager.h"
#include "speech/pipelines/Qwen3StreamingManager.h"
#include "speech/infrastructure/MLModelConfigurationUtils.h"
#include "speech/pipelines/WhisperMelSpectrogram.h"
#include "tools/coreml/Npy.h"

namespace {

using namespace kelmora;
namespace fs = std::filesystem;

// Thrown for mistakes on the command line. main catches it ahead of std::exception, which it also
// derives from, so that these mistakes print the usage text and exit with 2 while other failures
// exit with 1.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Options of the form --name [value]; the rest are positional arguments.
struct Arguments {
  // A flag is stored with an empty value, so has() must be used to test it. An option given twice
  // keeps its last value.
  std::map<std::string, std::string> options;
  std::vector<std::string> positional;

  // Reads argv from index first onwards; main passes 2 to skip the program name and the command.
  // Names in flags stand alone and names in valued take the next argument, so each command accepts
  // just the options it lists.
  Arguments(int argc, char** argv, int first, const std::vector<std::string>& flags, const std::vector<std::string>& valued) {
    for (int i = first; i < argc; ++i) {
      const std::string a = argv[i];
      // Two dashes mark an option. A single dash, as in "-x", is kept as a positional argument.
      if (a.rfind("--", 0) != 0) {
        positional.push_back(a);
        continue;
      }
      const std::string name = a.substr(2);
      if (std::find(flags.begin(), flags.end(), name) != flags.end()) {
        options[name] = "";
      } else if (std::find(valued.begin(), valued.end(), name) != valued.end()) {
        if (i + 1 >= argc) throw UsageError("option " + a + " needs a value");
        // The next argument is taken as it stands, even when it begins with a dash, so
        // "--max-new-tokens -5" delivers "-5" to the number check instead of being read as another
        // option.
        options[name] = argv[++i];
      } else {
        throw UsageError("unknown option " + a);
      }
    }
  }
  bool has(const std::string& name) const { return options.count(name) > 0; }
  std::optional<std::string> get(const std::string& name) const {
    auto it = options.find(name);
    return it == options.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  std::string required(const std::string& name) const {
    auto v = get(name);
    if (!v) throw UsageError("--" + name + " is required");
    return *v;
  }
  // Serves the commands whose sole positional argument is the recording. They call it before
  // loading models, so a missing or extra argument is reported without that wait. runMel has two
  // positionals and reads them itself.
  std::string recording() const {
    if (positional.size() != 1) throw UsageError("exactly one recording is expected");
    return positional[0];
  }
};

// Returns fallback when the option is absent. Limits on the value are left to the caller, because
// they differ per option.
long long integerOption(const Arguments& args, const std::string& name, long long fallback) {
  auto v = args.get(name);
  if (!v) return fallback;
  long long value = 0;
  const auto [end, error] = std::from_chars(v->data(), v->data() + v->size(), value);
  // Both tests are needed: "12x" parses as 12 without an error but stops before the end, while an
  // empty text or a number too large for long long sets the error code. from_chars also refuses a
  // leading plus sign or space.
  if (error != std::errc() || end != v->data() + v->size()) throw UsageError("--" + name + " needs a whole number");
  return value;
}

// Both bounds are inclusive and apply to typed values; the fallback is returned unchecked.
double numberOption(const Arguments& args, const std::string& name, double fallback, double lowest, double highest) {
  auto v = args.get(name);
  if (!v) return fallback;
  std::size_t used = 0;
  double value = 0;
  try {
    value = std::stod(*v, &used);
  } catch (const std::exception&) {
    // stod throws when there is no number or it is out of range. Setting used to 0 sends that case
    // to the same message as the other bad values.
    used = 0;
  }
  // For "1.5s" used is 3 but the text has 4 characters, so it is refused. The finite test is
  // needed because stod accepts "nan", and a NaN would slip through both range comparisons, which
  // are false for it.
  if (used == 0 || used != v->size() || !std::isfinite(value) || value < lowest || value > highest)
    throw UsageError("--" + name + " needs a number from " + std::to_string(lowest) + " to " + std::to_string(highest));
  return value;
}

// Gives the samples at 16 kHz whatever the rate of the file. runQwen3 relies on that rate when it
// turns milliseconds into sample counts.
std::vector<float> readRecording(const std::string& path) {
  const AudioConverter converter{16000.0};
  return converter.resampleAudioFile(path);
}

// Flushes after each line so that a program reading a pipe sees streaming updates as they are
// made, not when the buffer fills.
void printLine(const nlohmann::json& line) { std::cout << line.dump() << "\n" << std::flush; }

// Shared by runCohere and runMel, so the array written by "mel cohere" uses the same settings as
// the transcription. Designated initializers must stay in the order in which Config declares its
// fields.
CohereMelSpectrogram::Config cohereMelConfig() {
  return {.sampleRate = CohereAsrConfig::sampleRate,
          .winLength = 400,
          .hopLength = CohereAsrConfig::MelSpec::hopLength,
          .nMels = CohereAsrConfig::MelSpec::nMels,
          .fMin = CohereAsrConfig::MelSpec::fMin,
          .fMax = CohereAsrConfig::MelSpec::fMax,
          .preemph = CohereAsrConfig::MelSpec::preemphasis,
          .magPower = 2.0f,
          .logZeroGuard = 0x1p-24f,
          .cmvnEpsilon = 1e-5f};
}

// The option values are checked before the models are loaded; the three required folders are read
// as arguments of the loading call, so a missing one also fails before any loading starts.
int runCohere(const Arguments& args) {
  const std::string variantText = args.get("decoder").value_or("v2");
  if (variantText != "v1" && variantText != "v2") throw UsageError("--decoder is v1 or v2");
  const auto variant = variantText == "v1" ? CoherePipeline::DecoderVariant::v1 : CoherePipeline::DecoderVariant::v2;
  const std::string code = args.get("language").value_or("en");
  const auto language = CohereAsrConfig::languageFromRawValue(code);
  if (!language) throw UsageError("unknown language code " + code);
  const auto maxNewTokens = integerOption(args, "max-new-tokens", 96);
  // The limit is checked on the wide integer, before the value is narrowed to int for transcribe.
  if (maxNewTokens < 0 || maxNewTokens > 1000) throw UsageError("--max-new-tokens needs a number from 0 to 1000");
  const auto penalty = float(numberOption(args, "repetition-penalty", 1.0, 0.01, 100.0));
  const auto ngram = integerOption(args, "no-repeat-ngram", 0);
  if (ngram < 0 || ngram > 108) throw UsageError("--no-repeat-ngram needs a number from 0 to 108");
  const auto recording = args.recording();

  auto models = CoherePipeline::loadModels(args.required("encoder-dir"), args.required("decoder-dir"),
                                           args.required("vocab-dir"), variant, coreml::MLComputeUnits::cpuOnly);
  CoherePipeline pipeline(std::make_shared<CohereMelSpectrogram>(cohereMelConfig()));
  // The recording is read here, after the models have loaded, so an unreadable file is reported at
  // this point.
  const auto result = pipeline.transcribe(readRecording(recording), models, *language, int(maxNewTokens), penalty, int(ngram));
  printLine({{"text", result.text},
             {"tokenIds", result.tokenIds},
             {"encoderSeconds", result.encoderSeconds},
             {"decoderSeconds", result.decoderSeconds},
             {"totalSeconds", result.totalSeconds}});
  return 0;
}

// Transcribes the whole recording in one call, or with --stream feeds it piece by piece to a
// Qwen3StreamingManager to imitate live input.
int runQwen3(const Arguments& args) {
  const std::string variantText = args.get("variant").value_or("f32");
  const auto variant = qwen3AsrVariantFromRawValue(variantText);
  if (!variant) throw UsageError("--variant is f32 or int8");
  const auto maxNewTokens = integerOption(args, "max-new-tokens", Qwen3StreamingManager::maxNewTokens);
  const auto languageText = args.get("language");
  const bool stream = args.has("stream");
  // Options that have an effect only while streaming are refused without --stream, so that they
  // are not silently ignored.
  for (const char* name : {"chunk-seconds", "min-seconds", "max-seconds", "buffer-ms"})
    if (!stream && args.has(name)) throw UsageError(std::string("--") + name + " needs --stream");
  const auto recording = args.recording();
  std::optional<fs::path> folder;
  if (auto d = args.get("models-dir")) folder = fs::path(*d);

  // Held by shared_ptr because the streaming manager is given the same recognizer.
  auto asr = std::make_shared<Qwen3AsrManager>();
  asr->setModels(Qwen3AsrModels::downloadAndLoad(*variant, folder, coreml::MLComputeUnits::cpuOnly));
  const auto samples = readRecording(recording);
  if (!stream) {
    printLine({{"text", asr->transcribe(samples, languageText, maxNewTokens)}});
    return 0;
  }
  Qwen3StreamingConfig config;
  // The defaults of the config serve as fallbacks, so an option left out keeps the value set in
  // Qwen3StreamingConfig.
  config.chunkSeconds = numberOption(args, "chunk-seconds", config.chunkSeconds, 0, 3600);
  config.minAudioSeconds = numberOption(args, "min-seconds", config.minAudioSeconds, 0, 3600);
  config.maxAudioSeconds = numberOption(args, "max-seconds", config.maxAudioSeconds, 0.01, 3600);
  if (languageText) {
    config.language = Qwen3AsrConfig::languageFrom(*languageText);
    // Streaming goes on after an unknown language with a warning, whereas runCohere stops with a
    // usage error. The warning goes to standard error to keep standard output pure JSON lines.
    if (!config.language) std::cerr << "asr-pipeline: unknown language '" << *languageText << "', using automatic detection\n";
  }
  const auto bufferMs = integerOption(args, "buffer-ms", 500);
  if (bufferMs < 10 || bufferMs > 60000) throw UsageError("--buffer-ms needs a number from 10 to 60000");
  // 16 kHz is 16 samples per millisecond, so the default 500 ms gives pieces of 8000 samples. The
  // lower limit of 10 ms keeps the piece at 160 or more; a piece of 0 would stop the loop below
  // from advancing.
  const auto piece = static_cast<std::size_t>(bufferMs * 16);
  Qwen3StreamingManager manager(asr, config);
  auto print = [](const Qwen3StreamingResult& r) {
    printLine({{"transcript", r.transcript}, {"audioDuration", r.audioDuration}, {"isFinal", r.isFinal}});
  };
  // The last piece may be shorter: 20000 samples in pieces of 8000 are sent as 8000, 8000 and
  // 4000. An empty recording skips the loop.
  for (std::size_t at = 0; at < samples.size(); at += piece) {
    const std::vector<float> chunk(samples.begin() + static_cast<std::ptrdiff_t>(at),
                                   samples.begin() + static_cast<std::ptrdiff_t>(std::min(samples.size(), at + piece)));
    // addAudio may return nothing for a piece, so there can be fewer lines than pieces.
    if (auto update = manager.addAudio(chunk)) print(*update);
  }
  // Runs once after all the audio has been added and prints its result in any case, so even an
  // empty recording yields a line.
  print(manager.finish());
  return 0;
}

// Passes the file path to the manager, which takes the recording itself instead of samples from
// readRecording. The first argument of load is true unless --fp32 is given.
int runZhCtc(const Arguments& args) {
  const auto recording = args.recording();
  std::optional<fs::path> folder;
  if (auto d = args.get("models-dir")) folder = fs::path(*d);
  auto asr = CtcZhCnManager::load(!args.has("fp32"), MLModelConfigurationUtils::defaultConfiguration(coreml::MLComputeUnits::cpuOnly),
                                  {}, folder);
  printLine({{"text", asr.transcribe(fs::path(recording))}});
  return 0;
}

// Writes the spectrogram as rows of mel bands and columns of frames, without loading a model.
int runMel(const Arguments& args) {
  if (args.positional.size() != 2) throw UsageError("mel needs whisper|cohere and a recording");
  const std::string kind = args.positional[0];
  const auto out = args.required("out");
  const auto samples = readRecording(args.positional[1]);
  std::vector<std::vector<float>> mel;
  if (kind == "whisper") {
    mel = WhisperMelSpectrogram().compute(samples);
  } else if (kind == "cohere") {
    mel = CohereMelSpectrogram(cohereMelConfig()).compute(samples).mel;
  } else {
    throw UsageError("mel needs whisper or cohere");
  }
  coreml::tools::NpyArray array;
  array.descr = "<f4";
  // An empty result has no first row to measure, so the frame count falls back to 0.
  const std::size_t frames = mel.empty() ? 0 : mel[0].size();
  array.shape = {std::int64_t(mel.size()), std::int64_t(frames)};
  array.data.resize(mel.size() * frames * 4);
  // Joins the separate rows into one row-major block of 4-byte floats. With 300 frames, row 2
  // begins at byte 2400. Each row must be at least as long as the first, since frames values are
  // copied from every one.
  for (std::size_t m = 0; m < mel.size(); ++m) std::memcpy(array.data.data() + m * frames * 4, mel[m].data(), frames * 4);
  coreml::tools::writeNpy(out, array);
  return 0;
}

// Returns the exit code instead of exiting, so main can hand it straight back.
int usage(const std::string& problem) {
  std::cerr << "asr-pipeline: " << problem << "\n"
            << "usage: asr-pipeline cohere|qwen3|zh-ctc [options] WAV\n"
            << "       asr-pipeline mel whisper|cohere WAV --out F.npy\n";
  return 2;
}

}  // namespace

// The options are parsed inside the try block, since the Arguments constructor itself throws
// UsageError for unknown options and missing values.
int main(int argc, char** argv) {
  if (argc < 2) return usage("no command given");
  const std::string command = argv[1];
  try {
    if (command == "cohere")
      return runCohere(Arguments(argc, argv, 2, {}, {"encoder-dir", "decoder-dir", "vocab-dir", "decoder", "language",
                                                     "max-new-tokens", "repetition-penalty", "no-repeat-ngram"}));
    if (command == "qwen3")
      return runQwen3(Arguments(argc, argv, 2, {"stream"}, {"variant", "models-dir", "language", "max-new-tokens",
                                                            "chunk-seconds", "min-seconds", "max-seconds", "buffer-ms"}));
    if (command == "zh-ctc") return runZhCtc(Arguments(argc, argv, 2, {"fp32"}, {"models-dir"}));
    if (command == "mel") return runMel(Arguments(argc, argv, 2, {}, {"out"}));
    return usage("unknown command " + command);
  } catch (const UsageError& e) {
    return usage(e.what());
  } catch (const std::exception& e) {
    std::cerr << "asr-pipeline: " << e.what() << "\n";
    return 1;
  }
}
