/*
 * Verifies the cleanup model's folder, loads it through the backend and runs cleanups on it. A
 * cleanup loads the model on demand, builds the context and instructions, then collects the
 * streamed pieces into one trimmed string. The container and the verification result are shared
 * state under `lock_`; the methods ending in Locked expect the caller to hold it already. A
 * cleanup holds the lock until it returns, so a load or a dropped prompt waits for it.
 */
#include "speech-helper/LocalCleanupEngine.h"

#include "platform/mlx/Memory.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>

#include "platform/tasks/Cancellation.h"
#include "speech-helper/CleanupPrompt.h"
#include "speech-helper/HelperError.h"
#include "speech-helper/detail/Text.h"

namespace orvek {

namespace fs = std::filesystem;

namespace {

constexpr const char* kReadyMarker = ".orvek-ready";
constexpr const char* kStandardFolder = "orvek-format-v4-mlx";
constexpr const char* kPreviewFolder = "qwen2.5-0.5b-instruct-4bit";
constexpr const char* kLegacyFolder = "qwen2.5-1.5b-instruct-4bit";
// A marker is a digest, or in the preview layout a short text; anything longer is not one.
constexpr std::uintmax_t kMaxMarkerBytes = 1 << 20;

// The text is returned untrimmed, so a marker that ends in a line feed does not equal the digest
// it is compared with.
std::optional<std::string> readMarker(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    // Checked after each block, so an oversized file is given up at most one buffer past the limit
    // instead of being read whole.
    if (text.size() > kMaxMarkerBytes) {
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  if (!detail::isValidUtf8(text)) return std::nullopt;
  return text;
}

}  // namespace

// O_NOFOLLOW makes the open fail when the last path component is a symbolic link; links in parent
// folders are still followed. A failure at any later step gives none, not the digest of a part of
// the file.
std::optional<std::string> sha256OfFile(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
  std::vector<unsigned char> buffer(1 << 20);
  while (ok) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    // A read interrupted by a signal has delivered nothing, so it is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    ok = EVP_DigestUpdate(ctx, buffer.data(), static_cast<std::size_t>(n)) == 1;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (ok) ok = EVP_DigestFinal_ex(ctx, digest, &length) == 1;
  // Freeing a null context does nothing, so a failed allocation can take this same way out.
  EVP_MD_CTX_free(ctx);
  ::close(fd);
  if (!ok) return std::nullopt;
  static const char hex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: the byte 0x0A becomes "0a". The digits must be lowercase because the result
    // is compared with the digest table as plain text.
    text += hex[digest[i] >> 4];
    text += hex[digest[i] & 0xF];
  }
  return text;
}

fs::path runningProgramDirectory() {
  std::error_code ec;
  // The link names the running executable. On failure the empty path tells
  // hasPackagedMLXMetalLibrary() that there is no folder to search.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe.lexically_normal().parent_path();
}

CleanupBackend CleanupBackend::standard() {
  CleanupBackend backend;
  backend.loadContainer = [](const fs::path&) -> std::shared_ptr<CleanupModel> {
    // This backend can check a folder but not load one; the backend from runtimeCleanupBackend()
    // has a real loader.
    throw HelperError::cleanupRuntimeIncomplete();
  };
  backend.mlxBackendAvailable = [] { return mx::isAvailable(); };
  backend.programDirectory = runningProgramDirectory;
  return backend;
}

LocalCleanupEngine::LocalCleanupEngine(CleanupBackend backend, CleanupModelDigests digests)
    : backend_(std::move(backend)), digests_(std::move(digests)) {}

bool LocalCleanupEngine::previewLayout() {
  const char* value = std::getenv("ORVEK_V4_PREVIEW_LAYOUT");
  return value && std::string(value) == "1";
}

std::optional<fs::path> LocalCleanupEngine::mlxModelDirectory() {
  const char* dir = std::getenv("ORVEK_CLEANUP_MODEL_DIR");
  // Unset and empty both mean that no folder is configured, which isMLXDownloadedLocked() answers
  // with false.
  if (!dir || !*dir) return std::nullopt;
  return fs::path(dir) / (previewLayout() ? kPreviewFolder : kStandardFolder);
}

fs::path LocalCleanupEngine::mlxReadyMarker() {
  if (auto folder = mlxModelDirectory()) return *folder / kReadyMarker;
  // Without a folder the caller still gets a path. The download check builds its own marker path
  // and does not use this one.
  return fs::temp_directory_path() / kReadyMarker;
}

bool LocalCleanupEngine::isMLXDownloaded() {
  std::lock_guard guard(lock_);
  return isMLXDownloadedLocked();
}

// Goes from cheap to costly: the marker first, then the folder listing, then a hash of each file.
// The marker is read on each call that has a folder, while the hashing is not repeated once it has
// succeeded.
bool LocalCleanupEngine::isMLXDownloadedLocked() {
  auto folder = mlxModelDirectory();
  if (!folder) return false;
  const bool preview = previewLayout();
  auto marker = readMarker(*folder / kReadyMarker);
  if (!marker) return false;
  auto weights = digests_.find("model.safetensors");
  // In the standard layout the marker must hold the digest of the weights, so a table without that
  // entry counts as not downloaded. The preview layout only needs a readable marker.
  if (!preview && (weights == digests_.end() || *marker != weights->second)) return false;
  if (verifiedFiles_) return true;

  if (!preview) {
    std::set<std::string> expected;
    for (const auto& [name, digest] : digests_) expected.insert(name);
    // The marker is not in the digest table, so it is added by hand. The sets must match exactly:
    // with six files in the table the folder holds seven names, and an extra file fails like a
    // missing one.
    expected.insert(kReadyMarker);
    std::set<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(*folder, ec), end; !ec && it != end; it.increment(ec))
      names.insert(it->path().filename().string());
    // An error also ends the loop, so `ec` is tested here to keep a partial listing from being
    // compared.
    if (ec || names != expected) return false;
  }

