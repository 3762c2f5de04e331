#pragma once
// The caller's pronunciation lexicon: a text file of "word=phonemes" lines mapping words to
// Kokoro phoneme tokens (one token per character of the phonemes, " " where they had white
// space). Lookups try the word as written, then lower-cased, then reduced to letters, digits and
// apostrophes.
//
//   auto lexicon = TtsCustomLexicon::parse("# names\nKelmora=kɛlˈmɔɹə\n");
//   lexicon.phonemes("KELMORA");   // found through the lower-case map
//
// Immutable once built; free to share between threads. `parse` throws TTSError.processingFailed
// naming the line; `load` also the file's errors.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace kelmora {

class TtsCustomLexicon {
 public:
  using Tokens = std::vector<std::string>;
  using Map = std::unordered_map<std::string, Tokens>;

  TtsCustomLexicon() = default;
  explicit TtsCustomLexicon(Map entries);

  static TtsCustomLexicon load(const std::filesystem::path& from);
  static TtsCustomLexicon parse(const std::string& text);
  static const TtsCustomLexicon& empty();

  std::optional<Tokens> phonemes(const std::string& word) const;
  TtsCustomLexicon merged(const TtsCustomLexicon& other) const;

  bool isEmpty() const { return entries_.empty(); }
  std::size_t count() const { return entries_.size(); }
  const Map& entries() const { return entries_; }
  const Map& lowercaseEntries() const { return lowercaseEntries_; }
  const Map& normalizedEntries() const { return normalizedEntries_; }

  static constexpr std::size_t maxFileBytes = 16u << 20;

 private:
  Map entries_, lowercaseEntries_, normalizedEntries_;
};

}  // namespace kelmora
