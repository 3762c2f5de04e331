/*
 * Runs an HTTP server on a loopback port with its own listening thread and answers GET requests
 * for listings and files, with a 404 for other paths. Each handler records the request first,
 * copies the matching override or stored content under mutex_, and calls serve() once that lock is
 * released. Test threads fill the maps and read the record through the same mutex, so content can
 * change while the hub runs.
 */
#include "FakeHub.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <set>

namespace kelmora::testing {

FakeHub::FakeHub() : server_(std::make_unique<httplib::Server>()) {
  // One request per connection, so no worker stays tied to a client that keeps its connection
  // open.
  server_->set_keep_alive_max_count(1);
  // Takes mutex_ itself, so handlers must call it before they lock. They capture it by value
  // because this local ends with the constructor.
  auto record = [this](const httplib::Request& req) {
    std::lock_guard lock(mutex_);
    Recorded r;
    r.target = req.target;
    r.hadAuthorization = req.has_header("Authorization");
    r.authorization = req.get_header_value("Authorization");
    requests_.push_back(r);
  };
  // "/api/models/Owner/repo/tree/main/a/b" gives repo "Owner/repo" and folder "a/b"; without a
  // folder the second group is unmatched and reads as "".
  server_->Get(R"(/api/models/([^/]+/[^/]+)/tree/main(?:/(.*))?)",
               [this, record](const httplib::Request& req, httplib::Response& res) {
                 record(req);
                 const std::string repo = req.matches[1];
                 const std::string folder = req.matches.size() > 2 ? std::string(req.matches[2]) : "";
                 Behaviour behaviour;
                 {
                   // The lock must end before listingBody() runs, which takes the same
                   // non-recursive mutex.
                   std::lock_guard lock(mutex_);
                   auto it = listingOverrides_.find(repo + "|" + folder);
                   if (it != listingOverrides_.end()) behaviour = it->second;
                 }
                 serve(behaviour, behaviour.body ? *behaviour.body : listingBody(repo, folder), &res);
               });
  server_->Get(R"(/([^/]+/[^/]+)/resolve/main/(.+))",
               [this, record](const httplib::Request& req, httplib::Response& res) {
                 record(req);
                 const std::string repo = req.matches[1];
                 const std::string path = req.matches[2];
                 Behaviour behaviour;
                 behaviour.contentType = "application/octet-stream";
                 std::string body;
                 bool found = false;
                 {
                   std::lock_guard lock(mutex_);
                   auto it = fileOverrides_.find(repo + "|" + path);
                   // The override replaces the whole Behaviour, so its own contentType (JSON
                   // unless set) displaces the octet-stream default.
                   if (it != fileOverrides_.end()) behaviour = it->second;
                   auto r = files_.find(repo);
                   if (r != files_.end()) {
                     auto f = r->second.find(path);
                     if (f != r->second.end()) {
                       body = f->second.content;
                       found = true;
                     }
                   }
                 }
                 // An override that only slows or truncates still needs a stored file to serve;
                 // without one, the answer is this 404.
                 if (!found && !behaviour.body && !behaviour.redirectTo) {
                   behaviour.status = 404;
                   behaviour.contentType = "text/plain";
                   body = "Entry not found";
                 }
                 serve(behaviour, behaviour.body ? *behaviour.body : body, &res);
               });
  // Registered last because httplib tries handlers in order and this pattern matches every path.
  server_->Get(R"(.*)", [record](const httplib::Request& req, httplib::Response& res) {
    record(req);
    res.status = 404;
    res.set_content("Not found", "text/plain");
  });
  // Binding before the thread starts fixes port_ early, and the wait below lets a test connect as
  // soon as the constructor returns.
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeHub::~FakeHub() {
  // Set before stop() so that a paused response ends within about 5 ms instead of holding up the
  // shutdown.
  stopping_ = true;
  server_->stop();
  thread_.join();
}

std::string FakeHub::baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeHub::addFile(const std::string& repo, const std::string& path, std::string content,
                      bool listSize) {
  std::lock_guard lock(mutex_);
  files_[repo][path] = File{std::move(content), listSize};
}

void FakeHub::setListing(const std::string& repo, const std::string& folder, Behaviour behaviour) {
  std::lock_guard lock(mutex_);
  listingOverrides_[repo + "|" + folder] = std::move(behaviour);
}

void FakeHub::setFile(const std::string& repo, const std::string& path, Behaviour behaviour) {
  std::lock_guard lock(mutex_);
  fileOverrides_[repo + "|" + path] = std::move(behaviour);
}

// Returns a copy, so callers can loop over it without the lock while new requests arrive.
std::vector<FakeHub::Recorded> FakeHub::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t FakeHub::fileRequestCount() const {
  std::size_t count = 0;
  for (const auto& r : requests())
    if (r.target.find("/resolve/main/") != std::string::npos) ++count;
  return count;
}

void FakeHub::clearRequests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

// Lists one level only. With files "a.txt", "d/x" and "d/y/z", folder "" gives file "a.txt" and
// directory "d"; folder "d" gives file "d/x" and directory "d/y".
std::string FakeHub::listingBody(const std::string& repo, const std::string& folder) const {
  std::lock_guard lock(mutex_);
  nlohmann::json entries = nlohmann::json::array();
  auto r = files_.find(repo);
  // An unknown repository lists as an empty array, with status 200 unless overridden.
  if (r == files_.end()) return entries.dump();
  // The trailing slash keeps folder "enc" from matching "encoder/x".
  const std::string prefix = folder.empty() ? "" : folder + "/";
  std::set<std::string> folders;
  for (const auto& [path, file] : r->second) {
    if (path.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string rest = path.substr(prefix.size());
    const auto slash = rest.find('/');
    if (slash != std::string::npos) {
      // The set reports a directory once however many files lie below it.
      folders.insert(prefix + rest.substr(0, slash));
      continue;
    }
    nlohmann::json entry = {{"type", "file"}, {"path", path}, {"oid", "0"}};
    if (file.listSize) entry["size"] = file.content.size();
    entries.push_back(entry);
  }
  for (const auto& f : folders) entries.push_back({{"type", "directory"}, {"path", f}, {"oid", "0"}});
  return entries.dump();
}

// A redirect wins over status, body and delays. The void pointer keeps httplib::Response out of
// the header.
void FakeHub::serve(const Behaviour& behaviour, std::string body, void* opaque) {
  auto& res = *static_cast<httplib::Response*>(opaque);
  if (behaviour.redirectTo) {
    res.status = 302;
    res.set_header("Location", *behaviour.redirectTo);
    return;
  }
  res.status = behaviour.status;
  const bool plain = !behaviour.truncateAfter && behaviour.chunkDelay.count() == 0 &&
                     behaviour.stall.count() == 0;
  if (plain) {
    res.set_content(body, behaviour.contentType.c_str());
    return;
  }
  // The provider runs after the handler has returned, so it shares ownership of the body and
  // copies the behaviour.
  auto shared = std::make_shared<std::string>(std::move(body));
  const std::size_t limit = behaviour.truncateAfter.value_or(shared->size());
  res.set_content_provider(
      shared->size(), behaviour.contentType.c_str(),
      [this, shared, limit, behaviour](size_t offset, size_t, httplib::DataSink& sink) {
        // Sleeps in 5 ms slices so that the destructor can interrupt a long stall.
        auto pause = [this](std::chrono::milliseconds total) {
          const auto end = std::chrono::steady_clock::now() + total;
          while (!stopping_ && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        };
        if (offset >= limit || stopping_) return false;  // closes the connection early
        pause(behaviour.chunkDelay);
        // With 5000 bytes and truncateAfter 1500, the chunks are 1024 and 476 bytes; the next call
        // sees offset 1500 and aborts, short of the announced length.
        const std::size_t n = std::min<std::size_t>({1024, limit - offset, shared->size() - offset});
        sink.write(shared->data() + offset, n);
        if (offset == 0) pause(behaviour.stall);
        return true;
      });
}

}  // namespace kelmora::testing
