#pragma once
// Text to CTC token ids with the byte-pair-encoding file "tokenizer.json" of a CTC model
// folder. BpeTokenizer reads the file ("model" of type "BPE" with "vocab" and "merges", and the
// optional "added_tokens") and encodes; CtcTokenizer finds the file in a model folder and is
// what the vocabulary components use.
//
//   auto tokenizer = CtcTokenizer::load(folder);
//   tokenizer->encode("Zephyrine");   // lower-cased, NFKC, spaces as "▁", one leading "▁"
//
// The file is outside input, read up to maxFileBytes. Merging looks ranks up in an index of
// each pair's first occurrence, which gives the results of scanning the merge list. Both types
// are immutable after loading and safe to share between threads.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kelmora {

class BpeTokenizer {
 public:
  static constexpr std::uintmax_t maxFileBytes = 64u << 20;

  class Error : public std::runtime_error {
   public:
    enum class Kind { fileNotFound, invalidJSON, missingField, unsupportedTokenizerType };
    static Error fileNotFound(const std::filesystem::path& path);
    static Error invalidJSON(const std::string& message);
    static Error missingField(const std::string& field);
    static Error unsupportedTokenizerType(const std::string& type);
    Kind kind() const { return kind_; }

   private:
    Error(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}
    Kind kind_;
  };

  static std::shared_ptr<BpeTokenizer> load(const std::filesystem::path& from);
  // No special tokens are ever added; the flag is accepted and ignored.
  std::vector<std::int64_t> encode(const std::string& text, bool addSpecialTokens = false) const;

  const std::unordered_map<std::string, std::int64_t>& vocab() const { return vocab_; }
  const std::vector<std::pair<std::string, std::string>>& merges() const { return merges_; }
  const std::unordered_map<std::string, std::int64_t>& addedTokens() const { return addedTokens_; }

 private:
  BpeTokenizer() = default;
  std::int64_t rank(const std::string& left, const std::string& right) const;

  std::unordered_map<std::string, std::int64_t> vocab_;
  std::vector<std::pair<std::string, std::string>> merges_;
  std::unordered_map<std::string, std::int64_t> addedTokens_;
  std::map<std::pair<std::string, std::string>, std::int64_t> ranks_;
};

class CtcTokenizer {
 public:
  class Error : public std::runtime_error {
   public:
    enum class Kind { tokenizerNotFound, missingFile, initializationFailed, applicationSupportNotFound };
    static Error tokenizerNotFound(const std::filesystem::path& folder);
    static Error missingFile(const std::string& name, const std::filesystem::path& folder);
    static Error initializationFailed(const std::exception& underlying);
    static Error applicationSupportNotFound();
    Kind kind() const { return kind_; }

   private:
    Error(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}
    Kind kind_;
  };

  static std::shared_ptr<CtcTokenizer> load(const std::filesystem::path& from);
  static std::shared_ptr<CtcTokenizer> load();
  // Application Support/Kelmora/Models/parakeet-ctc-110m-coreml, whatever variant is in use.
  static std::filesystem::path getCtcModelDirectory();

  std::vector<std::int64_t> encode(const std::string& text) const { return bpeTokenizer_->encode(text); }
  const BpeTokenizer& bpeTokenizer() const { return *bpeTokenizer_; }

 private:
  explicit CtcTokenizer(std::shared_ptr<BpeTokenizer> bpe) : bpeTokenizer_(std::move(bpe)) {}
  std::shared_ptr<BpeTokenizer> bpeTokenizer_;
};

}  // namespace kelmora
