/*
 * Forwards text to native normaliser functions that are looked up by name at construction, and
 * copies their results into std::string. bind() fills the function pointers once, and the other
 * methods only read them. Sentence calls first pass through filterAmbiguousWords(), then use the
 * most specific function that was found, falling back to plain normalisation. Whatever is absent
 * degrades to returning the input, a no-op, zero or none.
 */
#include "speech/infrastructure/TextNormalizer.h"

#include "platform/text/Utf8.h"

#include <dlfcn.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <vector>

namespace kelmora {

namespace {

template <class F>
F symbol(const TextNormalizer::SymbolLookup& lookup, const char* name) {
  return reinterpret_cast<F>(lookup(name));
}

}  // namespace

TextNormalizer::TextNormalizer() {
  // A null path gives a handle for the program itself, so dlsym finds symbols linked in or loaded
  // globally, without naming a library file. If this fails the object stays unbound.
  void* self = ::dlopen(nullptr, RTLD_NOW);
  if (!self) return;
  bind([self](const char* name) { return ::dlsym(self, name); });
}

TextNormalizer::TextNormalizer(const SymbolLookup& lookup) { bind(lookup); }

TextNormalizer& TextNormalizer::shared() {
  static TextNormalizer normalizer;
  return normalizer;
}

// The three essential functions are held in locals first, so a partial set leaves all members null
// and isNativeAvailable_ false.
void TextNormalizer::bind(const SymbolLookup& lookup) {
  auto normalize = symbol<TextFn>(lookup, "nemo_normalize");
  auto freeString = symbol<FreeFn>(lookup, "nemo_free_string");
  auto version = symbol<VersionFn>(lookup, "nemo_version");
  if (!normalize || !freeString || !version) return;
  nemoNormalize_ = normalize;
  nemoFreeString_ = freeString;
  nemoVersion_ = version;
  // These may be null even when the normaliser is available, so each use has to test its own
  // pointer.
  nemoNormalizeSentence_ = symbol<TextFn>(lookup, "nemo_normalize_sentence");
  nemoNormalizeSentenceMaxSpan_ = symbol<SpanFn>(lookup, "nemo_normalize_sentence_with_max_span");
  nemoAddRule_ = symbol<AddRuleFn>(lookup, "nemo_add_rule");
  nemoRemoveRule_ = symbol<RemoveRuleFn>(lookup, "nemo_remove_rule");
  nemoClearRules_ = symbol<ClearFn>(lookup, "nemo_clear_rules");
  nemoRuleCount_ = symbol<CountFn>(lookup, "nemo_rule_count");
  isNativeAvailable_ = true;
}

// Takes ownership of `result`, which must come from the native library, as it is released with
// that library's function. The text has to be copied out before the release.
std::string TextNormalizer::take(char* result, const std::string& input) const {
  if (!result) return input;
  std::string text = utf8::repair(result);
  nemoFreeString_(result);
  return text;
}

std::string TextNormalizer::call(TextFn fn, const std::string& text) const {
  return take(fn(text.c_str()), text);
}

std::string TextNormalizer::normalize(const std::string& text) const {
  if (!isNativeAvailable_ || !nemoNormalize_ || !nemoFreeString_) return text;
  return call(nemoNormalize_, text);
}

std::string TextNormalizer::callNormalizeSentence(const std::string& text) const {
  if (nemoNormalizeSentence_ && nemoFreeString_) return call(nemoNormalizeSentence_, text);
  if (isNativeAvailable_ && nemoNormalize_ && nemoFreeString_) return call(nemoNormalize_, text);
  return text;
}

// When the span function is absent the limit is dropped and the text gets ordinary sentence
// normalisation.
std::string TextNormalizer::callNormalizeSentenceWithMaxSpan(const std::string& text,
                                                             std::uint32_t maxSpanTokens) const {
  if (nemoNormalizeSentenceMaxSpan_ && nemoFreeString_)
    return take(nemoNormalizeSentenceMaxSpan_(text.c_str(), maxSpanTokens), text);
  return callNormalizeSentence(text);
}

std::string TextNormalizer::normalizeSentence(const std::string& text) const {
  if (!isNativeAvailable_) return text;
  return callNormalizeSentence(filterAmbiguousWords(text));
}

std::string TextNormalizer::normalizeSentence(const std::string& text,
                                              std::uint32_t maxSpanTokens) const {
  if (!isNativeAvailable_) return text;
  return callNormalizeSentenceWithMaxSpan(filterAmbiguousWords(text), maxSpanTokens);
}

std::string TextNormalizer::normalizedResultText(const std::string& text) const {
  if (!isNativeAvailable_) return text;
  return callNormalizeSentence(filterAmbiguousWords(text));
}

void TextNormalizer::addRule(const std::string& spoken, const std::string& written) const {
  if (nemoAddRule_) nemoAddRule_(spoken.c_str(), written.c_str());
}

// False covers both an absent native function and a zero result from it.
bool TextNormalizer::removeRule(const std::string& spoken) const {
  return nemoRemoveRule_ && nemoRemoveRule_(spoken.c_str()) != 0;
}

void TextNormalizer::clearRules() const {
  if (nemoClearRules_) nemoClearRules_();
}

std::int64_t TextNormalizer::ruleCount() const {
  return nemoRuleCount_ ? static_cast<std::int64_t>(nemoRuleCount_()) : 0;
}

std::optional<std::string> TextNormalizer::version() const {
  if (!isNativeAvailable_ || !nemoVersion_) return std::nullopt;
  const char* v = nemoVersion_();
  if (!v) return std::nullopt;
  // The version text is only copied, not released as the results in take() are.
  return utf8::repair(v);
}

// Only spacing can change; the words and their case stay. "Ten  Percent" with two spaces becomes
// "Ten Percent", while "ten  dollars" is returned with both spaces because no listed word occurs.
// A piece must match as a whole, so "period," does not count.
std::string TextNormalizer::filterAmbiguousWords(const std::string& text) {
  static const std::set<std::string> ambiguous{"period", "dash", "colon", "pipe",   "slash",
                                               "dot",    "plus", "hash",  "percent"};
  std::vector<std::string> pieces;
  std::size_t start = 0;
  // Once the last piece is read, `start` becomes size + 1 and ends the loop. Empty pieces from
  // leading, trailing or repeated spaces are skipped.
  while (start <= text.size()) {
    std::size_t space = text.find(' ', start);
    if (space == std::string::npos) space = text.size();
    if (space > start) pieces.push_back(text.substr(start, space - start));
    start = space + 1;
  }
  // `piece` is taken by value, so lowercasing it leaves the stored pieces as they were.
  bool found = std::any_of(pieces.begin(), pieces.end(), [&](std::string piece) {
    // The nine words are ASCII; no other letter lowercases onto them.
    std::transform(piece.begin(), piece.end(), piece.begin(), [](unsigned char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c);
    });
    return ambiguous.count(piece) > 0;
  });
  if (!found) return text;
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i) out += ' ';
    out += pieces[i];
  }
  return out;
}

}  // namespace kelmora
