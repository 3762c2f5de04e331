#pragma once
// Model hub access of the speech package: lists a catalogue repository (Repo.h), keeps the
// files its model set needs (ModelNames.h), downloads what is not in the model cache yet and
// checks that every required entry is there.
//
//   DownloadUtils::downloadRepo(Repo::parakeetV3, modelsDirectory, std::nullopt,
//                               [](DownloadUtils::DownloadProgress p) { ... });
//   // files land in modelsDirectory / repoFolderName(repo) / <path inside the repository>
//
// Downloading reports fractions 0 to 0.5 ("listing" first, then "downloading"); the model
// loader reports 0.5 to 1.0 ("compiling"). Progress handlers may be called from any thread.
//
// Contract:
// - One request at a time; listings depth first, then files in listing order.
// - Paths from a listing are outside input: only relative paths without "." or ".." segments,
//   NUL or empty segments are accepted, and every file lands inside its repository folder.
//   A listing that names itself or nests without end is refused.
// - A file is written to a temporary file beside its destination and moved into place only
//   after a complete, successful answer; a failure never leaves a partial file under its name.
// - The access token (HF_TOKEN, HUGGING_FACE_HUB_TOKEN, HUGGINGFACEHUB_API_TOKEN) goes only to
//   the hub's own host, over https (or loopback), never across a redirect elsewhere; it is
//   never logged.
// - Cancellation of the calling task ends the request in flight at once with
//   tasks::CancellationError; nothing is retried or deleted because of it.
// Failures: HuggingFaceDownloadError, HttpSessionError (transport), ModelRegistry::Error,
// nlohmann::json::parse_error (a listing that is not JSON), std::filesystem::filesystem_error.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/coreml/MLModel.h"
#include "speech/infrastructure/AppLogger.h"
#include "speech/infrastructure/HttpSession.h"
#include "speech/infrastructure/Repo.h"

namespace kelmora {

class HuggingFaceDownloadError : public std::runtime_error {
 public:
  enum class Kind { rateLimited, downloadFailed, modelNotFound, htmlErrorResponse, invalidResponse, unsafeListing };

  // "Hugging Face rate limit encountered: " + message.
  static HuggingFaceDownloadError rateLimited(std::int64_t statusCode, const std::string& message);
  // "Failed to download " + path + ": " + the description of the HTTP status error.
  static HuggingFaceDownloadError downloadFailed(const std::string& path, long httpStatusCode);
  // "Model file not found: " + path.
  static HuggingFaceDownloadError modelNotFound(const std::string& path);
  // "HuggingFace returned HTML instead of JSON for " + path + " (rate limit or server issue): " + snippet.
  static HuggingFaceDownloadError htmlErrorResponse(const std::string& path,
                                                    const std::string& snippet);
  // "Received an invalid response from Hugging Face."
  static HuggingFaceDownloadError invalidResponse();
  // "Refused unsafe path in Hugging Face listing: " + path (NUL shown as \0): traversal,
  // absolute, NUL, or a folder that lists itself or nests too deeply.
  static HuggingFaceDownloadError unsafeListing(const std::string& path);

  // The description of the underlying error of downloadFailed: an error of domain "HTTP"
  // whose code is the status.
  static std::string httpStatusErrorDescription(long statusCode);

  Kind kind() const { return kind_; }
  std::int64_t statusCode() const { return statusCode_; }  // rateLimited, downloadFailed
  const std::string& path() const { return path_; }

 private:
  HuggingFaceDownloadError(Kind kind, const std::string& description, std::int64_t statusCode,
                           std::string path)
      : std::runtime_error(description), kind_(kind), statusCode_(statusCode), path_(std::move(path)) {}
  Kind kind_;
  std::int64_t statusCode_ = 0;
  std::string path_;
};

class DownloadUtils {
 public:
  DownloadUtils() = delete;

  using HuggingFaceDownloadError = kelmora::HuggingFaceDownloadError;

  struct DownloadPhase {
    enum class Kind { listing, downloading, compiling };
    Kind kind = Kind::listing;
    std::int64_t completedFiles = 0;  // downloading: list positions passed
    std::int64_t totalFiles = 0;      // downloading: files kept by the listing
    std::string modelName;            // compiling

    static DownloadPhase listing() { return {}; }
    static DownloadPhase downloading(std::int64_t completedFiles, std::int64_t totalFiles) {
      return {Kind::downloading, completedFiles, totalFiles, {}};
    }
    static DownloadPhase compiling(std::string modelName) {
      return {Kind::compiling, 0, 0, std::move(modelName)};
    }
    bool operator==(const DownloadPhase&) const = default;
  };

  struct DownloadProgress {
    double fractionCompleted = 0;
    DownloadPhase phase;
  };

  using ProgressHandler = std::function<void(DownloadProgress)>;

  struct DownloadConfig {
    double timeout = 1800;  // seconds
    static DownloadConfig defaultConfig() { return {}; }
  };

