#pragma once
// A model hub on 127.0.0.1 for tests: serves repository listings in the hub's JSON form and
// file downloads, and can be told to misbehave per path (status, HTML, slow, truncated,
// stalled, redirected). Every request is recorded.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace kelmora::testing {

class FakeHub {
 public:
  struct Behaviour {
    int status = 200;
    std::optional<std::string> body{};       // replaces the generated body
    std::string contentType = "application/json";
    std::optional<std::size_t> truncateAfter{};  // announce the full length, close after this many bytes
    std::chrono::milliseconds chunkDelay{0};   // pause before each 1 KiB chunk
    std::chrono::milliseconds stall{0};        // pause after the first chunk
    std::optional<std::string> redirectTo{};   // 302 to this URL
  };

  struct Recorded {
    std::string target;         // raw request target, percent-encoding kept
    std::string authorization;  // "" when absent
    bool hadAuthorization = false;
  };

  FakeHub();
  ~FakeHub();
  FakeHub(const FakeHub&) = delete;
  FakeHub& operator=(const FakeHub&) = delete;

  std::string baseUrl() const;  // "http://127.0.0.1:<port>"
  int port() const { return port_; }

  // A file of `repo` ("Owner/name") at `path`; listed with its size unless `listSize` is false.
  void addFile(const std::string& repo, const std::string& path, std::string content,
               bool listSize = true);
  // Overrides the answer of one listing ("" is the top folder) or one file.
  void setListing(const std::string& repo, const std::string& folder, Behaviour behaviour);
  void setFile(const std::string& repo, const std::string& path, Behaviour behaviour);

  std::vector<Recorded> requests() const;
  std::size_t fileRequestCount() const;  // requests of ".../resolve/main/..."
  void clearRequests();

 private:
  struct File {
    std::string content;
    bool listSize = true;
  };
  std::string listingBody(const std::string& repo, const std::string& folder) const;
  void serve(const Behaviour& behaviour, std::string body, void* response);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::map<std::string, std::map<std::string, File>> files_;  // repo -> path -> file
  std::map<std::string, Behaviour> listingOverrides_;         // repo + "|" + folder
  std::map<std::string, Behaviour> fileOverrides_;            // repo + "|" + path
  std::vector<Recorded> requests_;
};

}  // namespace kelmora::testing
