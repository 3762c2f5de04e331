/*
 * Lists a model repository over HTTP, picks the wanted entries and downloads those not yet on
 * disk; single files can also be fetched into memory, with or without retries. Lister walks the
 * folders through readListing(), which checks each path it returns before it can become a local
 * one. The download loops then fetch into the destination's own folder, judge the status and only
 * then rename the file into place. A file that already stands at its destination is skipped, so a
 * run that failed halfway can be repeated and carries on. Requests share one session and get their
 * token from makeRequest().
 */
#include "speech/infrastructure/DownloadUtils.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <mutex>
#include <system_error>

#include "platform/tasks/Cancellation.h"
#include "speech/infrastructure/ModelNames.h"
#include "speech/infrastructure/ModelRegistry.h"
#include "speech/infrastructure/detail/Url.h"

namespace kelmora {

namespace fs = std::filesystem;
using Kind = HuggingFaceDownloadError::Kind;

HuggingFaceDownloadError HuggingFaceDownloadError::rateLimited(std::int64_t statusCode,
                                                               const std::string& message) {
  return {Kind::rateLimited, "Hugging Face rate limit encountered: " + message, statusCode, {}};
}

HuggingFaceDownloadError HuggingFaceDownloadError::downloadFailed(const std::string& path,
                                                                  long httpStatusCode) {
  return {Kind::downloadFailed,
          "Failed to download " + path + ": " + httpStatusErrorDescription(httpStatusCode),
          httpStatusCode, path};
}

// Raised after a look at the local folder, so there is no HTTP status to report and 0 is passed.
HuggingFaceDownloadError HuggingFaceDownloadError::modelNotFound(const std::string& path) {
  return {Kind::modelNotFound, "Model file not found: " + path, 0, path};
}

HuggingFaceDownloadError HuggingFaceDownloadError::htmlErrorResponse(const std::string& path,
                                                                     const std::string& snippet) {
  return {Kind::htmlErrorResponse,
          "HuggingFace returned HTML instead of JSON for " + path +
              " (rate limit or server issue): " + snippet,
          0, path};
}

HuggingFaceDownloadError HuggingFaceDownloadError::invalidResponse() {
  return {Kind::invalidResponse, "Received an invalid response from Hugging Face.", 0, {}};
}

// The error keeps the path unchanged in its last argument; only the description gets the escaped
// form.
HuggingFaceDownloadError HuggingFaceDownloadError::unsafeListing(const std::string& path) {
  std::string shown;  // a NUL would cut the description short
  for (char c : path) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
  return {Kind::unsafeListing, "Refused unsafe path in Hugging Face listing: " + shown, 0, path};
}

std::string HuggingFaceDownloadError::httpStatusErrorDescription(long statusCode) {
  return "The operation couldn\u2019t be completed. (HTTP error " + std::to_string(statusCode) +
         ".)";
}

namespace {

// Listings are outside input, so the walk is bounded three ways: bytes per response (32 MiB),
// nesting, which also bounds the recursion, and the number of requests in one walk.
constexpr std::size_t maxListingBytes = 32u << 20;
constexpr int maxListingDepth = 64;
constexpr int maxListingRequests = 10000;

bool startsWith(const std::string& s, const std::string& prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A path from a listing: relative, non-empty segments, no "." or "..", no NUL.
void requireSafeRepositoryPath(const std::string& path) {
  bool safe = !path.empty() && path.find('\0') == std::string::npos && path.front() != '/';
  std::size_t start = 0;
  // The loop also runs when start equals the size, so a trailing slash is caught: for "a/" the
  // second round sees an empty segment and refuses the path.
  while (safe && start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    const std::size_t end = slash == std::string::npos ? path.size() : slash;
    const std::string segment = path.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == "..") safe = false;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (!safe) throw HuggingFaceDownloadError::unsafeListing(path);
}

// `base` / `relative`, checked to stay inside `base`.
fs::path joinInside(const fs::path& base, const std::string& relative, const std::string& shown) {
  // relative may have had a leading folder cut off, so shown carries the path as listed for the
  // error of the second check.
  requireSafeRepositoryPath(relative);
  const fs::path joined = (base / relative).lexically_normal();
  const fs::path inside = joined.lexically_relative(base.lexically_normal());
  // lexically_relative() gives an empty path when the two have different roots and a leading ".."
  // when joined lies outside base. Both are refused, whatever the segment check let through.
  if (inside.empty() || *inside.begin() == "..") throw HuggingFaceDownloadError::unsafeListing(shown);
  return joined;
}

// Purely lexical, so links are not resolved. Equal paths give "." and count as inside.
bool isAtOrBelow(const fs::path& path, const fs::path& root) {
  const fs::path rel = path.lexically_normal().lexically_relative(root.lexically_normal());
  return !rel.empty() && *rel.begin() != "..";
}

// An error while looking counts as absent, and so does a dangling link, because exists() follows
// links.
bool entryExists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// Listed sizes are outside input: their sum must not overflow.
std::int64_t addSize(std::int64_t total, std::int64_t size) {
  // An unknown size is -1 and adds nothing. A sum that would pass the 64-bit maximum stays at that
  // maximum.
  const std::int64_t add = std::max<std::int64_t>(size, 0);
  return add > std::numeric_limits<std::int64_t>::max() - total ? std::numeric_limits<std::int64_t>::max()
                                                                : total + add;
}

// 503 is treated like 429, so callers see rateLimited for it rather than downloadFailed or
// invalidResponse.
bool isRateLimitStatus(long status) { return status == 429 || status == 503; }

std::string formatOneDecimal(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

// Sleeps for `seconds`, ending early with CancellationError when the current task is cancelled.
void cancellableSleep(double seconds) {
  const tasks::CancellationToken token = tasks::currentToken();
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    bool woken = false;
  };
  // The cancellation callback holds its own reference to the state, so the mutex and condition
  // variable outlive any late call to it.
  auto state = std::make_shared<State>();
  tasks::CancellationRegistration registration(token, [state] {
    std::lock_guard lock(state->mutex);
    state->woken = true;
    state->cv.notify_all();
  });
  // Locked only after registering, so a callback that runs during registration can take the mutex.
  // A cancellation that comes before the wait is not lost, because the predicate finds woken
  // already set.
  std::unique_lock lock(state->mutex);
  state->cv.wait_for(lock, std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1e9)),
                     [&] { return state->woken; });
  lock.unlock();
  token.throwIfCancelled();
}

// Decides, per listed entry, whether to descend into a folder or keep a file.
struct Selection {
  std::function<bool(const std::string&)> descend;
  std::function<bool(const std::string&)> keep;
};

// Walks a repository's folders depth first and collects the kept files in listing order. The
// counter and the file list build up over the whole walk, so use a new Lister for each one. Both
// selection functions must be set before list() is called.
struct Lister {
  std::string remotePath;
  bool slashForTopFolder = false;  // "tree/main/" even for the empty path
  std::string rateLimitMessage;    // the folder path is appended when `appendPath`
  bool appendPath = false;
  Selection selection;
  std::vector<DownloadUtils::RemoteFile> files;
  int requests = 0;

