/*
 * Refuses model outputs of the wrong type or size, replaces files in one step, and finds or
 * downloads a model folder. The two checks throw on a mismatch, while `multiArray` returns null
 * for a missing output, so callers test for null before they pass the array on by reference.
 */
#include "speech/streaming/detail/StreamingArrays.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "speech/recognition/ASRError.h"

namespace kelmora::detail {

void requireLike(const coreml::MLMultiArray& array, const coreml::MLMultiArray& like, const std::string& name) {
  // Compares the number of values, not the shape: [1, 128] passes against [128].
  if (array.dataType() != like.dataType() || array.count() != like.count())
    throw ASRError::processingFailed("Model output \"" + name + "\" is " + coreml::toString(array.dataType()) + " with " +
                                     std::to_string(array.count()) + " values, expected " +
                                     coreml::toString(like.dataType()) + " with " + std::to_string(like.count()));
}

void requireFloat3(const coreml::MLMultiArray& array, const std::string& name, std::int64_t minDim1,
                   std::int64_t minDim2) {
  const auto& s = array.shape();
  // The rank test precedes the indexing, so a shape with fewer than three dimensions is refused
  // without reading past its end.
  if (array.dataType() != coreml::MLMultiArrayDataType::float32 || s.size() != 3 || s[0] < 1 || s[1] < minDim1 ||
      s[2] < minDim2)
    throw ASRError::processingFailed("Model output \"" + name + "\" is not float32 [1, >=" + std::to_string(minDim1) +
                                     ", >=" + std::to_string(minDim2) + "]");
}

std::shared_ptr<coreml::MLMultiArray> multiArray(const coreml::MLFeatureProvider& from, const std::string& name) {
  auto value = from.featureValue(name);
  return value ? value->multiArrayValue() : nullptr;
}

void writeFileAtomically(const std::filesystem::path& path, const std::string& content) {
  const auto parent = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  // The temporary file shares the target's directory because `rename` cannot move a file across
  // file systems. `mkstemp` replaces the X's in `pattern` itself, which from then on holds the
  // real name for unlink and rename.
  std::string pattern = (parent / ("." + path.filename().string() + ".XXXXXX")).string();
  const int fd = mkstemp(pattern.data());
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create a file beside " + path.string());
  std::size_t written = 0;
  while (written < content.size()) {
    const auto n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because `close` and `unlink` may overwrite `errno`.
      const int error = errno;
      ::close(fd);
      ::unlink(pattern.c_str());
      throw std::system_error(error, std::generic_category(), "cannot write " + path.string());
    }
    written += static_cast<std::size_t>(n);
  }
  // `close` can report a late write error; the rename is then skipped and a file already at `path`
  // stays as it was.
  if (::close(fd) != 0 || std::rename(pattern.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(pattern.c_str());
    throw std::system_error(error, std::generic_category(), "cannot write " + path.string());
  }
}

std::filesystem::path cachedModelFolder(const std::filesystem::path& root, Repo repo, const ModelNameSet& requiredModels,
                                        const std::string& models, const AppLogger& logger,
                                        const DownloadUtils::ProgressHandler& progressHandler) {
  const std::filesystem::path modelFolder = root / repoFolderName(repo);
  bool present = true;
  for (const auto& name : requiredModels) {
    std::error_code ec;
    // The `error_code` overload does not throw, so a path that cannot be examined counts as
    // missing and leads to the download. Existence is tested, not content.
    if (!std::filesystem::exists(modelFolder / name, ec)) present = false;
  }
  if (present) {
    logger.info("Using cached " + models + " models at " + modelFolder.string());
  } else {
    logger.info("Downloading " + models + " models to " + root.string() + "...");
    DownloadUtils::downloadRepo(repo, root, std::nullopt, progressHandler);
  }
  return modelFolder;
}

}  // namespace kelmora::detail
