/*
 * Drives HttpSession against FakeHub servers on the loopback address and checks its timeout,
 * proxy, redirect and size limit rules. Each test builds its own hub, so recorded requests and
 * overrides do not mix. Failures are checked by exception type and exact message, which makes the
 * message texts part of what these tests fix.
 */
#include "speech/infrastructure/HttpSession.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "FakeHub.h"
#include "platform/testing/ExpectThrow.h"
#include "platform/testing/TempDir.h"

namespace kelmora {
namespace {

using orvek::testing::expectThrowWhat;
using testing::FakeHub;

const std::string repo = "Owner/repo";

TEST(HttpSessionTest, IdleTimeoutNotTotalTimeout) {
  FakeHub hub;
  hub.addFile(repo, "slow.bin", "");
  hub.addFile(repo, "stalled.bin", "");
  // Six chunks 300 ms apart: 1.8 s in total, never idle for a second.
  hub.setFile(repo, "slow.bin",
              {.body = std::string(6 * 1024, 's'), .chunkDelay = std::chrono::milliseconds(300)});
  // The first 1 KiB arrives at once, then 5 s of silence exceed the 1 s interval.
  hub.setFile(repo, "stalled.bin",
              {.body = std::string(4096, 't'), .stall = std::chrono::milliseconds(5000)});
  HttpSession session;
  orvek::testing::TempDir temp;
  std::int64_t lastWritten = 0;
  std::int64_t expected = 0;
  DownloadedFile slow = session.download(
      {.url = hub.baseUrl() + "/" + repo + "/resolve/main/slow.bin", .timeoutInterval = 1}, temp.path(),
      [&](std::int64_t written, std::int64_t total) {
        lastWritten = written;
        expected = total;
      });
  EXPECT_EQ(slow.response.statusCode, 200);
  EXPECT_EQ(orvek::testing::readFile(slow.file.path()), std::string(6 * 1024, 's'));
  // The last progress call must report the full 6144 bytes, and the total must equal the announced
  // length.
  EXPECT_EQ(lastWritten, 6 * 1024);
  EXPECT_EQ(expected, 6 * 1024);

  expectThrowWhat<HttpSessionError>(
      [&] {
        session.download(
            {.url = hub.baseUrl() + "/" + repo + "/resolve/main/stalled.bin", .timeoutInterval = 1},
            temp.path());
      },
      "The request timed out.");
  // Only the finished download is left, still under its temporary name.
  std::size_t files = 0;
  // A single entry proves that the timed-out transfer left no partial file behind.
  for (const auto& e : std::filesystem::directory_iterator(temp.path())) {
    ++files;
    EXPECT_EQ(e.path(), slow.file.path());
  }
  EXPECT_EQ(files, 1u);
}

TEST(HttpSessionTest, ProxyComesOnlyFromTheSessionSettings) {
  FakeHub proxy;
  FakeHub direct;
  direct.addFile(repo, "a.txt", "direct");
  // libcurl's own variables must not apply: they point at the proxy.
  setenv("http_proxy", proxy.baseUrl().c_str(), 1);
  setenv("HTTP_PROXY", proxy.baseUrl().c_str(), 1);
  setenv("ALL_PROXY", proxy.baseUrl().c_str(), 1);
  std::string body;
  HttpSession plain;
  EXPECT_EQ(plain.data({.url = direct.baseUrl() + "/" + repo + "/resolve/main/a.txt"}, body).statusCode, 200);
  EXPECT_EQ(body, "direct");
  // Reading the right body is not enough; the empty record shows that the proxy was never
  // contacted.
  EXPECT_TRUE(proxy.requests().empty());

  // Here the second hub acts as the proxy. The host models.example need not resolve, because the
  // request goes to the proxy's address.
  HttpSession proxied(ProxySettings{.https = std::nullopt, .http = ProxyEndpoint{"127.0.0.1", proxy.port()}});
  // The hub answers this with its fallback 404, which data() returns as an ordinary response
  // rather than throwing.
  proxied.data({.url = "http://models.example/Owner/repo/resolve/main/a.txt"}, body);
  ASSERT_EQ(proxy.requests().size(), 1u);
  // A plain HTTP proxy receives the absolute URL as the request target, not just the path.
  EXPECT_EQ(proxy.requests()[0].target, "http://models.example/Owner/repo/resolve/main/a.txt");
  // The environment belongs to the whole process, so later tests would see these values too.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "ALL_PROXY"}) unsetenv(name);
}

TEST(HttpSessionTest, RedirectsAreFollowedWithinLimits) {
  FakeHub hub;
  hub.addFile(repo, "target.txt", "arrived");
  hub.setFile(repo, "hop.txt", {.redirectTo = hub.baseUrl() + "/" + repo + "/resolve/main/target.txt"});
  // Redirects to itself, so only a limit on the number of hops can end the request.
  hub.setFile(repo, "loop.txt", {.redirectTo = hub.baseUrl() + "/" + repo + "/resolve/main/loop.txt"});
  // A redirect must not lead from HTTP to a local file; the scheme is checked again on each hop
  // that a server names.
  hub.setFile(repo, "file.txt", {.redirectTo = "file:///etc/passwd"});
  HttpSession session;
  std::string body;
  const HttpResponse r = session.data({.url = hub.baseUrl() + "/" + repo + "/resolve/main/hop.txt"}, body);
  EXPECT_EQ(body, "arrived");
  // The response carries the final URL, not the one requested.
  EXPECT_EQ(r.url, hub.baseUrl() + "/" + repo + "/resolve/main/target.txt");
  expectThrowWhat<HttpSessionError>(
      [&] { session.data({.url = hub.baseUrl() + "/" + repo + "/resolve/main/loop.txt"}, body); },
      "Too many HTTP redirects.");
  expectThrowWhat<HttpSessionError>(
      [&] { session.data({.url = hub.baseUrl() + "/" + repo + "/resolve/main/file.txt"}, body); },
      "Unsupported URL.");
  // 5000 bytes against the limit of 1000 passed below.
  hub.addFile(repo, "big.txt", std::string(5000, 'b'));
  expectThrowWhat<HttpSessionError>(
      [&] { session.data({.url = hub.baseUrl() + "/" + repo + "/resolve/main/big.txt"}, body, 1000); },
      "The response is larger than allowed.");
}

}  // namespace
}  // namespace kelmora
