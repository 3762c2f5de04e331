// tts-text: the speech-synthesis text front end, stage by stage. Prints JSON lines on standard
// output (logs go to standard error, lines naming dictated words to the system log only); a
// failure prints "tts-text: <description>" on standard error and exits with status 1 (2 for a
// usage error).
//
//   tts-text normalize TEXT
//   tts-text chunk TEXT [--voice ID] [--target-tokens N] [--custom-lexicon FILE] [--raw]
//   tts-text word WORD [--voice ID]
//
// TEXT "-" reads standard input. `chunk` and `word` read the vocabulary and the lexicon from the
// Kokoro model folder of the synthesis cache, fetching them from the model hub when missing; the
// G2P models are read from the same folder. --voice picks the G2P language by its first two
// letters (default "af_heart": English).

#include <cstdio>
#include <iostream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "speech/kokoro/KokoroChunker.h"
#include "speech/kokoro/KokoroSynthesizer.h"
#include "speech/kokoro/KokoroVocabulary.h"
#include "speech/kokoro/TtsConstants.h"
#include "speech/kokoro/TtsCustomLexicon.h"
#include "speech/kokoro/TtsResourceDownloader.h"
#include "speech/synthesis-text/MultilingualG2PModel.h"
#include "speech/synthesis-text/TtsTextPreprocessor.h"

namespace {

using namespace kelmora;

// Runs one text through the synthesis front end and prints what a stage made of it. main picks a
// command by its first argument, and each command parses the rest with Arguments. normalize stops
// after the preprocessor; chunk goes on through sanitizing, the dictionary, the coverage check and
// the chunker; word resolves a single word against the same dictionary. Bad arguments travel as
// UsageError, which main turns into status 2 with the usage text, while other exceptions end in
// status 1.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

const char* const usage =
    "usage: tts-text normalize TEXT\n"
    "       tts-text chunk TEXT [--voice ID] [--target-tokens N] [--custom-lexicon FILE] [--raw]\n"
    "       tts-text word WORD [--voice ID]\n";

struct Arguments {
  std::map<std::string, std::string> options;
  std::vector<std::string> positional;