  for (const auto& [name, digest] : digests_) {
    fs::path path = *folder / name;
    std::error_code ec;
    // symlink_status looks at the entry itself, while the status call below follows links, so a
    // link has to be ruled out first.
    auto link = fs::symlink_status(path, ec);
    if (ec || fs::is_symlink(link)) return false;
    auto status = fs::status(path, ec);
    if (ec || !fs::is_regular_file(status)) return false;
    auto actual = sha256OfFile(path);
    if (!actual || *actual != digest) return false;
  }
  // Set only after the whole table has matched; a failed pass leaves it unset and the next call
  // checks again.
  verifiedFiles_ = true;
  return true;
}

bool LocalCleanupEngine::hasPackagedMLXMetalLibrary() {
  // The files are looked for only when the backend does not report itself available; an unset
  // function counts as no answer.
  if (backend_.mlxBackendAvailable && backend_.mlxBackendAvailable()) return true;
  fs::path folder = backend_.programDirectory ? backend_.programDirectory() : fs::path();
  if (folder.empty()) return false;
  std::error_code ec;
  return fs::exists(folder / "mlx.metallib", ec) ||
         fs::exists(folder / "Resources" / "mlx.metallib", ec);
}

void LocalCleanupEngine::removeLegacyMLXDownloads() {
  std::lock_guard guard(lock_);
  auto folder = mlxModelDirectory();
  if (!folder) return;
  // The legacy folder is a sibling of the current model folder, under the same configured
  // directory.
  fs::path legacy = folder->parent_path() / kLegacyFolder;
  std::error_code ec;
  // If both paths resolve to the same place, for example through a link, removal would delete the
  // model in use.
  if (fs::weakly_canonical(legacy, ec) == fs::weakly_canonical(*folder, ec)) return;
  ec.clear();
  fs::remove_all(legacy, ec);  // a missing folder or a permission problem is ignored
}

