// pocket-say: Pocket speech synthesis from the command line. Prints JSON lines on standard
// output; logs go to standard error. A failure prints its description on standard error and
// exits with status 1 (2 for a usage error).
//
//   pocket-say TEXT [--voice NAME | --voice-file F.bin] [--temperature T] [--seed N] [--de-ess]
//              [--mode batch|stream|session] [--out F.wav] [--samples-out F.npy] [--models-dir DIR]
//   pocket-say TEXT --tokenize [--models-dir DIR]     {"ids"} of the text as given
//   pocket-say TEXT --plan [--models-dir DIR]         one line per chunk:
//       {"chunk","text","normalized","framesAfterEos","ids","maxFrames"}
//   pocket-say --clone AUDIO --save-voice F.bin [--models-dir DIR]    {"frames"} of the voice
//
// Stream and session modes print each frame as it arrives,
// {"utterance","chunk","chunkCount","frame","samples","ms"} (ms since the start); session mode
// reads one text per line of standard input and finishes at its end (TEXT is not given). Every
// synthesis ends with {"frames","eosStep","samples"} (eosStep only from batch mode). With
// --seed the samples repeat exactly.
//
// --tokenize and --plan read only the tokenizer ("constants_bin/tokenizer.model" of the
// repository folder) and never touch the network. The repository folder is
// DIR/Models/pocket-tts, or the synthesis cache's when --models-dir is not given; synthesis
// fetches what is missing from the model hub.

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "speech/infrastructure/AssetDownloader.h"
#include "speech/infrastructure/AudioWAV.h"
#include "speech/pocket/AudioFrameStream.h"
#include "speech/pocket/PocketTtsConstants.h"
#include "speech/pocket/PocketTtsManager.h"
#include "speech/pocket/PocketTtsResourceDownloader.h"
#include "speech/pocket/PocketTtsSynthesizer.h"
#include "speech/pocket/SentencePieceTokenizer.h"
#include "tools/coreml/Npy.h"

namespace {

using namespace kelmora;
namespace fs = std::filesystem;

// Turns one command line into a single action: voice cloning, token listing, chunk planning or
// speech synthesis. Arguments sorts the raw words into options and positional text, main picks the
// command from them, and the command reads further options through the same object. Bad input is
// reported by throwing UsageError, which main maps to the usage text and status 2, while other
// standard exceptions end in status 1. Results leave through printLine, one JSON object per line.
// The synthesis modes differ in how they obtain samples but share finishSynthesis for the files
// and the summary.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

const char* const usage =
    "usage: pocket-say TEXT [--voice NAME | --voice-file F.bin] [--temperature T] [--seed N] [--de-ess]\n"
    "                  [--mode batch|stream|session] [--out F.wav] [--samples-out F.npy] [--models-dir DIR]\n"
    "       pocket-say TEXT --tokenize|--plan [--models-dir DIR]\n"
    "       pocket-say --clone AUDIO --save-voice F.bin [--models-dir DIR]\n";

// Parsed command line. Flags are stored in the same map as valued options, with an empty string as
// value, so has() is the test for a flag. A repeated option keeps its last value.
struct Arguments {
  std::map<std::string, std::string> options;
  std::vector<std::string> positional;

