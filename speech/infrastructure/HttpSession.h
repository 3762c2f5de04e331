#pragma once
// The HTTP(S) client of the speech package's downloads, over libcurl.
//
//   HttpSession session(ModelRegistry::configureProxySettings());
//   std::string body;
//   HttpResponse r = session.data({.url = url}, body);
//   TemporaryFile file = session.download({.url = url}, folder, onBytes);
//
// Contract:
// - Only http and https URLs; redirects (301/302/303/307/308) are followed here, at most 16.
// - The proxy comes only from the session's settings (per scheme of each URL); libcurl's own
//   proxy variables never apply.
// - `timeoutInterval` is an idle time-out: a transfer fails only after that many seconds
//   without a byte, so large files may take as long as they need.
// - The `authorization` header is sent only to `authorizedHost` (host and port) and only over
//   https or to a loopback address; a redirect elsewhere drops it.
// - The current task's cancellation (tasks::currentToken()) aborts the transfer at once and
//   throws tasks::CancellationError.
// - A download is written to a private temporary file in the folder the caller names; it is
//   deleted again unless the caller takes it (TemporaryFile::release()).
// - Any status is returned as it is; transport failures throw HttpSessionError.
// Sessions are immutable and may be used from several threads at once.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "speech/infrastructure/ModelRegistry.h"

namespace kelmora {

// A transport failure (no complete answer): refused connection, time-out, lost connection,
// TLS failure, too many redirects, an answer larger than allowed.
class HttpSessionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  static HttpSessionError timedOut();
  static HttpSessionError cannotConnect();
  static HttpSessionError cannotFindHost();
  static HttpSessionError connectionLost();
  static HttpSessionError secureConnectionFailed();
  static HttpSessionError tooManyRedirects();
  static HttpSessionError unsupportedURL();
  static HttpSessionError responseTooLarge();
  static HttpSessionError cannotWriteFile();
  static HttpSessionError unknown(const std::string& detail);
};

struct HttpRequest {
  std::string url;
  double timeoutInterval = 1800;  // seconds without progress
  std::optional<std::string> authorization{};  // the header's value, e.g. "Bearer <token>"
  std::string authorizedHost{};                // "host:port" that may receive it
};

struct HttpResponse {
  long statusCode = 0;
  std::string url;  // after redirects
  std::int64_t expectedContentLength = -1;
};

// A file that is removed when this object goes, unless released.
class TemporaryFile {
 public:
  TemporaryFile() = default;
  explicit TemporaryFile(std::filesystem::path path) : path_(std::move(path)) {}
  TemporaryFile(TemporaryFile&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TemporaryFile& operator=(TemporaryFile&& other) noexcept;
  ~TemporaryFile();
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Stops the removal (the file has been moved or handed on).
  void release() { path_.clear(); }

 private:
  std::filesystem::path path_;
};

struct DownloadedFile {
  TemporaryFile file;
  HttpResponse response;
};

class HttpSession {
 public:
  // Called with (bytes written so far, bytes expected or -1) as a 2xx body arrives.
  using ByteProgress = std::function<void(std::int64_t written, std::int64_t expected)>;

  explicit HttpSession(std::optional<ProxySettings> proxy = std::nullopt);

  const std::optional<ProxySettings>& proxySettings() const { return proxy_; }

  // Fetches the body into memory; a body beyond `maxBytes` fails with responseTooLarge.
  HttpResponse data(const HttpRequest& request, std::string& body,
                    std::size_t maxBytes = 512u << 20) const;

  // Streams the body into a new temporary file inside `temporaryFolder` (which must exist).
  DownloadedFile download(const HttpRequest& request, const std::filesystem::path& temporaryFolder,
                          const ByteProgress& onProgress = {}) const;

  // A transfer's sink; public only for the implementation's callbacks.
  struct Sink;

 private:
  HttpResponse perform(const HttpRequest& request, Sink& sink) const;
  std::optional<ProxySettings> proxy_;
};

}  // namespace kelmora