bool LocalCleanupEngine::hasContainer() {
  std::lock_guard guard(lock_);
  return mlxContainer_ != nullptr;
}

void LocalCleanupEngine::dropKeptPrompt() {
  std::lock_guard guard(lock_);
  if (mlxContainer_) mlxContainer_->dropKeptPrompt();
}

void LocalCleanupEngine::loadMLXFromDisk() {
  std::lock_guard guard(lock_);
  loadLocked();
}

void LocalCleanupEngine::loadLocked() {
  auto folder = mlxModelDirectory();
  // The download check comes first, so when the runtime is missing too, the host is told about the
  // model.
  if (!folder || !isMLXDownloadedLocked()) throw HelperError::cleanupModelNotDownloaded();
  if (!hasPackagedMLXMetalLibrary()) throw HelperError::cleanupRuntimeIncomplete();
  // If the loader throws, the assignment does not happen and an earlier container stays in place.
  mlxContainer_ = backend_.loadContainer(*folder);
}

namespace {
// The kept state's key and where the fixed instructions end, for a cleanup in `writingTone`.
CleanupPromptPrefix promptPrefix(const std::optional<std::string>& writingTone) {
  // The fixed instructions come first, the request's context after them, then the tone.
  return {writingTone ? "tone:" + *writingTone : "no tone", LocalCleanupPrompt::instructions("", std::nullopt).size()};
}
}  // namespace

void LocalCleanupEngine::keepFixedPrompt() {
  std::lock_guard guard(lock_);
  if (!mlxContainer_) return;
  // Any request's prompt shares the fixed instructions up to its context with this one.
  const std::string instructions =
      LocalCleanupPrompt::instructions(LocalCleanupPrompt::contextJson("other", {}, std::nullopt), std::nullopt);
  // The state is stored under the key for no tone. A cleanup with a tone has another key, and
  // ChatSessionCleanupModel, which holds one state, then replaces this one.
  mlxContainer_->keepCleanupPrefix(instructions, promptPrefix(std::nullopt), ".");
}

// Gives none when nothing is loaded and the folder does not verify; load errors, a bad context and
// cancellation are thrown. The last parameter is unnamed and has no effect.
std::optional<std::string> LocalCleanupEngine::cleanup(
    const std::string& text, const std::string& applicationCategory,
    const std::vector<CleanupDictionaryTerm>& dictionaryTerms,
    const std::optional<std::string>& writingTone, const std::optional<std::string>&) {
  std::lock_guard guard(lock_);
  tasks::checkCancellation();
  if (!mlxContainer_ && isMLXDownloadedLocked()) {
    loadLocked();
  } else if (mlxContainer_ && !isMLXDownloadedLocked()) {
    // The folder no longer verifies: nothing computed from it before is reused.
    mlxContainer_->dropKeptPrompt();
  }
  if (!mlxContainer_) return std::nullopt;

  std::string context = LocalCleanupPrompt::contextJson(applicationCategory, dictionaryTerms,
                                                        writingTone);
  if (!detail::isValidUtf8(context)) throw HelperError::invalidCleanupContext();
  std::string instructions = LocalCleanupPrompt::instructions(context, writingTone);
  const CleanupPromptPrefix prefix = promptPrefix(writingTone);

  std::string result;
  // The token limit follows the dictated text alone, not the instructions: 1000 bytes of text
  // allow 500 tokens.
  mlxContainer_->streamCleanup(instructions, prefix, text, LocalCleanupPrompt::tokenLimit(text),
                               [&](const std::string& piece) {
                                 // Throwing from the piece handler is what stops a running
                                 // generation: ChatSessionCleanupModel cancels it, waits for its
                                 // task and rethrows.
                                 tasks::checkCancellation();
                                 result += piece;
                               });
  // Catches a cancellation that came after the last piece, or when there was no piece at all, so
  // its result is not returned.
  tasks::checkCancellation();
  return detail::trimWhitespace(result);
}

}  // namespace orvek
