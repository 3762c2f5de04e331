#pragma once
// The cleanup engine: finds the installed cleanup model folder, verifies it (ready marker,
// exact listing, SHA-256 digests of six files), loads it once and rewrites dictated text with it.
//
//   LocalCleanupEngine engine;
//   if (engine.isMLXDownloaded()) engine.loadMLXFromDisk();
//   auto text = engine.cleanup(dictation, "email", {}, std::nullopt);   // none: not installed
//
// Environment (read at each use): ORVEK_CLEANUP_MODEL_DIR names the folder that holds the model
// folder; ORVEK_V4_PREVIEW_LAYOUT="1" selects the preview layout.
// Model folder: <dir>/orvek-format-v4-mlx (standard) or <dir>/qwen2.5-0.5b-instruct-4bit
// (preview), with the ready marker ".orvek-ready". Standard layout: exactly the six files and
// the marker, whose whole content is the digest of "model.safetensors". Preview layout: the six
// files and any marker readable as UTF-8; other entries allowed. The six files must be regular
// files (never symbolic links) with the expected digests. One full verification per process:
// afterwards only the marker is re-read.
//
// Model work is a backend: `loadContainer` loads a verified folder, `mlxBackendAvailable` tells
// whether the array runtime's kernels are present, `programDirectory` is the folder of the
// running program (where a packaged kernel library file is also accepted). Public operations
// take one lock, so the engine's work never overlaps. Errors: HelperError for the fixed texts,
// the loader's own error otherwise, tasks::CancellationError when the request is cancelled.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "speech-helper/CleanupModelDigests.h"

namespace orvek {

struct CleanupDictionaryTerm {
  std::string term;
  std::vector<std::string> spokenAliases;
};

// The start of a cleanup's instructions that every request of one key shares: the fixed
// instructions, before the request's own context, for one writing tone.
struct CleanupPromptPrefix {
  std::string key;
  std::size_t fixedBytes = 0;  // leading bytes of the instructions
};

// A loaded cleanup model: one fresh chat per call, the instructions as its system message.
class CleanupModel {
 public:
  virtual ~CleanupModel() = default;
  // Streams the reply to `userText`, at most `maxTokens` tokens, piece by piece.
  virtual void streamResponse(const std::string& instructions, const std::string& userText,
                              std::int64_t maxTokens,
                              const std::function<void(const std::string& piece)>& onPiece) = 0;
  // The same reply; a model may keep the state of the prompt's shared start for later
  // requests of the same key. By default streamResponse.
  virtual void streamCleanup(const std::string& instructions, const CleanupPromptPrefix&,
                             const std::string& userText, std::int64_t maxTokens,
                             const std::function<void(const std::string& piece)>& onPiece) {
    streamResponse(instructions, userText, maxTokens, onPiece);
  }
  // Keeps that state for a prompt of `instructions` and `userText` now, without generating
  // (a model that keeps nothing does nothing).
  virtual void keepCleanupPrefix(const std::string& /*instructions*/, const CleanupPromptPrefix&,
                                 const std::string& /*userText*/) {}
  // Drops whatever such state is kept.
  virtual void dropKeptPrompt() {}
};

struct CleanupBackend {
  std::function<std::shared_ptr<CleanupModel>(const std::filesystem::path& modelFolder)>
      loadContainer;
  std::function<bool()> mlxBackendAvailable;
  std::function<std::filesystem::path()> programDirectory;

  // No language-model runtime is linked: a load fails with the runtime-incomplete message.
  static CleanupBackend standard();
};

class LocalCleanupEngine {
 public:
  explicit LocalCleanupEngine(CleanupBackend backend = CleanupBackend::standard(),
                              CleanupModelDigests digests = orvekFormattingHashes());

  static bool previewLayout();
  static std::optional<std::filesystem::path> mlxModelDirectory();
  static std::filesystem::path mlxReadyMarker();

  bool isMLXDownloaded();
  bool hasPackagedMLXMetalLibrary();
  void removeLegacyMLXDownloads();

  bool hasContainer();
  // Drops the prompt state the loaded model keeps between cleanups ("unload"); the model
  // stays loaded.
  void dropKeptPrompt();
  void loadMLXFromDisk();
  // Has the loaded model keep the state of the fixed instructions that cleanups without a
  // writing tone start with ("prepare-cleanup"), unless it keeps one already; nothing when
  // no model is loaded.
  void keepFixedPrompt();
  // None when no cleanup model is installed.
  std::optional<std::string> cleanup(const std::string& text,
                                     const std::string& applicationCategory,
                                     const std::vector<CleanupDictionaryTerm>& dictionaryTerms,
                                     const std::optional<std::string>& writingTone,
                                     const std::optional<std::string>& preferredProvider = {});

 private:
  bool isMLXDownloadedLocked();
  void loadLocked();

  std::mutex lock_;
  CleanupBackend backend_;
  CleanupModelDigests digests_;
  std::shared_ptr<CleanupModel> mlxContainer_;
  bool verifiedFiles_ = false;
};

// The SHA-256 of the file's contents as 64 lowercase hexadecimal characters, read in 1 MiB
// pieces; none when the file cannot be opened or read, or is a symbolic link.
std::optional<std::string> sha256OfFile(const std::filesystem::path& path);

// The folder of the running program, from /proc/self/exe.
std::filesystem::path runningProgramDirectory();

}  // namespace orvek
