#pragma once
// Cuts normalised synthesis text into chunks of Kokoro phoneme tokens that fit one model run,
// and decides how each word becomes tokens: a phonetic override, the caller's custom lexicon,
// the two pronunciation lexicons, English suffix rules (-s, -ed, -ing), the G2P models, spelled
// numbers and letter names, in that order.
//
//   auto chunks = KokoroChunker::chunk({.text = "Hello, world.", .wordToPhonemes = &lower,
//                                       .caseSensitiveLexicon = &cased, .targetTokens = 124,
//                                       .allowedPhonemes = &allowed});
//
// Stateless between calls; a word's resolution is remembered within one call only. Errors of the
// G2P models end the call; nothing else fails. Warnings that name words go to the system log only.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "speech/synthesis-text/MultilingualG2PModel.h"
#include "speech/synthesis-text/PhonemeMapper.h"
#include "speech/synthesis-text/TtsPreprocessingResult.h"

namespace kelmora {

class G2PModel;
class TtsCustomLexicon;

using Lexicon = std::unordered_map<std::string, std::vector<std::string>>;

struct TextChunk {
  std::vector<std::string> words;     // words that received tokens, as written (apostrophes as U+0027)
  std::vector<std::string> atoms;     // those words and the kept punctuation marks
  std::vector<std::string> phonemes;  // word tokens, marks, and " " between two words
  float totalFrames = 0;
  std::int64_t pauseAfterMs = 0;
  std::string text;
};

enum class AtomKind { word, punctuation };

struct AtomToken {
  std::string text;
  AtomKind kind;
};

class KokoroChunker {
 public:
  KokoroChunker() = delete;

  // The grapheme-to-phoneme models words fall back to; null means the process-wide instance.
  struct Models {
    G2PModel* english = nullptr;
    MultilingualG2PModel* multilingual = nullptr;
  };

  struct Request {
    std::string text;
    const Lexicon* wordToPhonemes = nullptr;
    const Lexicon* caseSensitiveLexicon = nullptr;
    const TtsCustomLexicon* customLexicon = nullptr;
    std::int64_t targetTokens = 124;
    bool hasLanguageToken = false;
    const TokenSet* allowedPhonemes = nullptr;
    std::vector<TtsPhoneticOverride> phoneticOverrides{};
    std::optional<MultilingualG2PLanguage> multilingualLanguage{};
    Models models{};
  };

  static std::vector<TextChunk> chunk(const Request& request);
  // max(targetTokens - 2 - 12, 1), or - 3 with a language token.
  static std::int64_t capacity(std::int64_t targetTokens, bool hasLanguageToken);

  // Word and punctuation atoms (apostrophe variants become U+0027), and the lookup form of a
  // word: lower case, letters, decimal digits and U+0027 only.
  static std::vector<AtomToken> tokenizeAtoms(const std::string& text);
  static std::string normalize(const std::string& word);

  struct WordContext {
    const Lexicon& lexicon;
    const Lexicon& caseSensitiveLexicon;
    const TokenSet& allowed;
    std::optional<MultilingualG2PLanguage> multilingualLanguage;
    Models models;
  };

  // The tokens of one word, or none (its normalised form then goes into `missing`).
  static std::optional<std::vector<std::string>> resolvePhonemes(const std::string& word, const std::string& normalized,
                                                                 const WordContext& context, std::set<std::string>& missing);
  // The tokens `text` would occupy in one chunk, or any number above `capacity` once past it.
  static std::int64_t tokenCountForSegment(const std::string& text, const WordContext& context,
                                           const TtsCustomLexicon* customLexicon, std::int64_t capacity);

  static std::optional<std::vector<std::string>> stemS(const std::string& n, const Lexicon& lexicon, const TokenSet& allowed);
  static std::optional<std::vector<std::string>> stemEd(const std::string& n, const Lexicon& lexicon, const TokenSet& allowed);
  static std::optional<std::vector<std::string>> stemIng(const std::string& n, const Lexicon& lexicon, const TokenSet& allowed);
  static std::vector<std::string> appendSSuffix(std::vector<std::string> tokens);
  static std::vector<std::string> appendEdSuffix(std::vector<std::string> tokens);
  static std::vector<std::string> appendIngSuffix(std::vector<std::string> tokens);
  static std::optional<std::vector<std::string>> spelledOutTokens(const std::string& normalized);

  // The joining rule of chunk texts: `piece` trimmed, attached without a space when it starts
  // with a closing mark.
  static std::string appendSegment(const std::string& text, const std::string& piece);
  static std::string collapseNewlines(const std::string& text);
  static std::vector<std::string> splitIntoSentences(const std::string& text);
  static std::vector<std::string> splitByPunctuation(const std::string& text);

};

}  // namespace kelmora
