#pragma once
// Binds an optional native text normaliser (spoken forms to written forms) found by symbol name
// in the running process. Without its three essential functions ("nemo_normalize",
// "nemo_free_string", "nemo_version") every operation hands its input back unchanged.
//
//   auto& n = TextNormalizer::shared();
//   std::string written = n.normalizeSentence("twenty five dollars");
//
// Texts cross the boundary as zero-terminated UTF-8; a null result means "no change"; results
// are released with "nemo_free_string" and decoded with invalid UTF-8 repaired. Nothing throws.
// The functions are bound once, at creation; calling them from several threads at once is the
// native normaliser's matter.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace kelmora {

class TextNormalizer {
 public:
  // Looks a symbol up by name; null when absent.
  using SymbolLookup = std::function<void*(const char* name)>;

  // Binds from the process's global symbols.
  TextNormalizer();
  explicit TextNormalizer(const SymbolLookup& lookup);

  static TextNormalizer& shared();

  bool isNativeAvailable() const { return isNativeAvailable_; }
  std::string normalize(const std::string& text) const;
  std::string normalizeSentence(const std::string& text) const;
  std::string normalizeSentence(const std::string& text, std::uint32_t maxSpanTokens) const;
  // The text a recognition result gets: the sentence normalisation of the filtered text when
  // the normaliser is available, else the text itself.
  std::string normalizedResultText(const std::string& text) const;

  void addRule(const std::string& spoken, const std::string& written) const;
  bool removeRule(const std::string& spoken) const;
  void clearRules() const;
  std::int64_t ruleCount() const;
  std::optional<std::string> version() const;

  // Words that are also punctuation names; a text holding one (any case) is re-joined with
  // single spaces before it reaches the normaliser.
  static std::string filterAmbiguousWords(const std::string& text);

 private:
  using TextFn = char* (*)(const char*);
  using SpanFn = char* (*)(const char*, std::uint32_t);
  using FreeFn = void (*)(char*);
  using AddRuleFn = void (*)(const char*, const char*);
  using RemoveRuleFn = std::int32_t (*)(const char*);
  using ClearFn = void (*)();
  using CountFn = std::uint32_t (*)();
  using VersionFn = const char* (*)();

  void bind(const SymbolLookup& lookup);
  std::string call(TextFn fn, const std::string& text) const;
  std::string take(char* result, const std::string& input) const;
  std::string callNormalizeSentence(const std::string& text) const;
  std::string callNormalizeSentenceWithMaxSpan(const std::string& text,
                                               std::uint32_t maxSpanTokens) const;

  bool isNativeAvailable_ = false;
  TextFn nemoNormalize_ = nullptr;
  TextFn nemoNormalizeSentence_ = nullptr;
  SpanFn nemoNormalizeSentenceMaxSpan_ = nullptr;
  FreeFn nemoFreeString_ = nullptr;
  AddRuleFn nemoAddRule_ = nullptr;
  RemoveRuleFn nemoRemoveRule_ = nullptr;
  ClearFn nemoClearRules_ = nullptr;
  CountFn nemoRuleCount_ = nullptr;
  VersionFn nemoVersion_ = nullptr;
};

}  // namespace kelmora
