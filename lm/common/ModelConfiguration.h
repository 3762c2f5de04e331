#pragma once
// Naming a model before it is loaded: a model-hub repository id with a revision, or a local
// folder; where its tokenizer comes from; and the generation extras that go with it.
// `ResolvedModelConfiguration` is the form with two local folders that factories load from.
//
//   auto config = ModelConfiguration::fromDirectory("/data/models/qwen-4bit");
//   config.name();             // "models/qwen-4bit"
//   config.modelDirectory();   // the folder; throws DirectoryError for a hub id
//
// Plain values: safe to copy and to send between threads.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <variant>

#include "lm/common/ToolCallFormat.h"

namespace lm {

// A repository on the model hub: its id and a revision (branch, tag or commit).
struct HubRepository {
  std::string id;
  std::string revision;
  bool operator==(const HubRepository&) const = default;
};

// A tokenizer's repository; the revision is optional.
struct TokenizerRepository {
  std::string id;
  std::optional<std::string> revision;
  bool operator==(const TokenizerRepository&) const = default;
};

// Where a tokenizer comes from when not from the model folder.
using TokenizerSource = std::variant<TokenizerRepository, std::filesystem::path>;

// "parent/folder" of a folder path: the last component of its parent, "/", its own last one.
std::string directoryName(const std::filesystem::path& directory);

struct ResolvedModelConfiguration {
  std::filesystem::path modelDirectory;
  std::filesystem::path tokenizerDirectory;
  std::string name;  // display name, used in error messages
  std::string defaultPrompt;
  std::set<std::string> extraEOSTokens;
  std::set<std::int64_t> eosTokenIds;
  std::optional<ToolCallFormat> toolCallFormat;

  // Both folders are `directory`; the name follows `directoryName`; everything else empty.
  static ResolvedModelConfiguration fromDirectory(const std::filesystem::path& directory);
};

class ModelConfiguration {
 public:
  // The model's identity: a hub repository or a local folder.
  using Identifier = std::variant<HubRepository, std::filesystem::path>;

  class DirectoryError : public std::runtime_error {
   public:
    enum class Kind { unresolvedModelDirectory, unresolvedTokenizerDirectory };
    // "Model configuration '<id>' has not been resolved to a local directory."
    static DirectoryError unresolvedModelDirectory(const std::string& id);
    // "Tokenizer source '<id>' has not been resolved to a local directory."
    static DirectoryError unresolvedTokenizerDirectory(const std::string& id);
    Kind kind() const { return kind_; }
    const std::string& id() const { return id_; }
    bool operator==(const DirectoryError& other) const { return kind_ == other.kind_ && id_ == other.id_; }

   private:
    DirectoryError(Kind kind, std::string id, const std::string& text)
        : std::runtime_error(text), kind_(kind), id_(std::move(id)) {}
    Kind kind_;
    std::string id_;
  };

  // A hub configuration; `eosTokenIds` starts empty.
  static ModelConfiguration fromHub(const std::string& id, const std::string& revision = "main",
                                    std::optional<TokenizerSource> tokenizerSource = std::nullopt,
                                    std::string defaultPrompt = "",
                                    std::set<std::string> extraEOSTokens = {},
                                    std::optional<ToolCallFormat> toolCallFormat = std::nullopt);
  static ModelConfiguration fromDirectory(const std::filesystem::path& directory,
                                          std::optional<TokenizerSource> tokenizerSource = std::nullopt,
                                          std::string defaultPrompt = "",
                                          std::set<std::string> extraEOSTokens = {},
                                          std::set<std::int64_t> eosTokenIds = {},
                                          std::optional<ToolCallFormat> toolCallFormat = std::nullopt);

  Identifier id;
  std::optional<TokenizerSource> tokenizerSource;  // none: the tokenizer lies in the model folder
  std::string defaultPrompt;
  std::set<std::string> extraEOSTokens;
  std::set<std::int64_t> eosTokenIds;
  std::optional<ToolCallFormat> toolCallFormat;

  // The repository id alone for a hub id; "parent/folder" for a folder.
  std::string name() const;
  // The folder of a folder identifier; throws unresolvedModelDirectory for a hub id.
  std::filesystem::path modelDirectory() const;
  // The tokenizer folder: the model folder without a tokenizer source (same failure), the
  // source's folder, or unresolvedTokenizerDirectory for a hub tokenizer source.
  std::filesystem::path tokenizerDirectory() const;
  ResolvedModelConfiguration resolved(const std::filesystem::path& modelDirectory,
                                      const std::filesystem::path& tokenizerDirectory) const;

  bool operator==(const ModelConfiguration&) const = default;
};

}  // namespace lm