  // Parsing starts at index 2 because main has already used argv[1] as the command. Options land
  // in a map, so a repeated one keeps its last value.
  Arguments(int argc, char** argv, const std::vector<std::string>& flags, const std::vector<std::string>& valued) {
    for (int i = 2; i < argc; ++i) {
      const std::string a = argv[i];
      if (std::find(flags.begin(), flags.end(), a) != flags.end()) {
        // A flag is stored with an empty value; its presence in the map is what has() tests.
        options[a] = "";
      } else if (std::find(valued.begin(), valued.end(), a) != valued.end()) {
        if (i + 1 >= argc) throw UsageError(a + " needs a value");
        // The next argument is taken whatever it looks like, so "--target-tokens -5" stores "-5"
        // rather than failing here as an unknown option.
        options[a] = argv[++i];
      } else if (a.size() > 1 && a.rfind("--", 0) == 0) {
        // Only arguments starting with two dashes get here. A lone "-" is positional instead,
        // which is how it reaches text() as the request to read standard input.
        throw UsageError("unknown option " + a);
      } else {
        positional.push_back(a);
      }
    }
    if (positional.size() != 1) throw UsageError("expected exactly one text argument");
  }
  bool has(const std::string& name) const { return options.count(name) > 0; }
  std::optional<std::string> get(const std::string& name) const {
    const auto it = options.find(name);
    return it == options.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  // Reads standard input to its end for "-", keeping line breaks. That uses the stream up, so a
  // second call would return an empty string; each command calls this once and keeps the result.
  std::string text() const {
    if (positional.front() != "-") return positional.front();
    return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  }
};

// The replace handler puts U+FFFD in place of invalid UTF-8, where dump would otherwise throw.
// Indent -1 keeps the object on one line, and the flush lets a reader on a pipe see it at once.
void printLine(const nlohmann::ordered_json& line) {
  std::fputs((line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// The language of a voice when it is neither English one; its models must then load.
std::optional<MultilingualG2PLanguage> languageOf(const Arguments& args) {
  const std::string voice = args.get("--voice").value_or(TtsConstants::recommendedVoice);
  const auto language = MultilingualG2PLanguage::fromKokoroVoice(voice);
  // A voice with no known language is treated like an English one: both return nullopt before the
  // G2P models are asked for, so only other languages need them.
  if (!language || *language == MultilingualG2PLanguage::americanEnglish ||
      *language == MultilingualG2PLanguage::britishEnglish)
    return std::nullopt;
  MultilingualG2PModel::shared().ensureModelsAvailable();
  return language;
}

// chunkCommand passes the chunker pointers to these three members, so the Dictionary has to stay
// alive until chunking is done.
struct Dictionary {
  TokenSet allowed;
  Lexicon lower, cased;
};

// The order matters: the assets are ensured first, then the dictionary is loaded, and only then is
// the lexicon cache read. Of the vocabulary only the token strings are kept, since the allowed set
// needs no ids.
Dictionary loadDictionary() {
  LexiconAssetManager().ensureCoreAssets();
  KokoroSynthesizer::loadSimplePhonemeDictionary();
  Dictionary d;
  for (const auto& [token, id] : KokoroVocabulary::shared().getVocabulary()) d.allowed.insert(token);
  d.lower = KokoroSynthesizer::lexiconCache().wordToPhonemes();
  d.cased = KokoroSynthesizer::lexiconCache().caseSensitiveWordToPhonemes();
  return d;
}

int normalizeCommand(int argc, char** argv) {
  const Arguments args(argc, argv, {}, {});
  const TtsPreprocessingResult r = TtsTextPreprocessor::preprocessDetailed(args.text());
  // Starting from an explicit array makes a text without overrides print [] rather than null.
  nlohmann::ordered_json overrides = nlohmann::ordered_json::array();
  for (const auto& o : r.phoneticOverrides)
    overrides.push_back({{"wordIndex", o.wordIndex}, {"tokens", o.tokens}, {"scalarTokens", o.scalarTokens},
                         {"raw", o.raw}, {"word", o.word}});
  printLine({{"text", r.text}, {"overrides", overrides}});
  return 0;
}

int chunkCommand(int argc, char** argv) {
  const Arguments args(argc, argv, {"--raw"}, {"--voice", "--target-tokens", "--custom-lexicon"});
  std::int64_t targetTokens = 124;
  if (const auto t = args.get("--target-tokens")) {
    std::size_t used = 0;
    try {
      targetTokens = std::stoll(*t, &used);
    } catch (const std::exception&) {
      used = 0;
    }
    // stoll stops at the first character that doesn't fit, so "120abc" gives used = 3 against a
    // size of 6 and is refused. Text that is no number, or is out of range, throws and arrives
    // here with used = 0, which makes it a usage error too.
    if (used == 0 || used != t->size()) throw UsageError("--target-tokens is not a whole number: " + *t);
  }
  std::optional<TtsCustomLexicon> custom;
  if (const auto file = args.get("--custom-lexicon")) custom = TtsCustomLexicon::load(*file);
  const std::string input = args.text();
  TtsPreprocessingResult normalized{input, {}};
  // With --raw the input goes on unchanged and without phonetic overrides; sanitizeInput still
  // runs on it.
  if (!args.has("--raw")) normalized = TtsTextPreprocessor::preprocessDetailed(input);
  const std::string text = KokoroSynthesizer::sanitizeInput(normalized.text);
  const Dictionary d = loadDictionary();
  KokoroSynthesizer::validateTextHasDictionaryCoverage(text);
  const auto language = languageOf(args);
  // The lexicons, the allowed set and the custom lexicon go in by pointer to locals of this
  // function. A null customLexicon means that --custom-lexicon was not given.
  const auto chunks = KokoroChunker::chunk({.text = text,
                                            .wordToPhonemes = &d.lower,
                                            .caseSensitiveLexicon = &d.cased,
                                            .customLexicon = custom ? &*custom : nullptr,
                                            .targetTokens = targetTokens,
                                            .allowedPhonemes = &d.allowed,
                                            .phoneticOverrides = normalized.phoneticOverrides,
                                            .multilingualLanguage = language});
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const TextChunk& c = chunks[i];
    printLine({{"index", i}, {"text", c.text}, {"words", c.words}, {"atoms", c.atoms}, {"phonemes", c.phonemes},
               {"tokenCount", c.phonemes.size()}});
  }
  return 0;
}

int wordCommand(int argc, char** argv) {
  const Arguments args(argc, argv, {}, {"--voice"});
  const std::string word = args.text();
  const Dictionary d = loadDictionary();
  const auto language = languageOf(args);
  const std::string normalized = KokoroChunker::normalize(word);
  std::set<std::string> missing;
  std::optional<std::vector<std::string>> tokens;
  // A word that normalizes to nothing is never looked up. Its tokens stay empty and print as null,
  // the same as for a word that resolvePhonemes gives no tokens for.
  if (!normalized.empty())
    tokens = KokoroChunker::resolvePhonemes(word, normalized, {d.lower, d.cased, d.allowed, language, {}}, missing);
  printLine({{"word", word}, {"normalized", normalized},
             {"tokens", tokens ? nlohmann::ordered_json(*tokens) : nlohmann::ordered_json(nullptr)}});
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc < 2) throw UsageError("missing command");
    const std::string command = argv[1];
    if (command == "normalize") return normalizeCommand(argc, argv);
    if (command == "chunk") return chunkCommand(argc, argv);
    if (command == "word") return wordCommand(argc, argv);
    throw UsageError("unknown command " + command);
  } catch (const UsageError& e) {
    // UsageError derives from std::runtime_error, so its handler must stand before the one for
    // std::exception, or usage errors would exit with status 1 and no usage text.
    std::fprintf(stderr, "tts-text: %s\n%s", e.what(), usage);
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tts-text: %s\n", e.what());
    return 1;
  }
}
