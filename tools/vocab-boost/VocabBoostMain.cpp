// vocab-boost: custom vocabulary boosting from the command line. Prints JSON lines on standard
// output (logs go to standard error); a failure prints "vocab-boost: <description>" on standard
// error and exits with status 1 (2 for a usage error).
//
//   vocab-boost spot --vocabulary FILE [--variant V] [--ctc-folder DIR] [--min-score F]
//                    [--logprobs OUT.npy] WAV
//   vocab-boost rescore --vocabulary FILE --asr-folder DIR [--variant V] [--ctc-folder DIR]
//                       [--word-centric [--bk-tree]] WAV
//   vocab-boost tokenize --ctc-folder DIR TEXT
//   vocab-boost decode LOGPROBS.npy --vocab FILE --blank ID
//                      [--beam N --candidates K [--arpa FILE --lm-weight W --word-bonus B]]
//
// A vocabulary file ending ".json" is read as a JSON vocabulary (its token ids as given); any
// other as a plain-text list whose terms get CTC token ids from the model set's tokenizer.
// Without --ctc-folder the CTC models come from the model cache, fetched from the hub when
// missing.

#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "speech/infrastructure/AudioConverter.h"
#include "speech/recognition/AsrManager.h"
#include "speech/vocabulary/BKTree.h"
#include "speech/vocabulary/CtcDecoding.h"
#include "speech/vocabulary/CtcKeywordSpotter.h"
#include "speech/vocabulary/CtcTokenizer.h"
#include "speech/vocabulary/CustomVocabulary.h"
#include "speech/vocabulary/VocabularyRescorer.h"
#include "tools/coreml/Npy.h"

namespace {

namespace fs = std::filesystem;
using namespace kelmora;

// Finds and corrects custom vocabulary terms in speech, through four commands that each parse
// their own Arguments. spot and rescore share a path: load the vocabulary with the CTC models,
// resample the recording, and run the keyword spotter. rescore also transcribes the recording and
// gives the rescorer the transcript, its token timings and the spotter's log-probabilities.
// tokenize and decode need no CTC model: one uses just a tokenizer, the other a saved matrix such
// as spot writes with --logprobs. main maps UsageError to status 2 and other exceptions to 1.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

const char* const usage =
    "usage: vocab-boost spot --vocabulary FILE [--variant V] [--ctc-folder DIR] [--min-score F] [--logprobs OUT.npy] WAV\n"
    "       vocab-boost rescore --vocabulary FILE --asr-folder DIR [--variant V] [--ctc-folder DIR] [--word-centric "
    "[--bk-tree]] WAV\n"
    "       vocab-boost tokenize --ctc-folder DIR TEXT\n"
    "       vocab-boost decode LOGPROBS.npy --vocab FILE --blank ID [--beam N --candidates K [--arpa FILE --lm-weight W "
    "--word-bonus B]]\n";

// Options ("--name value" or flags) and positional arguments after the command.
struct Arguments {
  // Flags are stored with an empty value, so has() is the test for them. A repeated option keeps
  // its last value.
  std::map<std::string, std::string> options;
  std::vector<std::string> positional;

