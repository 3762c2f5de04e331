// The lexicon cache, input sanitising and the dictionary coverage check.
#include <algorithm>

#include "speech/kokoro/KokoroSynthesizer.h"
#include "speech/kokoro/KokoroVocabulary.h"
#include "speech/kokoro/TTSError.h"
#include "speech/kokoro/TtsConstants.h"
#include "speech/kokoro/detail/KokoroFiles.h"
#include "speech/synthesis-text/G2PModel.h"
#include "speech/synthesis-text/TtsFiles.h"
#include "speech/synthesis-text/TtsJournal.h"
#include "speech/synthesis-text/TtsUnicode.h"

namespace kelmora {

namespace fs = std::filesystem;
using namespace tts;

namespace {

// Turns one JSON object of word-to-token-list pairs into a lexicon. It throws on the first entry
// of the wrong type instead of skipping it, so the caller takes over a whole map or nothing.
Lexicon readMap(const nlohmann::json& json, const char* key) {
  const auto it = json.find(key);
  if (it == json.end() || !it->is_object()) throw std::runtime_error(std::string("\"") + key + "\" is missing or not an object");
  Lexicon map;
  map.reserve(it->size());
  for (const auto& [word, list] : it->items()) {
    if (!list.is_array()) throw std::runtime_error("the entry of \"" + word + "\" is not a list");
    std::vector<std::string> tokens;
    tokens.reserve(list.size());
    for (const auto& t : list) {
      if (!t.is_string()) throw std::runtime_error("the entry of \"" + word + "\" holds a value that is not text");
      tokens.push_back(t.get<std::string>());
    }
    map.emplace(word, std::move(tokens));
  }
  return map;
}

// Erases tokens outside the vocabulary but keeps the word itself, even when its list ends up
// empty. The map's size therefore stays the same, and a later empty() check speaks of words, not
// tokens.
void filter(Lexicon& map, const TokenSet& allowed) {
  for (auto& [word, tokens] : map)
    tokens.erase(std::remove_if(tokens.begin(), tokens.end(), [&](const std::string& t) { return !allowed.count(t); }),
                 tokens.end());
}

std::int64_t utf16Length(const std::string& s) { return toUnicode(s).length(); }

}  // namespace

const AppLogger& KokoroSynthesizer::logger() {
  static const AppLogger instance("KokoroSynthesizer");
  return instance;
}

KokoroSynthesizer::LexiconCache& KokoroSynthesizer::lexiconCache() {
  static LexiconCache instance;
  return instance;
}

// Holds the lock from the file check to the final assignment, so readers wait and see both maps
// from the same load. Both maps are built in locals first. A missing file leaves an earlier load
// in place, while a file that cannot be read or parsed clears it.
bool KokoroSynthesizer::LexiconCache::loadFromCache(const fs::path& file, const TokenSet& allowedTokens) {
  std::lock_guard lock(mutex_);
  std::error_code ec;
  if (!fs::exists(file, ec)) return false;
  Lexicon lower, cased;
  try {
    const nlohmann::json json = tts::parseUntrustedJson(tts::readFileCapped(file, kokoro::detail::maxLexiconBytes));
    if (!json.is_object()) throw std::runtime_error("the top level is not an object");
    lower = readMap(json, "lower");
    cased = readMap(json, "caseSensitive");
  } catch (const std::exception& e) {
    logger().warning("Failed to load lexicon cache: " + file.string() + ": " + e.what());
    wordToPhonemes_.clear();
    caseSensitiveWordToPhonemes_.clear();
    isLoaded_ = false;
    return false;
  }
  filter(lower, allowedTokens);
  filter(cased, allowedTokens);
  if (lower.empty()) return false;
  // Taken before the move below, after which the size of `lower` can no longer be relied on.
  const std::size_t count = lower.size();
  wordToPhonemes_ = std::move(lower);
  caseSensitiveWordToPhonemes_ = std::move(cased);
  isLoaded_ = true;
  logger().info("Loaded lexicon cache: " + std::to_string(count) + " entries");
  return true;
}

void KokoroSynthesizer::LexiconCache::ensureLoaded(const fs::path& kokoroDirectory, const TokenSet& allowedTokens) {
  {
    // This lock ends with the inner block because loadFromCache takes the same non-recursive
    // mutex; holding it across that call would deadlock.
    std::lock_guard lock(mutex_);
    if (isLoaded_ && !caseSensitiveWordToPhonemes_.empty()) return;
  }
  if (!loadFromCache(kokoroDirectory / "us_lexicon_cache.json", allowedTokens))
    throw TTSError::processingFailed("Missing lexicon cache (expected us_lexicon_cache.json)");
}

// Counts over both maps, so a word present in each counts twice. It walks them through pointers
// under the lock, which avoids copying either one.
KokoroSynthesizer::LexiconCache::Metrics KokoroSynthesizer::LexiconCache::metrics() {
  std::lock_guard lock(mutex_);
  Metrics m;
  for (const Lexicon* map : {&wordToPhonemes_, &caseSensitiveWordToPhonemes_}) {
    for (const auto& [word, tokens] : *map) {
      ++m.entryCount;
      m.phonemeTokenCount += static_cast<std::int64_t>(tokens.size());
      m.utf16Units += utf16Length(word);
      for (const std::string& t : tokens) m.utf16Units += utf16Length(t);
    }
  }
  return m;
}

// Returns a copy made under the lock, so a later reload cannot change what the caller is reading.
// The copy covers the entire map, so take it once per operation rather than once per word.
Lexicon KokoroSynthesizer::LexiconCache::wordToPhonemes() {
  std::lock_guard lock(mutex_);
  return wordToPhonemes_;
}

Lexicon KokoroSynthesizer::LexiconCache::caseSensitiveWordToPhonemes() {
  std::lock_guard lock(mutex_);
  return caseSensitiveWordToPhonemes_;
}

void KokoroSynthesizer::loadSimplePhonemeDictionary() {
  const fs::path folder = TtsModels::kokoroDirectory();
  TokenSet allowed;
  // The vocabulary's keys become the filter, so the tokens left in the lexicon are ones that have
  // an input id.
  for (const auto& [token, id] : KokoroVocabulary::shared().getVocabulary()) allowed.insert(token);
  lexiconCache().ensureLoaded(folder, allowed);
}

std::string KokoroSynthesizer::removeDelimiterCharacters(const std::string& text) {
  std::string out;
  for (const std::string& c : characters(text))
    if (!TtsConstants::delimiterCharacters().count(c)) out += c;
  return out;
}

std::string KokoroSynthesizer::sanitizeInput(const std::string& text) {
  // Trimming first lets blank input fail with its own message, before bracket removal can empty
  // the text.
  std::string s = trimWhitespaceAndNewlines(text);
  if (s.empty()) throw TTSError::processingFailed("Input text is empty");
  s = removeDelimiterCharacters(s);
  static const auto whitespace = compile(TtsConstants::whitespacePattern);
  // Collapsing has to follow the bracket removal, which can leave gaps: "a ( ) b" becomes "a",
  // three spaces, "b", and then "a b". The second trim handles "( hi )", and the check after it
  // catches text such as "()".
  s = trimWhitespaceAndNewlines(replaceAll(*whitespace, s, " "));
  if (s.empty()) throw TTSError::processingFailed("Input text is empty after stripping parentheses");
  return s;
}

// Looks up each word in the lower-case lexicon and asks for the G2P models only if one is absent.
// The search stops at eight misses, since a single miss already decides the outcome and the rest
// serve the message.
void KokoroSynthesizer::validateTextHasDictionaryCoverage(const std::string& text, G2PModel* model) {
  const Lexicon snapshot = lexiconCache().wordToPhonemes();
  std::vector<std::string> missing;
  std::string word;
  // Finishes the word collected so far: curly apostrophes become straight ones and other
  // punctuation goes, so "Don’t!" is looked up as "don't". A word of pure punctuation cleans to
  // nothing and is not counted as missing.
  auto consider = [&] {
    if (word.empty()) return;
    std::string cleaned;
    for (const std::string& c : characters(lowercased(word))) {
      if (c == "\u2019" || c == "\u2018" || c == "'") {
        cleaned += '\'';
        continue;
      }
      for (char32_t s : scalars(c))
        if (isLetterOrMark(s) || isDecimalDigit(s)) cleaned += encode(s);
    }
    word.clear();
    if (!cleaned.empty() && !snapshot.count(cleaned)) missing.push_back(cleaned);
  };
  for (const std::string& c : characters(lowercased(text))) {
    if (isWhitespace(c)) consider();
    else word += c;
    if (missing.size() >= 8) break;
  }
  // Text rarely ends in white space, so the last word is still pending here and needs its own
  // lookup.
  if (missing.size() < 8) consider();
  if (missing.size() > 8) missing.resize(8);
  if (missing.empty()) return;
  // Repeats count towards the limit of eight above and are merged only here. The message then
  // names up to five distinct words in sorted order, not in text order.
  std::vector<std::string> unique = missing;
  std::sort(unique.begin(), unique.end());
  unique.erase(std::unique(unique.begin(), unique.end()), unique.end());
  std::string sample;
  for (std::size_t i = 0; i < unique.size() && i < 5; ++i) sample += (i ? ", " : "") + unique[i];
  try {
    (model ? *model : G2PModel::shared()).ensureModelsAvailable();
  } catch (const std::exception& e) {
    // Where the models are optional, a miss is logged and synthesis goes on; otherwise the failure
    // reaches the caller with the sample words and the cause.
    if (tts::g2pModelsOptional()) {
      journalWarning(logger(), "Warning: G2P models unavailable in CI environment. OOV words (" + sample +
                                   ") will be skipped or incorrect.");
      return;
    }
    throw TTSError::processingFailed("G2P models unavailable but required for OOV words (" + sample + "): " + e.what());
  }
}

}  // namespace kelmora
