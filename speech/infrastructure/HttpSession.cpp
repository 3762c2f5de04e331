/*
 * Runs HTTP GET requests over libcurl and streams the final answer's body into a sink, either a
 * string or a temporary file. data() and download() each prepare a sink and call perform(), which
 * builds a fresh libcurl transfer for each redirect hop and loops until an answer is not followed.
 * While a transfer runs, libcurl calls writeCallback for body bytes and progressCallback for
 * cancellation and idle time; both reach their state through one Transfer on perform()'s stack.
 */
#include "speech/infrastructure/HttpSession.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>

#include "platform/tasks/Cancellation.h"
#include "speech/infrastructure/detail/Url.h"

namespace kelmora {

HttpSessionError HttpSessionError::timedOut() { return HttpSessionError("The request timed out."); }
HttpSessionError HttpSessionError::cannotConnect() {
  return HttpSessionError("Could not connect to the server.");
}
HttpSessionError HttpSessionError::cannotFindHost() {
  return HttpSessionError("A server with the specified hostname could not be found.");
}
HttpSessionError HttpSessionError::connectionLost() {
  return HttpSessionError("The network connection was lost.");
}
HttpSessionError HttpSessionError::secureConnectionFailed() {
  return HttpSessionError(
      "An SSL error has occurred and a secure connection to the server cannot be made.");
}
HttpSessionError HttpSessionError::tooManyRedirects() {
  return HttpSessionError("Too many HTTP redirects.");
}
HttpSessionError HttpSessionError::unsupportedURL() { return HttpSessionError("Unsupported URL."); }
HttpSessionError HttpSessionError::responseTooLarge() {
  return HttpSessionError("The response is larger than allowed.");
}
HttpSessionError HttpSessionError::cannotWriteFile() {
  return HttpSessionError("The downloaded data could not be written to disk.");
}
HttpSessionError HttpSessionError::unknown(const std::string& detail) {
  return HttpSessionError("The network request failed: " + detail);
}

// Deletes the file held here, then takes over the other's. Without the self-assignment check the
// object would delete its own file. other.path_ is cleared by hand because a moved-from path may
// keep its text, and two objects would then remove the same file.
TemporaryFile& TemporaryFile::operator=(TemporaryFile&& other) noexcept {
  if (this != &other) {
    if (!path_.empty()) {
      std::error_code ec;
      std::filesystem::remove(path_, ec);
    }
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

TemporaryFile::~TemporaryFile() {
  if (!path_.empty()) {
    // The error_code overload does not throw on a failed removal, which matters in a destructor;
    // the failure is ignored.
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
}

// Receives the body of the final answer; bodies of redirects are dropped before they get here.
struct HttpSession::Sink {
  virtual ~Sink() = default;
  virtual bool write(const char* data, std::size_t size) = 0;
  ByteProgress progress;
  std::int64_t written = 0;
  std::int64_t expected = -1;
  // Set by write() before it returns false, so perform() can throw the real cause in place of
  // libcurl's general write error.
  std::optional<HttpSessionError> failure;
};

namespace {

constexpr int maxRedirects = 16;

void globalInit() {
  // libcurl needs its global setup before other use; call_once keeps sessions constructed on
  // several threads from running it twice.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct Transfer {
  CURL* easy = nullptr;
  HttpSession::Sink* sink = nullptr;
  const tasks::CancellationToken* token = nullptr;
  // Idle watch: the transfer fails once no byte has moved for `idleLimit`.
  std::chrono::steady_clock::duration idleLimit{};
  std::chrono::steady_clock::time_point lastActivity{};
  // No byte count equals -1, so the first progress call counts as activity and restarts the idle
  // clock.
  curl_off_t lastBytes = -1;
  bool timedOut = false;
};

size_t writeCallback(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  long status = 0;
  curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
  if (isRedirect(status)) return bytes;  // the next hop's body is the one that counts
  auto& sink = *transfer->sink;
  if (sink.written == 0) {
    curl_off_t length = -1;
    curl_easy_getinfo(transfer->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    sink.expected = length;
  }
  if (!sink.write(data, bytes)) return 0;  // aborts with CURLE_WRITE_ERROR
  sink.written += static_cast<std::int64_t>(bytes);
  // The body of an error answer such as a 404 still goes to the sink, but is not reported as
  // progress.
  if (sink.progress && status >= 200 && status < 300) sink.progress(sink.written, sink.expected);
  return bytes;
}

// libcurl calls this even while no data flows, which is what makes idle time measurable. A nonzero
// return aborts the transfer with the same code for cancellation and time-out, so timedOut records
// which it was. With a limit of 30 s and the last byte seen at second 100, a call at second 130
// continues and the first one after it aborts.
int progressCallback(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
  auto* transfer = static_cast<Transfer*>(user);
  if (transfer->token->isCancelled()) return 1;
  const auto now = std::chrono::steady_clock::now();
  const curl_off_t moved = downloaded + uploaded;
  if (moved != transfer->lastBytes) {
    transfer->lastBytes = moved;
    transfer->lastActivity = now;
  } else if (now - transfer->lastActivity > transfer->idleLimit) {
    transfer->timedOut = true;
    return 1;
  }
  return 0;
}

// Lets a cancelling thread wake the transfer loop without touching a freed handle.
struct Waker {
  std::mutex mutex;
  CURLM* multi = nullptr;
  void wake() {
    std::lock_guard lock(mutex);
    // perform() sets multi to null under this same lock before destroying the handle, so the check
    // and the wakeup must stay together inside it.
    if (multi != nullptr) curl_multi_wakeup(multi);
  }
};

// Groups libcurl's codes into the error kinds callers see. For the rest, libcurl may leave the
// detail buffer empty, hence the fallback to its generic text for the code.
HttpSessionError transportError(CURLcode code, const char* detail) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return HttpSessionError::timedOut();
    case CURLE_COULDNT_CONNECT: return HttpSessionError::cannotConnect();
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return HttpSessionError::cannotFindHost();
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return HttpSessionError::connectionLost();
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE: return HttpSessionError::secureConnectionFailed();
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT: return HttpSessionError::unsupportedURL();
    default: break;
  }
  return HttpSessionError::unknown(detail != nullptr && *detail != '\0' ? detail
                                                                        : curl_easy_strerror(code));
}

// Called for each hop, so a redirect is judged by its own URL. The match is an exact string
// comparison that includes the port: host "example.org" with effective port 443 matches
// "example.org:443" but not "example.org".
bool mayCarryAuthorization(const detail::ParsedUrl& url, const std::string& authorizedHost) {
  if (url.scheme != "https" && !(url.scheme == "http" && detail::isLoopbackHost(url.host)))
    return false;
  return url.host + ":" + std::to_string(url.effectivePort) == authorizedHost;
}

struct MemorySink : HttpSession::Sink {
  std::string* body = nullptr;
  std::size_t maxBytes = 0;
  bool write(const char* data, std::size_t size) override {
    // Checked before appending, so the body never exceeds the limit: with maxBytes 1000 and 900
    // held, a chunk of 100 is kept and one of 101 fails.
    if (body->size() + size > maxBytes) {
      failure = HttpSessionError::responseTooLarge();
      return false;
    }
    body->append(data, size);
    return true;
  }
};

struct FileSink : HttpSession::Sink {
  int fd = -1;
  bool write(const char* data, std::size_t size) override {
    // write() may accept only part of the data, so the loop advances by what was taken; a call
    // interrupted by a signal is repeated.
    while (size > 0) {
      const ssize_t n = ::write(fd, data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failure = HttpSessionError::cannotWriteFile();
        return false;
      }
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }
};

}  // namespace

HttpSession::HttpSession(std::optional<ProxySettings> proxy) : proxy_(std::move(proxy)) {
  globalInit();
}

HttpResponse HttpSession::perform(const HttpRequest& request, Sink& sink) const {
  const tasks::CancellationToken token = tasks::currentToken();
  token.throwIfCancelled();

  std::string url = request.url;
  for (int hop = 0;; ++hop) {
    // Hop 0 is the original request and hops 1 to 16 are redirects; a 17th redirect throws before
    // it is requested.
    if (hop > maxRedirects) throw HttpSessionError::tooManyRedirects();
    auto parsed = detail::parseUrl(url);
    if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https"))
      throw HttpSessionError::unsupportedURL();

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr,
                                                                       curl_slist_free_all);
    if (!easy) throw HttpSessionError::unknown("cannot create a transfer");
    // The floor keeps a zero or negative interval from becoming a connect time-out of 0, which
    // libcurl reads as its built-in default.
    const double timeout = std::max(0.001, request.timeoutInterval);
    Transfer transfer{easy.get(), &sink, &token};
    transfer.idleLimit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(timeout));
    transfer.lastActivity = std::chrono::steady_clock::now();
    CURL* e = easy.get();
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // Following is left to the loop, so each target passes the scheme check again and gets its own
    // proxy and authorization decision.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    // Idle time-out, not a total one: connecting may take that long, and then the transfer
    // fails only when no byte has moved for that long (watched in progressCallback).
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::ceil(timeout * 1000)));
    // The proxy is ours alone: an empty value keeps libcurl from reading its variables.
    const std::optional<ProxyEndpoint>* endpoint = nullptr;
    if (proxy_) endpoint = parsed->scheme == "https" ? &proxy_->https : &proxy_->http;
    std::string proxyText;
    if (endpoint != nullptr && endpoint->has_value())
      proxyText = "http://" + (*endpoint)->host + ":" + std::to_string((*endpoint)->port);
    curl_easy_setopt(e, CURLOPT_PROXY, proxyText.c_str());
    curl_easy_setopt(e, CURLOPT_NOPROXY, "");
    if (request.authorization && mayCarryAuthorization(*parsed, request.authorizedHost)) {
      const std::string header = "Authorization: " + *request.authorization;
      // libcurl keeps only the pointer to the list, so headers must outlive the transfer; the list
      // holds its own copy of the text.
      headers.reset(curl_slist_append(nullptr, header.c_str()));
      curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
    }
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, writeCallback);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, progressCallback);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    char errorText[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errorText);

    // The multi interface lets a cancellation on another thread wake the wait at once.
    std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(),
                                                                curl_multi_cleanup);
    if (!multi) throw HttpSessionError::unknown("cannot create a transfer");
    auto waker = std::make_shared<Waker>();
    waker->multi = multi.get();
    curl_multi_add_handle(multi.get(), e);
    CURLcode result = CURLE_OK;
    {
      tasks::CancellationRegistration registration(token, [waker] { waker->wake(); });
      int running = 1;
      while (running > 0) {
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK) break;
        if (token.isCancelled()) break;
        // Sleeps until there is socket activity, a wakeup or at most one second has passed, so the
        // next perform call can run the idle check on a silent connection.
        if (running > 0) curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
      }
      int queued = 0;
      // Kept unless a completion message brings the real code, so a loop left early is not taken
      // for success.
      result = CURLE_ABORTED_BY_CALLBACK;
      while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued))
        if (message->msg == CURLMSG_DONE) result = message->data.result;
    }
    {
      std::lock_guard lock(waker->mutex);
      waker->multi = nullptr;
    }
    curl_multi_remove_handle(multi.get(), e);

    // Cancellation and idle time-out also end with a failing code, so both are tested before it;
    // otherwise they would surface as unknown errors.
    if (token.isCancelled()) throw tasks::CancellationError();
    if (transfer.timedOut) throw HttpSessionError::timedOut();
    if (result != CURLE_OK) {
      if (sink.failure) throw *sink.failure;
      throw transportError(result, errorText);
    }
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    char* location = nullptr;
    // libcurl gives the target as an absolute URL in memory owned by the easy handle, so it is
    // copied into url before the next hop frees that handle. A redirect status without a target is
    // returned as the final answer.
    curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &location);
    if (isRedirect(status) && location != nullptr) {
      url = location;
      continue;
    }
    HttpResponse response;
    response.statusCode = status;
    response.url = url;
    response.expectedContentLength = sink.expected;
    return response;
  }
}