  void list(const std::string& folder, int depth) {
    // The top folder has depth 0. Requests are counted across all branches, so a wide tree is
    // stopped as well as a deep one.
    if (depth > maxListingDepth || ++requests > maxListingRequests)
      throw HuggingFaceDownloadError::unsafeListing(folder);
    const std::string tree =
        folder.empty() && !slashForTopFolder ? "tree/main" : "tree/main/" + detail::percentEncodePath(folder);
    const std::string url = ModelRegistry::apiModels(remotePath, tree);
    std::string body;
    const HttpResponse response =
        DownloadUtils::sharedSession().data(DownloadUtils::makeRequest(url), body, maxListingBytes);
    // Only rate limiting is judged by status here. An error reply of another status that holds a
    // JSON object is refused by readListing(), which accepts nothing but an array.
    if (isRateLimitStatus(response.statusCode))
      throw HuggingFaceDownloadError::rateLimited(response.statusCode,
                                                  rateLimitMessage + (appendPath ? folder : ""));
    for (const auto& entry : DownloadUtils::readListing(body, folder)) {
      if (entry.directory) {
        if (selection.descend(entry.path)) list(entry.path, depth + 1);
      } else if (selection.keep(entry.path)) {
        files.push_back({entry.path, entry.size});
      }
    }
  }
};

// Stands in for a download when the listing gives a size of 0, so no request is made. A file that
// cannot be opened throws rather than being passed over.
void createEmptyFile(const fs::path& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out)
    throw fs::filesystem_error("Cannot create file", path,
                               std::make_error_code(std::errc::io_error));
}