  // A file of a listing: its full path inside the repository and its listed size (-1: none).
  struct RemoteFile {
    std::string path;
    std::int64_t size = -1;
  };

  // Seconds without progress after which a hub request fails.
  static constexpr double requestTimeout = 1800;

  static const AppLogger& logger();

  // Fetches `repo` into modelsDirectory / repoFolderName(repo). On return every entry of
  // ModelNames::getRequiredModelNames(repo, variant) exists there.
  static void downloadRepo(Repo repo, const std::filesystem::path& modelsDirectory,
                           const std::optional<std::string>& variant,
                           const ProgressHandler& progressHandler = {});

  // Copies the folder `subdirectory` of the repository, with everything below it, to
  // destination / <full repository path>. No progress, no required-entry check.
  static void downloadSubdirectory(Repo repo, const std::string& subdirectory,
                                   const std::filesystem::path& destination);

  // Fetches one file into memory, retrying every failure but cancellation up to maxAttempts
  // times with delays of minBackoff × 2^(attempt − 1) seconds.
  static std::string fetchHuggingFaceFile(const std::string& url, const std::string& description,
                                          std::int64_t maxAttempts, double minBackoff);

  // Fetches `url` with the access token; no status or body check.
  static std::pair<std::string, HttpResponse> fetchWithAuth(const std::string& url);

  // The session of every hub request, made once with the proxy settings of the environment.
  static const HttpSession& sharedSession();

  // The first of the token variables that is present (empty counts), or none.
  static std::optional<std::string> huggingFaceToken();

  // A hub GET request for `url`: the idle time-out, and the token for the hub's own host.
  static HttpRequest makeRequest(const std::string& url);

  // An entry of one listing body: a file with its listed size (-1: none), or a folder.
  struct ListedEntry {
    std::string path;
    bool directory = false;
    std::int64_t size = -1;
  };
  // The entries of the listing `body` of `folder` ("" for the top), in listing order. Items
  // without a string "path" and "type", or of another type, are skipped. Throws what
  // validateJSONResponse throws, nlohmann::json::parse_error, invalidResponse (not an array
  // of objects) and unsafeListing (an unsafe path, or a folder not strictly below `folder`).
  static std::vector<ListedEntry> readListing(const std::string& body, const std::string& folder);

  // Throws htmlErrorResponse when `body` (as UTF-8, trimmed) starts with "<" or contains
  // "<!doctype html" in any case; a body that is not UTF-8 passes.
  static void validateJSONResponse(const std::string& body, const std::string& path);

  // Creates `target` with its missing parents. A plain file standing where a folder belongs
  // is removed (with a warning) and replaced by a folder, but only at or below `root`; above
  // it such a file is an error and nothing is removed.
  static void createDirectoryRobustly(const std::filesystem::path& target,
                                      const std::filesystem::path& root);

  // --- The model cache ---

  // Makes sure `repo`'s required entries are in directory / repoFolderName(repo) (downloading
  // the repository when one is missing), checks each bundle of `modelNames` (a folder holding
  // "coremldata.bin") and loads it with `computeUnits`. Reports 0.5 to 1.0 while loading.
  // When anything fails, the repository folder is deleted and everything is tried once more;
  // a cancellation is rethrown at once, without deleting or retrying. Returns one model per
  // distinct name. Failures: CocoaError for a missing or malformed bundle, the hub's errors,
  // coreml::MLModelError from the load.
  static std::map<std::string, std::shared_ptr<coreml::MLModel>> loadModels(
      Repo repo, const std::vector<std::string>& modelNames, const std::filesystem::path& directory,
      coreml::MLComputeUnits computeUnits, const std::optional<std::string>& variant,
      const ProgressHandler& progressHandler = {});

  // Removes directory / repoFolderName(repo); never fails.
  static void clearModelCache(Repo repo, const std::filesystem::path& directory);
  // Removes Application Support/Kelmora/Models and ~/.cache/kelmora/Models; never fails.
  static void clearAllModelCaches();

  // Downloads to a temporary file in `temporaryFolder`, reporting bytes as they arrive.
  static DownloadedFile downloadWithProgress(const HttpRequest& request,
                                             const std::filesystem::path& temporaryFolder,
                                             const HttpSession::ByteProgress& onProgress);

 private:
  static std::map<std::string, std::shared_ptr<coreml::MLModel>> loadModelsOnce(
      Repo repo, const std::vector<std::string>& modelNames, const std::filesystem::path& directory,
      coreml::MLComputeUnits computeUnits, const std::optional<std::string>& variant,
      const ProgressHandler& progressHandler);
};

// Runs the model's asynchronous prediction and waits for its result; errors pass unchanged.
std::unique_ptr<coreml::MLFeatureProvider> compatPrediction(
    const coreml::MLModel& model, std::shared_ptr<const coreml::MLFeatureProvider> from,
    const coreml::MLPredictionOptions& options = {});

}  // namespace kelmora
