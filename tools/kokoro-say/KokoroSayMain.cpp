// kokoro-say: speaks text into a WAV file with the Kokoro models, fetching what is missing.
//
//   kokoro-say TEXT --out OUT.wav [--voice ID] [--speaker N] [--speed F] [--variant 5s|15s]
//              [--de-ess] [--custom-lexicon FILE] [--models-dir DIR] [--chunks-out DIR]
//
// Prints one JSON line per chunk {"index","text","wordCount","tokenCount","variant","samples"}
// and a last line {"out","samples","sampleRate":24000,"diagnostics":{...}}. --chunks-out writes
// each chunk's float32 samples as DIR/chunk-N.npy. TEXT "-" reads standard input. A failure
// prints its description on standard error and exits with status 1 (2 for a usage error); the
// text itself goes to the system log only.

#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "speech/kokoro/KokoroTtsManager.h"
#include "tools/coreml/Npy.h"

namespace {

using namespace kelmora;
namespace fs = std::filesystem;

// Marks mistakes in the command line, so that main can tell them from failures of the synthesis
// and answer with the usage text and status 2.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

const char* const usage =
    "usage: kokoro-say TEXT --out OUT.wav [--voice ID] [--speaker N] [--speed F] [--variant 5s|15s]\n"
    "                  [--de-ess] [--custom-lexicon FILE] [--models-dir DIR] [--chunks-out DIR]\n";

// Accepts the text only when the conversion consumed all of it: stoll reads "12x" as 12 with
// `used` at 2, which differs from the length 3. Empty, non-numeric and overflowing text makes
// stoll throw, and the handler turns that into the same usage error.
std::int64_t parseInteger(const std::string& text, const char* flag) {
  std::size_t used = 0;
  std::int64_t value = 0;
  try {
    value = std::stoll(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used == 0 || used != text.size()) throw UsageError(std::string(flag) + " needs an integer");
  return value;
}

float parseFloat(const std::string& text, const char* flag) {
  std::size_t used = 0;
  float value = 0;
  try {
    value = std::stof(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  // stof also accepts "nan" and "inf", hence the test for a finite value.
  if (used == 0 || used != text.size() || !std::isfinite(value)) throw UsageError(std::string(flag) + " needs a number");
  return value;
}

int run(int argc, char** argv) {
  std::optional<std::string> text, out, voice, customLexicon, modelsDir, chunksOut;
  std::int64_t speaker = 0;
  float speed = 1.0f;
  std::optional<ModelNames::TTS::Variant> variant;
  bool deEss = false;
  for (int i = 1; i < argc; ++i) {
    // An argument that starts with "--" and is no known option is refused, so a text of that form
    // has to come through standard input. A lone "-" lacks the second dash and is taken as TEXT.
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw UsageError(a + " needs a value");
      return argv[++i];
    };
    if (a == "--out") out = value();
    else if (a == "--voice") voice = value();
    else if (a == "--speaker") speaker = parseInteger(value(), "--speaker");
    else if (a == "--speed") speed = parseFloat(value(), "--speed");
    else if (a == "--variant") {
      // Without the flag `variant` stays empty, and the manager receives no preference.
      const std::string v = value();
      if (v == "5s") variant = ModelNames::TTS::Variant::fiveSecond;
      else if (v == "15s") variant = ModelNames::TTS::Variant::fifteenSecond;
      else throw UsageError("--variant must be 5s or 15s");
    } else if (a == "--de-ess") deEss = true;
    else if (a == "--custom-lexicon") customLexicon = value();
    else if (a == "--models-dir") modelsDir = value();
    else if (a == "--chunks-out") chunksOut = value();
    else if (a.size() > 1 && a.rfind("--", 0) == 0) throw UsageError("unknown option " + a);
    else if (text) throw UsageError("only one TEXT");
    else text = a;
  }
  if (!text) throw UsageError("TEXT is missing");
  if (!out) throw UsageError("--out is missing");
  // Standard input is read only after the whole command line has been accepted, so a usage error
  // never waits for input. The stream iterators keep spaces and line breaks, which formatted
  // reading would drop.
  if (*text == "-") text = std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());

  KokoroTtsManager::Options options;
  if (modelsDir) options.directory = fs::path(*modelsDir);
  if (customLexicon) options.customLexicon = TtsCustomLexicon::load(*customLexicon);
  KokoroTtsManager manager(options);
  manager.initialize();
  // The WAV file is written here, before the first JSON line, so a synthesis that throws leaves
  // standard output empty.
  const auto result = manager.synthesizeToFile(
      {.text = *text, .voice = voice, .voiceSpeed = speed, .speakerId = speaker, .variantPreference = variant, .deEss = deEss},
      *out);

  // Set after the loop from the size of the WAV data: 48,044 bytes give (48,044 - 44) / 2 = 24,000
  // samples, one second. The size is unsigned, so it is compared with 44 before the subtraction,
  // which would otherwise wrap round; anything shorter counts as 0 samples.
  std::int64_t total = 0;
  for (const auto& chunk : result.chunks) {
    // Indent -1 keeps each object on one line. The `replace` handler puts the Unicode replacement
    // character where the text is not valid UTF-8; the default handler would throw and end the run
    // in the middle of the output.
    std::cout << nlohmann::ordered_json{{"index", chunk.index},
                                {"text", chunk.text},
                                {"wordCount", chunk.wordCount},
                                {"tokenCount", chunk.tokenCount},
                                {"variant", variantLabel(chunk.variant)},
                                {"samples", chunk.samples.size()}}
                     .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)
              << "\n";
    if (chunksOut) {
      // Does nothing when the directory exists, so repeating it for each chunk does no harm.
      fs::create_directories(*chunksOut);
      // A one-dimensional array whose bytes are filled in next, 4 per sample. An empty chunk still
      // gets a file of shape [0]; the copy is skipped then because the data pointers of empty
      // vectors may be null.
      coreml::tools::NpyArray array{"<f4", {static_cast<std::int64_t>(chunk.samples.size())}, {}};
      array.data.resize(chunk.samples.size() * sizeof(float));
      if (!chunk.samples.empty()) std::memcpy(array.data.data(), chunk.samples.data(), array.data.size());
      coreml::tools::writeNpy(fs::path(*chunksOut) / ("chunk-" + std::to_string(chunk.index) + ".npy"), array);
    }
  }
  // The WAV data after its 44-byte header, 2 bytes a sample.
  total = result.audio.size() >= 44 ? static_cast<std::int64_t>(result.audio.size() - 44) / 2 : 0;
  // Stays an empty object when the result carries no diagnostics, so the last line has the same
  // keys either way.
  nlohmann::ordered_json diagnostics = nlohmann::ordered_json::object();
  if (result.diagnostics) {
    nlohmann::ordered_json footprints = nlohmann::ordered_json::object();
    // JSON keys are strings, so each variant is entered under its label.
    for (const auto& [v, bytes] : result.diagnostics->variantFootprints) footprints[variantLabel(v)] = bytes;
    diagnostics = {{"variantFootprints", footprints},
                   {"lexiconEntryCount", result.diagnostics->lexiconEntryCount},
                   {"lexiconEstimatedBytes", result.diagnostics->lexiconEstimatedBytes},
                   {"audioSampleBytes", result.diagnostics->audioSampleBytes},
                   {"outputWavBytes", result.diagnostics->outputWavBytes}};
  }
  std::cout << nlohmann::ordered_json{{"out", *out}, {"samples", total}, {"sampleRate", 24000}, {"diagnostics", diagnostics}}.dump(
                   -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)
            << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "kokoro-say: %s\n%s", e.what(), usage);
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kokoro-say: %s\n", e.what());
    return 1;
  }
}