// Removes whatever now stands at `destination` and moves the finished download there.
void moveIntoPlace(DownloadedFile& downloaded, const fs::path& destination) {
  std::error_code ignored;
  // symlink_status() looks at the link itself, so a dangling link, which entryExists() reports as
  // absent, is found and removed here. A failed removal is ignored, and the rename then decides
  // whether the move succeeds.
  if (fs::exists(fs::symlink_status(destination, ignored))) fs::remove(destination, ignored);
  fs::rename(downloaded.file.path(), destination);  // same folder: atomic
  // Given up only after the rename: if that throws, downloaded still holds its temporary file.
  downloaded.file.release();
}

}  // namespace

std::vector<DownloadUtils::ListedEntry> DownloadUtils::readListing(const std::string& body,
                                                                  const std::string& folder) {
  // Checked before parsing, so that an HTML page is reported as such and not as a JSON syntax
  // error.
  validateJSONResponse(body, folder);
  const nlohmann::json listing = nlohmann::json::parse(body);
  if (!listing.is_array()) throw HuggingFaceDownloadError::invalidResponse();
  // The whole array is checked before any entry is used: one element that is not an object rejects
  // the listing, while an object without a string path and type is merely skipped below.
  for (const auto& item : listing)
    if (!item.is_object()) throw HuggingFaceDownloadError::invalidResponse();

  std::vector<ListedEntry> entries;
  for (const auto& item : listing) {
    const auto path = item.find("path");
    const auto type = item.find("type");
    if (path == item.end() || type == item.end() || !path->is_string() || !type->is_string())
      continue;
    const std::string entryPath = path->get<std::string>();
    const std::string entryType = type->get<std::string>();
    if (entryType != "file" && entryType != "directory") continue;
    // An unsafe path rejects the whole listing instead of dropping the one entry. Entries of other
    // types were skipped above, so their paths are not judged.
    requireSafeRepositoryPath(entryPath);
    if (entryType == "directory") {
      // A folder may only list folders strictly below itself, so the walk always ends.
      if (entryPath == folder || (!folder.empty() && !startsWith(entryPath, folder + "/")))
        throw HuggingFaceDownloadError::unsafeListing(entryPath);
      entries.push_back({entryPath, true, -1});
    } else {
      // -1 means that the size is unknown. It must stay distinct from 0, because the download
      // loops create an empty file for 0 without asking the server.
      std::int64_t size = -1;
      const auto sizeValue = item.find("size");
      if (sizeValue != item.end() && sizeValue->is_number_integer())
        size = sizeValue->get<std::int64_t>();
      entries.push_back({entryPath, false, size});
    }
  }
  return entries;
}

const AppLogger& DownloadUtils::logger() {
  static const AppLogger instance("DownloadUtils");
  return instance;
}

// Built on first use and kept for the life of the process, so the proxy settings are read once and
// later changes to them have no effect here.
const HttpSession& DownloadUtils::sharedSession() {
  static const HttpSession session(ModelRegistry::configureProxySettings());
  return session;
}

