#pragma once
// Where the model cache lives and how models are configured for loading.
//
//   MLModelConfigurationUtils::defaultModelsDirectory(Repo::parakeetV3);
//   // $XDG_DATA_HOME (default ~/.local/share) / "Kelmora/Models/parakeet-tdt-0.6b-v3"
//
// Nothing here creates anything on disk. Thread-safe.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/coreml/MLModelConfiguration.h"
#include "speech/infrastructure/Repo.h"

namespace kelmora {

// A file-system error of the model cache, carrying the path it is about.
class CocoaError : public std::runtime_error {
 public:
  enum class Code { fileNoSuchFile = 4, fileReadCorruptFile = 259 };

  // "Model file not found: " + name.
  static CocoaError modelFileNotFound(const std::filesystem::path& path, const std::string& name);
  // "Model path is not a directory: " + name.
  static CocoaError modelPathNotADirectory(const std::filesystem::path& path, const std::string& name);
  // "Missing coremldata.bin in model: " + name.
  static CocoaError missingCompiledData(const std::filesystem::path& path, const std::string& name);
  // "No Application Support folder for this user." (neither XDG_DATA_HOME nor a home folder).
  static CocoaError noApplicationSupportFolder();

  Code code() const { return code_; }
  const std::filesystem::path& filePath() const { return path_; }

 private:
  CocoaError(Code code, const std::string& description, std::filesystem::path path)
      : std::runtime_error(description), code_(code), path_(std::move(path)) {}
  Code code_;
  std::filesystem::path path_;
};

namespace MLModelConfigurationUtils {

// The user's Application Support folder: $XDG_DATA_HOME when set to an absolute path, else
// the home folder + ".local/share"; none when neither is known.
std::optional<std::filesystem::path> applicationSupportDirectory();

// Application Support + "Kelmora/Models", plus the repository's folder name when one is given.
// Throws CocoaError when the user has no Application Support folder.
std::filesystem::path defaultModelsDirectory(const std::optional<Repo>& repo);

// A configuration with these compute units and allowLowPrecisionAccumulationOnGPU set.
coreml::MLModelConfiguration defaultConfiguration(coreml::MLComputeUnits computeUnits);

}  // namespace MLModelConfigurationUtils
}  // namespace kelmora