  Arguments(int argc, char** argv) {
    // An option must be listed here, as a flag or as valued, to be accepted at all; the parser
    // rejects other words that start with two dashes.
    static const std::vector<std::string> flags = {"--tokenize", "--plan", "--de-ess"};
    static const std::vector<std::string> valued = {"--models-dir", "--voice", "--voice-file", "--temperature", "--seed",
                                                    "--mode", "--out", "--samples-out", "--clone", "--save-voice"};
    for (int i = 1; i < argc; ++i) {
      const std::string a = argv[i];
      if (std::find(flags.begin(), flags.end(), a) != flags.end()) {
        options[a] = "";
      } else if (std::find(valued.begin(), valued.end(), a) != valued.end()) {
        // The next word is taken as the value whatever it looks like: "--voice --seed" stores
        // "--seed" as the voice. Only the end of the command line counts as a missing value.
        if (i + 1 >= argc) throw UsageError(a + " needs a value");
        options[a] = argv[++i];
      } else if (a.size() > 1 && a.rfind("--", 0) == 0) {
        // A text that begins with two dashes lands here too. A single dash does not, so "-5
        // degrees" as one argument is a positional text.
        throw UsageError("unknown option " + a);
      } else {
        positional.push_back(a);
      }
    }
  }
  bool has(const std::string& name) const { return options.count(name) > 0; }
  std::optional<std::string> value(const std::string& name) const {
    const auto it = options.find(name);
    return it == options.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
};

std::string readFileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

fs::path repositoryDirectory(const Arguments& args) {
  const auto dir = args.value("--models-dir");
  return PocketTtsResourceDownloader::repositoryDirectory(dir ? std::optional<fs::path>(*dir) : std::nullopt);
}

// Checks for the file first so that a missing tokenizer gets its own message, and rethrows parse
// errors with the path in front, since main prints only what().
SentencePieceTokenizer loadTokenizer(const fs::path& repo) {
  const fs::path file = repo / "constants_bin" / "tokenizer.model";
  if (!fs::exists(file)) throw std::runtime_error("no tokenizer at " + file.string());
  try {
    return SentencePieceTokenizer(readFileBytes(file));
  } catch (const SentencePieceProto::ParseError& e) {
    throw std::runtime_error(file.string() + ": " + e.what());
  }
}

void printLine(const nlohmann::json& line) {
  // Indent -1 keeps the object on one line. The replace handler substitutes invalid UTF-8, where
  // the default handler would throw in the middle of the output. The flush lets a program reading
  // through a pipe see each frame when it is printed.
  std::cout << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n" << std::flush;
}

int tokenizeCommand(const std::string& text, const Arguments& args) {
  const auto tokenizer = loadTokenizer(repositoryDirectory(args));
  printLine({{"ids", tokenizer.encode(text)}});
  return 0;
}

int planCommand(const std::string& text, const Arguments& args) {
  const auto tokenizer = loadTokenizer(repositoryDirectory(args));
  // Chunks are cut from the text as given and normalized one by one afterwards, so "text" and
  // "normalized" can differ within a line. If no chunk results, nothing is printed and the status
  // is still 0.
  const auto chunks = PocketTtsSynthesizer::chunkText(text, tokenizer, PocketTtsConstants::maxTokensPerChunk);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const auto normalized = PocketTtsSynthesizer::normalizeText(chunks[i]);
    printLine({{"chunk", i},
               {"text", chunks[i]},
               {"normalized", normalized.text},
               {"framesAfterEos", normalized.framesAfterEos},
               {"ids", normalized.text.empty() ? std::vector<int>{} : tokenizer.encode(normalized.text)},
               {"maxFrames", PocketTtsSynthesizer::estimateMaxFrames(chunks[i])}});
  }
  return 0;
}

std::optional<fs::path> modelsDir(const Arguments& args) {
  const auto dir = args.value("--models-dir");
  return dir ? std::optional<fs::path>(*dir) : std::nullopt;
}

float temperatureOf(const Arguments& args) {
  const auto t = args.value("--temperature");
  if (!t) return PocketTtsConstants::temperature;
  try {
    std::size_t used = 0;
    const float value = std::stof(*t, &used);
    // stof stops at the first character it cannot use: for "0.7x" it returns 0.7 with used = 3,
    // while the size is 4, so the value is refused.
    if (used != t->size()) throw std::invalid_argument(*t);
    return value;
  } catch (const std::logic_error&) {
    throw UsageError("--temperature needs a number");
  }
}

std::optional<std::uint64_t> seedOf(const Arguments& args) {
  const auto s = args.value("--seed");
  if (!s) return std::nullopt;
  // stoull alone would skip leading spaces and accept a sign, turning "-1" into the largest 64-bit
  // value. With digits only, the one failure left for the catch below is a number that does not
  // fit.
  if (s->empty() || s->find_first_not_of("0123456789") != std::string::npos) throw UsageError("--seed needs a whole number");
  try {
    return std::stoull(*s);
  } catch (const std::logic_error&) {
    throw UsageError("--seed is too large");
  }
}

void writeSamples(const fs::path& file, const std::vector<float>& samples) {
  // A one-dimensional array of little-endian 32-bit floats. The data are the raw bytes of the
  // samples, four each, so 3 samples give shape {3} and 12 bytes.
  coreml::tools::NpyArray array{.descr = "<f4", .shape = {static_cast<std::int64_t>(samples.size())}, .data = {}};
  array.data.resize(samples.size() * 4);
  std::memcpy(array.data.data(), samples.data(), array.data.size());
  coreml::tools::writeNpy(file, array);
}

// What every synthesis mode ends with: the summary line and the requested files.
void finishSynthesis(const Arguments& args, const std::vector<float>& samples, std::int64_t frames,
                     std::optional<std::int64_t> eosStep, const std::vector<std::uint8_t>* wav) {
  if (const auto out = args.value("--out")) {
    // Batch mode passes the WAV bytes that synthesis already produced, and these are written
    // unchanged. The other modes pass null, and the WAV is encoded here from the collected
    // samples.
    const auto bytes = wav ? *wav : AudioWAV::data(samples, PocketTtsConstants::audioSampleRate);
    AssetDownloader::defaultDataWriter()(std::string(bytes.begin(), bytes.end()), *out);
  }
  if (const auto npy = args.value("--samples-out")) writeSamples(*npy, samples);
  // Printed after the files, so an exception while writing one leaves the output without a summary
  // line.
  printLine({{"frames", frames}, {"eosStep", eosStep ? nlohmann::json(*eosStep) : nlohmann::json(nullptr)}, {"samples", samples.size()}});
}

// Prints frames as they arrive and collects their samples.
std::int64_t printFrames(AudioFrameStream& stream, std::vector<float>& samples) {
  // The clock starts when this function is entered, with the stream already created, so the time
  // spent loading models beforehand is not part of "ms".
  const auto start = std::chrono::steady_clock::now();
  std::int64_t frames = 0;
  while (auto frame = stream.next()) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    printLine({{"utterance", frame->utteranceIndex ? nlohmann::json(*frame->utteranceIndex) : nlohmann::json(nullptr)},
               {"chunk", frame->chunkIndex},
               {"chunkCount", frame->chunkCount},
               {"frame", frame->frameIndex},
               {"samples", frame->samples.size()},
               {"ms", ms}});
    samples.insert(samples.end(), frame->samples.begin(), frame->samples.end());
    ++frames;
  }
  return frames;
}