// The variables are tried in the order given and the first one that is set wins.
std::optional<std::string> DownloadUtils::huggingFaceToken() {
  for (const char* name : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN"})
    if (const char* value = std::getenv(name)) return std::string(value);
  return std::nullopt;
}

HttpRequest DownloadUtils::makeRequest(const std::string& url) {
  HttpRequest request;
  request.url = url;
  request.timeoutInterval = requestTimeout;
  if (auto token = huggingFaceToken()) {
    request.authorization = "Bearer " + *token;
    // The host and port come from the registry's base URL, not from url, so the request states
    // which host the token is meant for even when url points elsewhere.
    if (auto hub = detail::parseUrl(ModelRegistry::baseURL()))
      request.authorizedHost = hub->host + ":" + std::to_string(hub->effectivePort);
  }
  return request;
}

void DownloadUtils::validateJSONResponse(const std::string& body, const std::string& path) {
  // Accept bodies that are not UTF-8 (the JSON reader judges them).
  std::size_t i = 0;
  while (i < body.size()) {
    const auto c = static_cast<unsigned char>(body[i]);
    // The top bits of the first byte give the sequence length: 0xC3 starts two bytes, 0xE2 three
    // and 0xF0 four. A stray continuation byte such as 0x80 gives 0 and ends the check.
    std::size_t length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (length == 0 || i + length > body.size()) return;
    for (std::size_t k = 1; k < length; ++k)
      if ((static_cast<unsigned char>(body[i + k]) >> 6) != 2) return;
    i += length;
  }
  auto isSpace = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  std::size_t begin = 0;
  std::size_t end = body.size();
  while (begin < end && isSpace(static_cast<unsigned char>(body[begin]))) ++begin;
  while (end > begin && isSpace(static_cast<unsigned char>(body[end - 1]))) --end;
  const std::string trimmed = body.substr(begin, end - begin);
  std::string lowered = trimmed;
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // No JSON text can begin with "<", so that alone marks a page. The doctype is searched for in
  // the lowered copy, so its case does not matter.
  if (!(startsWith(trimmed, "<") || lowered.find("<!doctype html") != std::string::npos)) return;
  // The first 100 characters (code points) of the trimmed text.
  std::size_t cut = 0;
  // Counts characters, not bytes: after each first byte the inner loop takes in the continuation
  // bytes, so the snippet does not end in the middle of a character.
  for (int characters = 0; cut < trimmed.size() && characters < 100; ++characters) {
    ++cut;
    while (cut < trimmed.size() && (static_cast<unsigned char>(trimmed[cut]) >> 6) == 2) ++cut;
  }
  throw HuggingFaceDownloadError::htmlErrorResponse(path, trimmed.substr(0, cut));
}

// Goes down from the filesystem root one component at a time. A file in the way is replaced by a
// folder only at or below root. With root m/r and target m/r/a/b, a file at m/r/a is removed,
// while a file at m raises not_a_directory and stays untouched.
void DownloadUtils::createDirectoryRobustly(const fs::path& target, const fs::path& root) {
  const fs::path absolute = fs::absolute(target).lexically_normal();
  const fs::path boundary = fs::absolute(root).lexically_normal();
  fs::path current = absolute.root_path();
  for (const auto& component : absolute.relative_path()) {
    if (component.empty()) continue;
    current /= component;
    std::error_code ec;
    // status() follows links, so a link to a folder passes as a folder.
    const fs::file_status status = fs::status(current, ec);
    if (fs::is_directory(status)) continue;
    if (fs::exists(status)) {
      if (!isAtOrBelow(current, boundary))
        throw fs::filesystem_error("A file stands where a folder belongs", current,
                                   std::make_error_code(std::errc::not_a_directory));
      logger().warning("Removing file blocking directory creation: " + current.string());
      fs::remove(current);
      fs::create_directory(current);
      continue;
    }
    // Nothing can exist below the first missing component, so the rest of the path is made in one
    // call.
    fs::create_directories(absolute);
    return;
  }
}

DownloadedFile DownloadUtils::downloadWithProgress(const HttpRequest& request,
                                                   const fs::path& temporaryFolder,
                                                   const HttpSession::ByteProgress& onProgress) {
  return sharedSession().download(request, temporaryFolder, onProgress);
}

// Fetches the files the required models need and reports progress from 0 to 0.5. Throws on the
// first file that fails; files already moved into place stay and are skipped by the next call.
void DownloadUtils::downloadRepo(Repo repo, const fs::path& modelsDirectory,
                                 const std::optional<std::string>& variant,
                                 const ProgressHandler& progressHandler) {
  const std::string& folderName = repoFolderName(repo);
  logger().info("Downloading " + folderName + " from HuggingFace...");
  const fs::path repoFolder = modelsDirectory / folderName;
  fs::create_directories(repoFolder);

  const ModelNameSet required = ModelNames::getRequiredModelNames(repo, variant);
  const std::optional<std::string>& subPath = repoSubPath(repo);
  // The trailing slash keeps a model named M from matching files of M2. With the sub-path s, the
  // name M becomes "s/M/". A required name that is a plain file matches no prefix and has to be
  // kept by its file ending.
  std::vector<std::string> prefixes;
  for (const auto& name : required)
    prefixes.push_back(subPath ? *subPath + "/" + name + "/" : name + "/");

  auto startsWithPrefix = [&](const std::string& path) {
    return std::any_of(prefixes.begin(), prefixes.end(),
                       [&](const std::string& p) { return startsWith(path, p); });
  };
  // True for folders on the way to a model. It also admits the model's own folder: "s/M" does not
  // start with "s/M/", but "s/M/" starts with "s/M" plus a slash.
  auto prefixBelow = [&](const std::string& path) {
    return std::any_of(prefixes.begin(), prefixes.end(),
                       [&](const std::string& p) { return startsWith(p, path + "/"); });
  };

  Lister lister;
  lister.remotePath = repoRemotePath(repo);
  lister.rateLimitMessage = "Rate limited while listing files";
  if (subPath) {
    const std::string variantFolder = *subPath + "/";
    // variantFolder is captured by value because it ends with this block, while the selection is
    // used later by lister.list(). The other captures live as long as the function.
    lister.selection.descend = [&, variantFolder](const std::string& path) {
      return path == *subPath || startsWith(path, variantFolder) || startsWithPrefix(path) ||
             prefixBelow(path);
    };
    // Inside the sub-path, .json, .model and .bin files are kept wherever they lie; other files
    // only when they belong to a required model or when no model is named.
    lister.selection.keep = [&, variantFolder](const std::string& path) {
      if (!startsWith(path, variantFolder)) return false;
      if (endsWith(path, ".json") || endsWith(path, ".model")) return true;
      return prefixes.empty() || startsWithPrefix(path) || endsWith(path, ".bin");
    };
  } else {
    lister.selection.descend = [&](const std::string& path) {
      return prefixes.empty() || startsWithPrefix(path) || prefixBelow(path);
    };
    // The .json and .txt files kept this way lie at the top or in folders that descend let
    // through, since other folders are not listed at all.
    lister.selection.keep = [&](const std::string& path) {
      return prefixes.empty() || startsWithPrefix(path) || endsWith(path, ".json") ||
             endsWith(path, ".txt");
    };
  }

  if (progressHandler) progressHandler({0.0, DownloadPhase::listing()});
  lister.list(subPath ? *subPath : std::string(), 0);
  const auto& files = lister.files;
  logger().info("Found " + std::to_string(files.size()) + " files to download");

  std::int64_t totalBytes = 0;
  for (const auto& f : files) totalBytes = addSize(totalBytes, f.size);
  std::int64_t completedBytes = 0;
  const auto n = static_cast<std::int64_t>(files.size());

  for (std::int64_t i = 0; i < n; ++i) {
    const RemoteFile& file = files[static_cast<std::size_t>(i)];
    std::string local = file.path;
    // The sub-path is not repeated on disk: "s/M/x" is stored as "M/x" in the repository's folder.
    // The check for required models at the end looks there by plain name.
    if (subPath && startsWith(local, *subPath + "/")) local = local.substr(subPath->size() + 1);
    const fs::path destination = joinInside(repoFolder, local, file.path);

    // Presence alone counts; size and content are not compared. The size is still added, so that
    // the next progress report includes files from earlier runs.
    if (entryExists(destination)) {
      completedBytes = addSize(completedBytes, file.size);
      continue;
    }
    createDirectoryRobustly(destination.parent_path(), repoFolder);
    if (file.size == 0) {
      createEmptyFile(destination);
      continue;
    }
    const std::string url =
        ModelRegistry::resolveModel(repoRemotePath(repo), detail::percentEncodePath(file.path));
    const HttpRequest request = makeRequest(url);
    DownloadedFile downloaded;
    if (progressHandler) {
      const std::int64_t before = completedBytes;
      downloaded = downloadWithProgress(
          request, destination.parent_path(),
          [&, before, i](std::int64_t written, std::int64_t) {
            // With no known size there is nothing to divide by, so progress then moves only once
            // per finished file.
            if (totalBytes < 1) return;
            // The cap is needed because a file can turn out larger than its listed size. With 200
            // bytes in total, 50 done before and 50 written, the fraction is 0.25.
            const double fraction =
                std::min(0.5, static_cast<double>(addSize(before, written)) * 0.5 /
                                  static_cast<double>(totalBytes));
            progressHandler({fraction, DownloadPhase::downloading(i, n)});
          });
    } else {
      downloaded = sharedSession().download(request, destination.parent_path());
    }
    // The status is judged before the move, so the body of an error reply does not end up at the
    // destination, where the next run would take it for the finished file.
    const long status = downloaded.response.statusCode;
    if (isRateLimitStatus(status))
      throw HuggingFaceDownloadError::rateLimited(status, "Rate limited while downloading " + file.path);
    if (status < 200 || status > 299) throw HuggingFaceDownloadError::downloadFailed(file.path, status);
    moveIntoPlace(downloaded, destination);

    completedBytes = addSize(completedBytes, file.size);
    if ((i + 1) % 10 == 0 || i + 1 == n)
      logger().info("Downloaded " + std::to_string(i + 1) + "/" + std::to_string(n) + " files");
    if (progressHandler) {
      // Without known sizes the files are counted instead: three of four give 0.375.
      const double fraction = totalBytes < 1 ? static_cast<double>(i + 1) * 0.5 / static_cast<double>(n)
                                             : static_cast<double>(completedBytes) * 0.5 /
                                                   static_cast<double>(totalBytes);
      progressHandler({fraction, DownloadPhase::downloading(i + 1, n)});
    }
  }

  // The listing need not contain every required model, so success is decided by what is now on
  // disk, including files from earlier runs.
  for (const auto& name : required)
    if (!entryExists(repoFolder / name)) throw HuggingFaceDownloadError::modelNotFound(name);
  logger().info("Downloaded all required models for " + folderName);
}

// Fetches everything below one folder, without selection or progress. Unlike downloadRepo(), it
// keeps the full repository path: "s/x" is stored as destination/s/x.
void DownloadUtils::downloadSubdirectory(Repo repo, const std::string& subdirectory,
                                         const fs::path& destination) {
  Lister lister;
  lister.remotePath = repoRemotePath(repo);
  lister.slashForTopFolder = true;
  lister.rateLimitMessage = "Rate limited while listing files in ";
  lister.appendPath = true;
  lister.selection.descend = [](const std::string&) { return true; };
  lister.selection.keep = [](const std::string&) { return true; };
  lister.list(subdirectory, 0);
  const auto& files = lister.files;
  logger().info("Found " + std::to_string(files.size()) + " files in " + subdirectory);

  const auto n = static_cast<std::int64_t>(files.size());
  for (std::int64_t i = 0; i < n; ++i) {
    const RemoteFile& file = files[static_cast<std::size_t>(i)];
    const fs::path target = joinInside(destination, file.path, file.path);
    if (entryExists(target)) continue;
    // No blocking file is cleared away here: a file standing where a folder belongs makes this
    // call throw.
    fs::create_directories(target.parent_path());
    if (file.size == 0) {
      createEmptyFile(target);
      continue;
    }
    const std::string url =
        ModelRegistry::resolveModel(repoRemotePath(repo), detail::percentEncodePath(file.path));
    DownloadedFile downloaded = sharedSession().download(makeRequest(url), target.parent_path());
    const long status = downloaded.response.statusCode;
    if (isRateLimitStatus(status))
      throw HuggingFaceDownloadError::rateLimited(status, "Rate limited while downloading " + file.path);
    if (status < 200 || status > 299) throw HuggingFaceDownloadError::downloadFailed(file.path, status);
    moveIntoPlace(downloaded, target);
    if ((i + 1) % 5 == 0 || i + 1 == n)
      logger().info("Downloaded " + std::to_string(i + 1) + "/" + std::to_string(n) + " " +
                    subdirectory + " files");
  }
  logger().info("Downloaded " + subdirectory + " from " + repoFolderName(repo));
}

// Returns the body of the first 2xx reply. Any other status counts as a failed attempt and is
// retried, and after the last attempt that attempt's own exception reaches the caller with its
// type intact.
std::string DownloadUtils::fetchHuggingFaceFile(const std::string& url,
                                                const std::string& description,
                                                std::int64_t maxAttempts, double minBackoff) {
  const HttpRequest request = makeRequest(url);
  // Zero or a negative count still gives one attempt, and a backoff that is negative or not finite
  // means no wait.
  const std::int64_t attempts = std::max<std::int64_t>(1, maxAttempts);
  const double backoff = std::isfinite(minBackoff) && minBackoff > 0 ? minBackoff : 0.0;
  for (std::int64_t attempt = 1;; ++attempt) {
    std::exception_ptr failure;
    std::string reason;
    try {
      std::string body;
      const HttpResponse response = sharedSession().data(request, body);
      if (isRateLimitStatus(response.statusCode))
        throw HuggingFaceDownloadError::rateLimited(response.statusCode,
                                                    "HTTP " + std::to_string(response.statusCode));
      if (response.statusCode < 200 || response.statusCode > 299)
        throw HuggingFaceDownloadError::invalidResponse();
      return body;
    } catch (const tasks::CancellationError&) {
      throw;  // a cancelled fetch ends at once, never retried
    } catch (const std::exception& e) {
      failure = std::current_exception();
      reason = e.what();
    }
    if (attempt >= attempts) std::rethrow_exception(failure);
    // The wait doubles each time: a backoff of 1 s and four attempts give waits of 1, 2 and 4 s,
    // with none after the last failure.
    const double delay = backoff * std::pow(2.0, static_cast<double>(attempt - 1));
    logger().warning("Download attempt " + std::to_string(attempt) + " for " + description +
                     " failed: " + reason + ". Retrying in " + formatOneDecimal(delay) + "s.");
    // Runs outside the try block, so a cancellation during the wait leaves the function at once
    // and is not taken for another failed attempt.
    cancellableSleep(delay);
  }
}

// One attempt with no check of the status: the caller must look at the response before using the
// body.
std::pair<std::string, HttpResponse> DownloadUtils::fetchWithAuth(const std::string& url) {
  std::string body;
  HttpResponse response = sharedSession().data(makeRequest(url), body);
  return {std::move(body), std::move(response)};
}

}  // namespace kelmora
