#pragma once
// The closed catalogue of model repositories the speech package fetches from the model hub.
//
//   auto repo = Repo::parakeetV3;
//   repoRemotePath(repo);   // "Tavrenic/parakeet-tdt-0.6b-v3-coreml", listed and fetched
//   repoFolderName(repo);   // "parakeet-tdt-0.6b-v3", the folder in the model cache
//
// Every value is a fixed text of the case; all functions are pure and thread-safe.

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kelmora {

enum class Repo {
  vad,
  parakeetV3,
  parakeetV2,
  parakeetCtc110m,
  parakeetCtc06b,
  parakeetCtcZhCn,
  parakeetJa,
  parakeetEou160,
  parakeetEou320,
  parakeetEou1280,
  nemotronStreaming1120,
  nemotronStreaming560,
  nemotronStreaming160,
  nemotronStreaming80,
  diarizer,
  kokoro,
  sortformer,
  lseend,
  pocketTts,
  qwen3Asr,
  qwen3AsrInt8,
  multilingualG2p,
  parakeetTdtCtc110m,
  cohereTranscribeCoreml,
};

// All 24 cases in declaration order.
const std::array<Repo, 24>& repoAllCases();

// The case whose raw value is exactly `rawValue` (case-sensitive, whole text), or none.
std::optional<Repo> repoFromRawValue(std::string_view rawValue);

// The repository id, "Tavrenic/" + name.
const std::string& repoRawValue(Repo repo);
// The repository name without the owner; variant cases add "/" and the variant label.
const std::string& repoName(Repo repo);
// The repository's path on the hub (never carries a variant label).
const std::string& repoRemotePath(Repo repo);
// The folder inside the repository that holds this case's files, when it has one.
const std::optional<std::string>& repoSubPath(Repo repo);
// The case's folder below the models directory; may have two levels ("parakeet-eou-streaming/160ms").
const std::string& repoFolderName(Repo repo);

}  // namespace kelmora

template <>
struct std::hash<kelmora::Repo> {
  std::size_t operator()(kelmora::Repo repo) const noexcept {
    return std::hash<std::string>()(kelmora::repoRawValue(repo));
  }
};
