#pragma once
// A word bigram language model read from an ARPA n-gram file: unigrams and bigrams with their
// probabilities and back-off weights in natural logarithms, scored with a one-step back-off.
//
//   auto lm = ARPALanguageModel::load("words.arpa");
//   lm.score("york", std::string("new"));   // bigram, else back-off(new) + unigram(york)
//
// Only "\1-grams:" and "\2-grams:" enter the model; higher orders are read and dropped;
// reading stops at "\end\". The file is outside input: it is read in 64 KiB pieces, a file
// larger than maxFileBytes is refused, and a line longer than maxLineBytes or one that is not
// UTF-8 is skipped with the malformed-line warning. A loaded model is immutable and may be
// shared between threads. Errors: ARPAError.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "speech/infrastructure/AppLogger.h"

namespace kelmora {

class ARPAError : public std::runtime_error {
 public:
  enum class Kind { cannotOpen, tooLarge };
  // "Cannot open ARPA file: " + path.
  static ARPAError cannotOpen(const std::string& path);
  // "ARPA file is larger than <n> bytes: " + path.
  static ARPAError tooLarge(const std::string& path, std::uintmax_t limit);
  Kind kind() const { return kind_; }

 private:
  ARPAError(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}
  Kind kind_;
};

struct ARPALanguageModel {
  struct Entry {
    float logProb = 0;
    float backoff = 0;
    bool operator==(const Entry&) const = default;
  };

  static constexpr float log10ToNat = 2.3025851f;
  static constexpr float unkLogProb = -23.026f;
  static constexpr std::uintmax_t maxFileBytes = std::uintmax_t(2) << 30;
  static constexpr std::size_t maxLineBytes = 64 * 1024;
  static const AppLogger& logger();

  std::unordered_map<std::string, Entry> unigrams;
  std::unordered_map<std::string, std::unordered_map<std::string, Entry>> bigrams;

  static ARPALanguageModel load(const std::filesystem::path& from);
  float score(const std::string& word, const std::optional<std::string>& prev) const;
};

}  // namespace kelmora
