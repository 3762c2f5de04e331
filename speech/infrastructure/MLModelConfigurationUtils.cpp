/*
 * Finds the per-user folder for models from the environment or the password database, and builds
 * the errors and load settings that go with it. defaultModelsDirectory() turns a missing folder
 * into a CocoaError, while applicationSupportDirectory() reports it as an empty optional.
 */
#include "speech/infrastructure/MLModelConfigurationUtils.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace kelmora {

CocoaError CocoaError::modelFileNotFound(const std::filesystem::path& path, const std::string& name) {
  return {Code::fileNoSuchFile, "Model file not found: " + name, path};
}

CocoaError CocoaError::modelPathNotADirectory(const std::filesystem::path& path, const std::string& name) {
  // Shares its code with missingCompiledData(), so only the message tells the two apart.
  return {Code::fileReadCorruptFile, "Model path is not a directory: " + name, path};
}

CocoaError CocoaError::missingCompiledData(const std::filesystem::path& path, const std::string& name) {
  return {Code::fileReadCorruptFile, "Missing coremldata.bin in model: " + name, path};
}

CocoaError CocoaError::noApplicationSupportFolder() {
  return {Code::fileNoSuchFile, "No Application Support folder for this user.", {}};
}

namespace MLModelConfigurationUtils {

std::optional<std::filesystem::path> applicationSupportDirectory() {
  // An empty or relative value is ignored and the search goes on to the home folder.
  if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && data[0] == '/')
    return std::filesystem::path(data);
  const char* home = std::getenv("HOME");
  // The password database is asked only when HOME is unset or not absolute. With HOME=/srv/app the
  // result is /srv/app/.local/share.
  if (home == nullptr || home[0] != '/') {
    const passwd* entry = ::getpwuid(::getuid());
    home = entry != nullptr ? entry->pw_dir : nullptr;
  }
  if (home == nullptr || home[0] != '/') return std::nullopt;
  return std::filesystem::path(home) / ".local" / "share";
}

std::filesystem::path defaultModelsDirectory(const std::optional<Repo>& repo) {
  auto support = applicationSupportDirectory();
  if (!support) throw CocoaError::noApplicationSupportFolder();
  std::filesystem::path directory = *support / "Kelmora" / "Models";
  // Without a repository the result is the common parent folder of all of them.
  if (repo) directory /= repoFolderName(*repo);
  return directory;
}

coreml::MLModelConfiguration defaultConfiguration(coreml::MLComputeUnits computeUnits) {
  coreml::MLModelConfiguration configuration;
  configuration.computeUnits = computeUnits;
  configuration.allowLowPrecisionAccumulationOnGPU = true;
  return configuration;
}

}  // namespace MLModelConfigurationUtils
}  // namespace kelmora
