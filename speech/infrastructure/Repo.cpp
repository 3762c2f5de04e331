/*
 * Keeps one fixed table row of texts per enum case and answers every query from it. Lookups from a
 * case go through entry(), which uses the enum value as the row index, while the reverse lookup
 * scans the raw values. The table is built on first use and not changed afterwards, so the
 * returned references stay valid until static destruction. The rows must stand in the same order
 * as the enum.
 */
#include "speech/infrastructure/Repo.h"

namespace kelmora {
namespace {

// Variants of one repository share remotePath and differ in the other texts: rawValue and name
// carry the variant label, subPath and folderName pick the files and the cache folder.
struct RepoEntry {
  Repo repo;
  std::string rawValue;
  std::string name;
  std::string remotePath;
  std::optional<std::string> subPath;
  std::string folderName;
};

// The label and the subfolder are separate arguments because they can differ: the 1120 ms nemotron
// case has the label "1120ms" but the subfolder "nemotron_coreml_1120ms". With `eou` and "160ms"
// the name becomes "parakeet-realtime-eou-120m-coreml/160ms", while remotePath ends at "coreml".
RepoEntry make(Repo repo, const std::string& repository, std::optional<std::string> variantLabel,
               std::optional<std::string> subPath, std::string folderName) {
  std::string name = variantLabel ? repository + "/" + *variantLabel : repository;
  return RepoEntry{repo,
                   "Tavrenic/" + name,
                   name,
                   "Tavrenic/" + repository,
                   std::move(subPath),
                   std::move(folderName)};
}

// In declaration order; the index of an entry is its case's value.
const std::array<RepoEntry, 24>& table() {
  // A function-local static is initialised once, even when several threads make the first call
  // together. A new case needs an enumerator, a row at the same position and a larger size here
  // and in repoAllCases(). With too few rows the array still compiles, and its last entries get
  // empty texts and the value Repo::vad.
  static const std::array<RepoEntry, 24> entries = [] {
    const std::string eou = "parakeet-realtime-eou-120m-coreml";
    const std::string nemotron = "nemotron-speech-streaming-en-0.6b-coreml";
    const std::string qwen = "qwen3-asr-0.6b-coreml";
    return std::array<RepoEntry, 24>{
        make(Repo::vad, "silero-vad-coreml", {}, {}, "silero-vad"),
        make(Repo::parakeetV3, "parakeet-tdt-0.6b-v3-coreml", {}, {}, "parakeet-tdt-0.6b-v3"),
        make(Repo::parakeetV2, "parakeet-tdt-0.6b-v2-coreml", {}, {}, "parakeet-tdt-0.6b-v2"),
        make(Repo::parakeetCtc110m, "parakeet-ctc-110m-coreml", {}, {}, "parakeet-ctc-110m-coreml"),
        make(Repo::parakeetCtc06b, "parakeet-ctc-0.6b-coreml", {}, {}, "parakeet-ctc-0.6b-coreml"),
        make(Repo::parakeetCtcZhCn, "parakeet-ctc-0.6b-zh-cn-coreml", {}, {}, "parakeet-ctc-zh-cn"),
        make(Repo::parakeetJa, "parakeet-0.6b-ja-coreml", {}, {}, "parakeet-ja"),
        make(Repo::parakeetEou160, eou, "160ms", "160ms", "parakeet-eou-streaming/160ms"),
        make(Repo::parakeetEou320, eou, "320ms", "320ms", "parakeet-eou-streaming/320ms"),
        make(Repo::parakeetEou1280, eou, "1280ms", "1280ms", "parakeet-eou-streaming/1280ms"),
        make(Repo::nemotronStreaming1120, nemotron, "1120ms", "nemotron_coreml_1120ms",
             "nemotron-streaming/1120ms"),
        make(Repo::nemotronStreaming560, nemotron, "560ms", "nemotron_coreml_560ms",
             "nemotron-streaming/560ms"),
        make(Repo::nemotronStreaming160, nemotron, "160ms", "nemotron_coreml_160ms",
             "nemotron-streaming/160ms"),
        make(Repo::nemotronStreaming80, nemotron, "80ms", "nemotron_coreml_80ms",
             "nemotron-streaming/80ms"),
        make(Repo::diarizer, "speaker-diarization-coreml", {}, {}, "speaker-diarization"),
        make(Repo::kokoro, "kokoro-82m-coreml", {}, {}, "kokoro"),
        make(Repo::sortformer, "diar-streaming-sortformer-coreml", {}, {}, "sortformer"),
        make(Repo::lseend, "ls-eend-coreml", {}, {}, "ls-eend"),
        make(Repo::pocketTts, "pocket-tts-coreml", {}, {}, "pocket-tts"),
        make(Repo::qwen3Asr, qwen, "f32", "f32", "qwen3-asr-0.6b/f32"),
        make(Repo::qwen3AsrInt8, qwen, "int8", "int8", "qwen3-asr-0.6b/int8"),
        make(Repo::multilingualG2p, "charsiu-g2p-byt5-coreml", {}, {}, "charsiu-g2p-byt5"),
        make(Repo::parakeetTdtCtc110m, "parakeet-tdt-ctc-110m-coreml", {}, {},
             "parakeet-tdt-ctc-110m"),
        make(Repo::cohereTranscribeCoreml, "cohere-transcribe-03-2026-coreml", "q8", "q8",
             "cohere-transcribe/q8"),
    };
  }();
  return entries;
}

// The index is not range-checked, so `repo` must be a declared enumerator.
const RepoEntry& entry(Repo repo) { return table()[static_cast<std::size_t>(repo)]; }

}  // namespace

const std::array<Repo, 24>& repoAllCases() {
  // Reads the cases from the rows instead of casting indices, so this list follows the table.
  static const std::array<Repo, 24> cases = [] {
    std::array<Repo, 24> all{};
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = table()[i].repo;
    return all;
  }();
  return cases;
}

// A variant repository is found only with its label: the raw value of an `eou` row without
// "/160ms", "/320ms" or "/1280ms" matches no row and gives none.
std::optional<Repo> repoFromRawValue(std::string_view rawValue) {
  for (const auto& e : table())
    if (e.rawValue == rawValue) return e.repo;
  return std::nullopt;
}

const std::string& repoRawValue(Repo repo) { return entry(repo).rawValue; }
const std::string& repoName(Repo repo) { return entry(repo).name; }
const std::string& repoRemotePath(Repo repo) { return entry(repo).remotePath; }
const std::optional<std::string>& repoSubPath(Repo repo) { return entry(repo).subPath; }
const std::string& repoFolderName(Repo repo) { return entry(repo).folderName; }

}  // namespace kelmora