HttpResponse HttpSession::data(const HttpRequest& request, std::string& body,
                               std::size_t maxBytes) const {
  body.clear();
  MemorySink sink;
  sink.body = &body;
  sink.maxBytes = maxBytes;
  return perform(request, sink);
}

DownloadedFile HttpSession::download(const HttpRequest& request,
                                     const std::filesystem::path& temporaryFolder,
                                     const ByteProgress& onProgress) const {
  std::string pattern = (temporaryFolder / ".download-XXXXXX").string();
  const int fd = ::mkstemp(pattern.data());  // mode 0600, unpredictable name
  if (fd < 0)
    throw std::filesystem::filesystem_error("Cannot create a temporary file", temporaryFolder,
                                            std::error_code(errno, std::generic_category()));
  // Owning the file before the transfer starts means that an exception from perform() also deletes
  // it; the descriptor is not covered and is closed separately.
  DownloadedFile result{TemporaryFile(pattern), {}};
  FileSink sink;
  sink.fd = fd;
  sink.progress = onProgress;
  try {
    result.response = perform(request, sink);
  } catch (...) {
    ::close(fd);
    throw;
  }
  // A delayed write error may show up only at close, so its result counts as part of writing the
  // file.
  if (::close(fd) != 0) throw HttpSessionError::cannotWriteFile();
  return result;
}

}  // namespace kelmora
