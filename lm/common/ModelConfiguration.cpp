/*
 * Describes a model by hub id or local folder and derives names and folders from that. A
 * configuration can answer folder questions itself only when the relevant source is a path; a hub
 * source throws until a caller supplies local folders to resolved, which combines them with the
 * remaining settings.
 */
#include "lm/common/ModelConfiguration.h"

namespace lm {

namespace {

std::filesystem::path withoutTrailingSeparator(const std::filesystem::path& p) {
  // A path ending in a separator has an empty filename, which would lose the folder's name. The
  // size check keeps the root "/" from shrinking to an empty string.
  auto s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return std::filesystem::path(s);
}

}  // namespace

std::string directoryName(const std::filesystem::path& directory) {
  // For "/data/models/qwen-4bit/" the slash is stripped first, then the parent "/data/models"
  // gives "models" and the result is "models/qwen-4bit". A bare "qwen" has no parent and yields
  // "/qwen".
  auto p = withoutTrailingSeparator(directory);
  auto parent = withoutTrailingSeparator(p.parent_path());
  return parent.filename().string() + "/" + p.filename().string();
}

ResolvedModelConfiguration ResolvedModelConfiguration::fromDirectory(const std::filesystem::path& directory) {
  ResolvedModelConfiguration r;
  r.modelDirectory = directory;
  r.tokenizerDirectory = directory;
  r.name = directoryName(directory);
  return r;
}

ModelConfiguration::DirectoryError ModelConfiguration::DirectoryError::unresolvedModelDirectory(
    const std::string& id) {
  return DirectoryError(Kind::unresolvedModelDirectory, id,
                        "Model configuration '" + id + "' has not been resolved to a local directory.");
}

ModelConfiguration::DirectoryError ModelConfiguration::DirectoryError::unresolvedTokenizerDirectory(
    const std::string& id) {
  return DirectoryError(Kind::unresolvedTokenizerDirectory, id,
                        "Tokenizer source '" + id + "' has not been resolved to a local directory.");
}

ModelConfiguration ModelConfiguration::fromHub(const std::string& id, const std::string& revision,
                                               std::optional<TokenizerSource> tokenizerSource,
                                               std::string defaultPrompt,
                                               std::set<std::string> extraEOSTokens,
                                               std::optional<ToolCallFormat> toolCallFormat) {
  // End-of-sequence ids are not a parameter here, unlike in fromDirectory; a caller that has them
  // sets the field afterwards.
  ModelConfiguration c;
  c.id = HubRepository{id, revision};
  c.tokenizerSource = std::move(tokenizerSource);
  c.defaultPrompt = std::move(defaultPrompt);
  c.extraEOSTokens = std::move(extraEOSTokens);
  c.toolCallFormat = toolCallFormat;
  return c;
}

ModelConfiguration ModelConfiguration::fromDirectory(const std::filesystem::path& directory,
                                                     std::optional<TokenizerSource> tokenizerSource,
                                                     std::string defaultPrompt,
                                                     std::set<std::string> extraEOSTokens,
                                                     std::set<std::int64_t> eosTokenIds,
                                                     std::optional<ToolCallFormat> toolCallFormat) {
  ModelConfiguration c;
  c.id = directory;
  c.tokenizerSource = std::move(tokenizerSource);
  c.defaultPrompt = std::move(defaultPrompt);
  c.extraEOSTokens = std::move(extraEOSTokens);
  c.eosTokenIds = std::move(eosTokenIds);
  c.toolCallFormat = toolCallFormat;
  return c;
}

std::string ModelConfiguration::name() const {
  if (const auto* hub = std::get_if<HubRepository>(&id)) return hub->id;
  return directoryName(std::get<std::filesystem::path>(id));
}

std::filesystem::path ModelConfiguration::modelDirectory() const {
  if (const auto* hub = std::get_if<HubRepository>(&id)) {
    throw DirectoryError::unresolvedModelDirectory(hub->id);
  }
  return std::get<std::filesystem::path>(id);
}

std::filesystem::path ModelConfiguration::tokenizerDirectory() const {
  // Without a separate source the tokenizer shares the model's folder, so a hub model fails here
  // with the model directory error, not the tokenizer one.
  if (!tokenizerSource) return modelDirectory();
  if (const auto* repo = std::get_if<TokenizerRepository>(&*tokenizerSource)) {
    throw DirectoryError::unresolvedTokenizerDirectory(repo->id);
  }
  return std::get<std::filesystem::path>(*tokenizerSource);
}

// Takes both folders from the caller and never consults modelDirectory or tokenizerDirectory, so
// it works for hub configurations without throwing.
ResolvedModelConfiguration ModelConfiguration::resolved(const std::filesystem::path& modelDir,
                                                        const std::filesystem::path& tokenizerDir) const {
  ResolvedModelConfiguration r;
  r.modelDirectory = modelDir;
  r.tokenizerDirectory = tokenizerDir;
  // The name comes from the original identifier, not from modelDir: a model with hub id
  // "org/model" keeps that name wherever its files were placed locally.
  r.name = name();
  r.defaultPrompt = defaultPrompt;
  r.extraEOSTokens = extraEOSTokens;
  r.eosTokenIds = eosTokenIds;
  r.toolCallFormat = toolCallFormat;
  return r;
}

}  // namespace lm