  Arguments(int argc, char** argv, const std::vector<std::string>& flags, const std::vector<std::string>& valued) {
    for (int i = 2; i < argc; ++i) {
      const std::string a = argv[i];
      if (a.rfind("--", 0) == 0) {
        if (std::find(flags.begin(), flags.end(), a) != flags.end()) {
          options[a] = "";
        } else if (std::find(valued.begin(), valued.end(), a) != valued.end() && i + 1 < argc) {
          options[a] = argv[++i];
        } else {
          // Covers both an unknown name and a valued option that ends the command line with
          // nothing after it.
          throw UsageError("unknown or incomplete option " + a);
        }
      } else {
        // The number of positional arguments isn't checked here; each command does that by calling
        // single().
        positional.push_back(a);
      }
    }
  }
  bool has(const std::string& name) const { return options.count(name) > 0; }
  std::optional<std::string> get(const std::string& name) const {
    auto it = options.find(name);
    return it == options.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  // For options a command can't do without: a missing one becomes a usage error, where get() would
  // return an empty optional.
  std::string require(const std::string& name) const {
    auto v = get(name);
    if (!v) throw UsageError("missing " + name);
    return *v;
  }
  // Refuses none as well as several, so a text of more than one word has to be quoted in the shell
  // to arrive as one argument.
  std::string single() const {
    if (positional.size() != 1) throw UsageError("expected one argument");
    return positional.front();
  }
};

double number(const std::string& text, const std::string& what) {
  std::size_t used = 0;
  double v = 0;
  try {
    v = std::stod(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  // stod stops at the first character that doesn't fit, so "1.5x" gives used = 3 against a size of
  // 4 and is refused. Empty, non-numeric and out-of-range text throws, which sets used to 0 and
  // ends in the same usage error.
  if (used == 0 || used != text.size()) throw UsageError(what + " is not a number: " + text);
  return v;
}

std::int64_t integer(const std::string& text, const std::string& what) {
  std::size_t used = 0;
  long long v = 0;
  try {
    v = std::stoll(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  // The whole text must be consumed: "12.5" stops at the point with used = 2 of 4 and is refused
  // rather than cut to 12.
  if (used == 0 || used != text.size()) throw UsageError(what + " is not a whole number: " + text);
  return v;
}

// Terms and transcripts may hold invalid UTF-8, on which dump would throw by default; the replace
// handler writes U+FFFD instead. The flush makes each line visible to a reader on a pipe at once.
void printLine(const nlohmann::ordered_json& line) {
  std::fputs((line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Falls back to "ctc110m" when --variant is absent. rescore calls this a second time to find the
// cache folder, and gets the same variant because both calls read the same arguments.
CtcModelVariant variantOf(const Arguments& args) {
  const auto raw = args.get("--variant").value_or("ctc110m");
  auto v = CtcModelVariantInfo::fromRawValue(raw);
  if (!v) throw UsageError("unknown variant " + raw);
  return *v;
}

struct Loaded {
  CustomVocabularyContext vocabulary;
  CtcModels models;
};

// The vocabulary and the CTC models, by the file's kind and the folder option.
Loaded loadVocabularyAndModels(const Arguments& args) {
  const fs::path file = args.require("--vocabulary");
  const auto variant = variantOf(args);
  const auto folder = args.get("--ctc-folder");
  // The comparison is case-sensitive, so a file ending ".JSON" is read as a plain-text list.
  const bool json = file.extension() == ".json";
  if (json) {
    auto vocabulary = CustomVocabularyContext::load(file);
    // A given folder is loaded directly; without one the models come through downloadAndLoad. The
    // tokenizer isn't needed on this path, because a JSON vocabulary brings its own token ids.
    auto models = folder ? CtcModels::loadDirect(*folder, variant) : CtcModels::downloadAndLoad(std::nullopt, variant);
    return {std::move(vocabulary), std::move(models)};
  }
  if (folder) {
    auto models = CtcModels::loadDirect(*folder, variant);
    const auto plain = CustomVocabularyContext::loadFromSimpleFormat(file);
    // The tokenizer comes from the same folder as the models, so that the terms' token ids belong
    // to the model set that will score them.
    return {CustomVocabularyContext::withCtcTokens(plain, *CtcTokenizer::load(*folder)), std::move(models)};
  }
  // Without a folder a single call returns both the tokenized vocabulary and the models, which
  // keeps the two on the same variant.
  auto loaded = CustomVocabularyContext::loadWithCtcTokens(file.string(), variant);
  return {std::move(loaded.vocab), std::move(loaded.models)};
}

// spot and rescore both build their spotter here, so they pass the same second argument: the
// number of entries in the models' vocabulary.
CtcKeywordSpotter makeSpotter(const CtcModels& models) {
  return CtcKeywordSpotter(models, static_cast<std::int64_t>(models.vocabulary->size()));
}

// Writes a [frames, vocabulary] array of 4-byte floats, row after row. Ten rows of 1,025 values
// make 10 * 1025 * 4 = 41,000 bytes. The bytes are copied in host order, so the "<f4" label relies
// on a little-endian machine. An empty matrix gives the shape [0, 0] and no data.
void writeLogProbs(const fs::path& path, const LogProbMatrix& logProbs) {
  coreml::tools::NpyArray array;
  array.descr = "<f4";
  const std::int64_t V = logProbs.empty() ? 0 : static_cast<std::int64_t>(logProbs.front().size());
  array.shape = {static_cast<std::int64_t>(logProbs.size()), V};
  array.data.resize(logProbs.size() * static_cast<std::size_t>(V) * 4);
  std::size_t at = 0;
  for (const auto& row : logProbs) {
    // The buffer was sized from the first row, so this test must come before the copy: a longer
    // row would write past the end, and a shorter one would shift all rows after it.
    if (static_cast<std::int64_t>(row.size()) != V) throw std::runtime_error("log-probability rows differ in length");
    std::memcpy(array.data.data() + at, row.data(), row.size() * 4);
    at += row.size() * 4;
  }
  coreml::tools::writeNpy(path, array);
}

int spot(int argc, char** argv) {
  const Arguments args(argc, argv, {}, {"--vocabulary", "--variant", "--ctc-folder", "--min-score", "--logprobs"});
  // Taken before the models are loaded, so a missing or extra argument is reported without waiting
  // for them.
  const std::string wav = args.single();
  const auto loaded = loadVocabularyAndModels(args);
  // Stays empty without --min-score, which leaves the choice of a limit to the spotter.
  std::optional<float> minScore;
  if (auto m = args.get("--min-score")) minScore = static_cast<float>(number(*m, "--min-score"));
  const auto samples = AudioConverter().resampleAudioFile(wav);
  const auto spotter = makeSpotter(loaded.models);
  const auto result = spotter.spotKeywordsWithLogProbs(samples, loaded.vocabulary, minScore);
  // Done before the first detection is printed, so a failed write leaves no partial result on
  // standard output.
  if (auto out = args.get("--logprobs")) writeLogProbs(*out, result.logProbs);
  for (const auto& d : result.detections)
    printLine({{"term", d.term.text},
               {"score", d.score},
               {"startFrame", d.startFrame},
               {"endFrame", d.endFrame},
               {"startTime", d.startTime},
               {"endTime", d.endTime}});
  // A closing summary line, printed even when nothing was detected. Readers can tell it from a
  // detection by its "frames" key.
  printLine({{"frames", result.totalFrames}, {"frameDuration", result.frameDuration}});
  return 0;
}

int rescore(int argc, char** argv) {
  const Arguments args(argc, argv, {"--word-centric", "--bk-tree"},
                       {"--vocabulary", "--asr-folder", "--variant", "--ctc-folder"});
  const std::string wav = args.single();
  // Checked before the models are loaded, since the tree is only put to use inside the
  // --word-centric branch below.
  if (args.has("--bk-tree") && !args.has("--word-centric")) throw UsageError("--bk-tree needs --word-centric");
  const fs::path asrFolder = args.require("--asr-folder");
  const auto loaded = loadVocabularyAndModels(args);
  const auto samples = AudioConverter().resampleAudioFile(wav);

  AsrManager asr(ASRConfig::defaultConfig(), AsrModels::load(asrFolder, std::nullopt, AsrModelVersion::v3));
  // Needs the layer count of the loaded recognizer, so the manager has to exist first.
  TdtDecoderState state(asr.decoderLayerCount());
  const auto recognized = asr.transcribe(samples, state, std::nullopt);
  // A result without timings becomes an empty list, and the rescorer is still called.
  const auto timings = recognized.tokenTimings().value_or(std::vector<TokenTiming>{});

  const auto spotter = makeSpotter(loaded.models);
  // Runs on the same samples as the recognizer, so the log-probability frames and the token
  // timings share one time origin. Only logProbs and frameDuration are used further on, not the
  // detections.
  const auto spotted = spotter.spotKeywordsWithLogProbs(samples, loaded.vocabulary, std::nullopt);
  // The rescorer wants a folder path even when the models came from the cache, so this repeats the
  // choice made in loadVocabularyAndModels: the given folder, else the variant's default cache
  // directory.
  const auto ctcFolder = args.get("--ctc-folder") ? fs::path(*args.get("--ctc-folder"))
                                                  : CtcModels::defaultCacheDirectory(variantOf(args));
  auto rescorer = VocabularyRescorer::create(spotter, loaded.vocabulary, VocabularyRescorer::Config::defaultConfig(), ctcFolder);
  if (args.has("--word-centric")) {
    // --word-centric alone sets useBKTree but leaves bkTree without a new tree; --bk-tree
    // additionally builds one from the vocabulary terms.
    rescorer.useBKTree = true;
    if (args.has("--bk-tree")) rescorer.bkTree.emplace(loaded.vocabulary.terms);
  }
  // The rescoring settings depend on the number of terms. Of the two similarity limits the
  // stricter one wins: 0.6 from the vocabulary and 0.5 from the size setting would give 0.6.
  const auto size = ContextBiasingConstants::rescorerConfig(static_cast<std::int64_t>(loaded.vocabulary.terms.size()));
  const auto output = rescorer.ctcTokenRescore(recognized.text(), timings, spotted.logProbs, spotted.frameDuration,
                                               size.cbw, ContextBiasingConstants::defaultMarginSeconds,
                                               std::max(loaded.vocabulary.minSimilarity, size.minSimilarity));
  nlohmann::ordered_json replacements = nlohmann::ordered_json::array();
  // Every entry the rescorer returns is listed, whatever its shouldReplace says, so rejected
  // candidates and their reasons can be read too. An absent replacement word or score prints as
  // null.
  for (const auto& r : output.replacements)
    replacements.push_back({{"originalWord", r.originalWord},
                            {"originalScore", r.originalScore},
                            {"replacementWord", r.replacementWord ? nlohmann::ordered_json(*r.replacementWord) : nullptr},
                            {"replacementScore", r.replacementScore ? nlohmann::ordered_json(*r.replacementScore) : nullptr},
                            {"shouldReplace", r.shouldReplace},
                            {"reason", r.reason}});
  printLine({{"transcript", recognized.text()},
             {"text", output.text},
             {"wasModified", output.wasModified},
             {"replacements", replacements}});
  return 0;
}

// Loads only the tokenizer, through the same CtcTokenizer that gives a plain-text vocabulary its
// ids when --ctc-folder is used, so it can show how a term is split.
int tokenize(int argc, char** argv) {
  const Arguments args(argc, argv, {}, {"--ctc-folder"});
  const auto tokenizer = CtcTokenizer::load(args.require("--ctc-folder"));
  printLine({{"ids", tokenizer->encode(args.single())}});
  return 0;
}

int decode(int argc, char** argv) {
  const Arguments args(argc, argv, {},
                       {"--vocab", "--blank", "--beam", "--candidates", "--arpa", "--lm-weight", "--word-bonus"});
  const auto npy = coreml::tools::readNpy(args.single());
  const auto vocabulary = CtcModels::readVocabularyFile(args.require("--vocab"));
  const std::int64_t blank = integer(args.require("--blank"), "--blank");
  // Comparing the two has() results accepts both or neither and refuses either one alone.
  if (args.has("--candidates") != args.has("--beam")) throw UsageError("--beam and --candidates go together");
  const bool lmGiven = args.has("--arpa") || args.has("--lm-weight") || args.has("--word-bonus");
  // One language model option is enough to require all three and --beam: --arpa with --lm-weight
  // but no --word-bonus is refused. The require() calls in the beam branch below rely on these two
  // checks.
  if (lmGiven && !(args.has("--arpa") && args.has("--lm-weight") && args.has("--word-bonus") && args.has("--beam")))
    throw UsageError("--arpa, --lm-weight and --word-bonus go together, with --beam");
  if (npy.shape.size() != 2 && npy.shape.size() != 3) throw UsageError("log-probabilities must be [T, V] or [1, T, V]");
  coreml::MLMultiArrayDataType type = coreml::MLMultiArrayDataType::float32;
  // "<f2" and "<i4" change the element type; "<f4", the format spot writes, keeps the float32
  // default.
  if (npy.descr == "<f2") type = coreml::MLMultiArrayDataType::float16;
  else if (npy.descr == "<i4") type = coreml::MLMultiArrayDataType::int32;
  auto shape = npy.shape;
  // The decoders get a three-dimensional array, so a saved matrix of [200, 1025] becomes [1, 200,
  // 1025]. The data stay as they are, since a leading 1 adds no elements.
  if (shape.size() == 2) shape.insert(shape.begin(), 1);
  // npy is const and the array is built on a plain pointer to writable memory, hence the copy.
  // bytes must stay alive and keep its size until decoding is done.
  auto bytes = npy.data;
  coreml::MLMultiArray array(bytes.data(), shape, type, coreml::contiguousStrides(shape));
  std::string text;
  if (args.has("--beam")) {
    std::optional<ARPALanguageModel> lm;
    if (auto arpa = args.get("--arpa")) lm = ARPALanguageModel::load(*arpa);
    // Without a language model both the weight and the bonus are 0, and the search gets a null
    // model pointer.
    const float weight = lm ? static_cast<float>(number(args.require("--lm-weight"), "--lm-weight")) : 0.0f;
    const float bonus = lm ? static_cast<float>(number(args.require("--word-bonus"), "--word-bonus")) : 0.0f;
    text = ctcBeamSearch(array, vocabulary, lm ? &*lm : nullptr, integer(args.require("--beam"), "--beam"), weight,
                         bonus, blank, integer(args.require("--candidates"), "--candidates"));
  } else {
    text = ctcGreedyDecode(array, vocabulary, blank);
  }
  printLine({{"text", text}});
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    // Without a command the usage text is printed alone, before argv[1] is read.
    std::fputs(usage, stderr);
    return 2;
  }
  const std::string command = argv[1];
  try {
    if (command == "spot") return spot(argc, argv);
    if (command == "rescore") return rescore(argc, argv);
    if (command == "tokenize") return tokenize(argc, argv);
    if (command == "decode") return decode(argc, argv);
    throw UsageError("unknown command " + command);
  } catch (const UsageError& error) {
    // This handler has to precede the one for std::exception, from which UsageError indirectly
    // derives; the other way round, usage errors would exit with status 1.
    std::fprintf(stderr, "vocab-boost: %s\n%s", error.what(), usage);
    return 2;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "vocab-boost: %s\n", error.what());
    return 1;
  }
}