int cloneCommand(const Arguments& args) {
  const auto file = args.value("--save-voice");
  if (!file) throw UsageError("--clone needs --save-voice F.bin");
  PocketTtsManager manager(PocketTtsConstants::defaultVoice, modelsDir(args));
  // Relies on main calling this command only when --clone is present; the dereference has no check
  // of its own.
  const auto voice = manager.cloneVoiceToFile(*args.value("--clone"), *file);
  printLine({{"frames", voice.promptLength}});
  return 0;
}

int synthesizeCommand(const std::optional<std::string>& text, const Arguments& args) {
  const std::string mode = args.value("--mode").value_or("batch");
  // All option checks, including temperature and seed, come before the manager is built, so a
  // usage error is reported before any model work.
  if (mode != "batch" && mode != "stream" && mode != "session") throw UsageError("--mode must be batch, stream or session");
  if (mode == "session" && text) throw UsageError("session mode reads its texts from standard input");
  if (mode != "session" && !text) throw UsageError("expected one TEXT");
  if (args.has("--voice") && args.has("--voice-file")) throw UsageError("--voice and --voice-file exclude each other");
  if (args.has("--de-ess") && mode != "batch") throw UsageError("--de-ess applies to batch mode");
  const float temperature = temperatureOf(args);
  const auto seed = seedOf(args);

  PocketTtsManager manager(PocketTtsConstants::defaultVoice, modelsDir(args));
  std::optional<PocketTtsVoiceData> voiceFile;
  // Loaded before initialize(), so an exception from a bad voice file ends the run before that
  // step.
  if (const auto file = args.value("--voice-file")) voiceFile = manager.loadClonedVoice(*file);
  manager.initialize();
  const std::string voice = args.value("--voice").value_or(PocketTtsConstants::defaultVoice);
  using S = PocketTtsSynthesizer;

  if (mode == "batch") {
    const auto result = manager.withModelStore([&](const S::Context& c) {
      return voiceFile ? S::synthesize(c, *text, *voiceFile, temperature, seed, args.has("--de-ess"))
                       : S::synthesize(c, *text, voice, temperature, seed, args.has("--de-ess"));
    });
    finishSynthesis(args, result.samples, result.frameCount, result.eosStep, &result.audio);
    return 0;
  }
  std::vector<float> samples;
  std::int64_t frames = 0;
  if (mode == "stream") {
    auto stream = manager.withModelStore([&](const S::Context& c) {
      return voiceFile ? S::synthesizeStreaming(c, *text, *voiceFile, temperature, seed)
                       : S::synthesizeStreaming(c, *text, voice, temperature, seed);
    });
    frames = printFrames(*stream, samples);
  } else {
    // A session is created with one voice for all its texts, so a voice name is resolved to its
    // data here, up front.
    const auto voiceData = voiceFile ? *voiceFile
                                     : manager.withModelStore([&](const S::Context& c) { return c.modelStore->voiceData(voice); });
    auto session = manager.withModelStore([&](const S::Context& c) { return S::makeSession(c, voiceData, temperature, seed); });
    // getline blocks until a line arrives, so reading happens on its own thread while this one
    // prints frames. Empty lines are enqueued as well. At the end of input, finish() tells the
    // session that no more texts follow.
    std::thread reader([&session] {
      for (std::string line; std::getline(std::cin, line);) session->enqueue(line);
      session->finish();
    });
    try {
      frames = printFrames(session->frames(), samples);
    } catch (...) {
      session->cancel();
      reader.detach();  // standard input may never end; the process exits
      throw;
    }
    // The reader uses session by reference, and destroying a thread that is still joinable would
    // terminate the process, so it is joined before both go out of scope.
    reader.join();
  }
  // In session mode samples holds the frames of all utterances in order of arrival, so --out and
  // --samples-out each get one continuous recording.
  finishSynthesis(args, samples, frames, std::nullopt, nullptr);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Arguments args(argc, argv);
    if (args.positional.size() > 1) throw UsageError("expected one TEXT");
    const std::optional<std::string> text =
        args.positional.empty() ? std::nullopt : std::optional<std::string>(args.positional.front());
    // The order decides when several commands are given: --clone wins over the others, and
    // --tokenize wins over --plan.
    if (args.has("--clone")) return cloneCommand(args);
    if (args.has("--tokenize") || args.has("--plan")) {
      if (!text) throw UsageError("expected one TEXT");
      return args.has("--tokenize") ? tokenizeCommand(*text, args) : planCommand(*text, args);
    }
    return synthesizeCommand(text, args);
  } catch (const UsageError& e) {
    std::cerr << "pocket-say: " << e.what() << "\n" << usage;
    return 2;
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
}
