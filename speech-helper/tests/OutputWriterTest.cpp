/*
 * Checks the JSON lines sent to the host, from the escaping of single values to whole lines
 * written by competing threads and the progress events built on top. The serializer is tested on
 * strings alone, the writer through a pipe, and the reporters through a file that is read back.
 * The tests open and close the descriptors themselves, and a descriptor must stay open until the
 * last write through its writer has finished.
 */
#include "speech-helper/OutputWriter.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "platform/testing/TempDir.h"
#include "speech-helper/DownloadProgressReporter.h"

namespace orvek {
namespace {

using testing::TempDir;

// Keys keep the order in which they are given. Slashes are escaped, a double with no fraction
// prints without a decimal point, and non-ASCII text passes through as raw UTF-8.
TEST(OutputWriterTest, SerialisesCompactJsonWithTheHostsEscaping) {
  EXPECT_EQ(serializeJsonLine({{"id", "a/b"}, {"ok", true}, {"n", std::int64_t{349188496}},
                               {"neg", -3}, {"f", 0.25}, {"whole", 16000.0}}),
            R"({"id":"a\/b","ok":true,"n":349188496,"neg":-3,"f":0.25,"whole":16000})");
  EXPECT_EQ(serializeJsonLine({{"t", "q\"\\\n\r\t\b\f\x01\x1f"}}),
            R"({"t":"q\"\\\n\r\t\b\f\u0001\u001f"})");
  EXPECT_EQ(serializeJsonLine({{"t", "\xE2\x80\x99 \xF0\x9F\x98\x80"}}),
            "{\"t\":\"\xE2\x80\x99 \xF0\x9F\x98\x80\"}");
  EXPECT_EQ(serializeJsonLine({}), "{}");
}

// The number of replacement marks depends on the bytes: the truncated E2 82 is a valid beginning
// and gives one, while ED A0 80 gives three and C0 AF two. The literals are split because a hex
// escape would otherwise swallow a following letter such as "b".
TEST(OutputWriterTest, LinesThatCannotBeWrittenAsIsAreRepairedNotDropped) {
  // Ill-formed UTF-8 (a stray continuation byte, a truncated sequence, an encoded surrogate,
  // an overlong slash) becomes U+FFFD.
  EXPECT_EQ(serializeJsonLine({{"t", "a\x80" "b\xE2\x82" "c\xED\xA0\x80" "d\xC0\xAF"}}),
            "{\"t\":\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
            "d\xEF\xBF\xBD\xEF\xBF\xBD\"}");
  EXPECT_EQ(serializeJsonLine({{"k\xFF", "v"}}), "{\"k\xEF\xBF\xBD\":\"v\"}");
  // JSON has no notation for infinity or NaN, so both become null and the line stays parseable.
  EXPECT_EQ(serializeJsonLine({{"x", std::numeric_limits<double>::infinity()},
                               {"y", std::nan("")}}),
            R"({"x":null,"y":null})");
}

std::string readAll(const TempDir& dir) { return testing::readFile(dir / "out"); }

TEST(OutputWriterTest, ConcurrentWritersNeverInterleaveWithinALine) {
  TempDir dir;
  int fd[2];
  ASSERT_EQ(::pipe(fd), 0);
  std::string collected;
  // The pipe must be drained while the writers run; otherwise they would block once it is full and
  // the joins below would never return.
  std::thread reader([&] {
    char buffer[65536];
    for (ssize_t n; (n = ::read(fd[0], buffer, sizeof buffer)) > 0;)
      collected.append(buffer, static_cast<std::size_t>(n));
  });
  {
    OutputWriter writer(fd[1]);
    std::vector<std::thread> threads;
    // Each thread has its own letter and payload length, so bytes from another thread would show
    // up in the comparison below.
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&, t] {
        // Lines far larger than the pipe's buffer, so each needs several write calls.
        std::string payload(200000 + t, static_cast<char>('a' + t));
        for (int i = 0; i < 20; ++i)
          writer.write({{"id", std::to_string(t)}, {"event", "progress"}, {"data", payload}});
      });
    // The writers must finish before the write end is closed, and that close must come before the
    // reader is joined, since it is what gives the reader its end of file.
    for (auto& th : threads) th.join();
    ::close(fd[1]);
  }
  reader.join();
  ::close(fd[0]);
  std::istringstream lines(collected);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    auto j = nlohmann::json::parse(line);
    int t = std::stoi(j["id"].get<std::string>());
    EXPECT_EQ(j["data"], std::string(200000 + t, static_cast<char>('a' + t)));
    ++count;
  }
  // Eight threads with 20 lines each make 160, so a lost line is noticed as well as a damaged one.
  EXPECT_EQ(count, 160);
}

class ReporterTest : public ::testing::Test {
 protected:
  // Opening happens here and not in a constructor because ASSERT_GE returns from the function on
  // failure, which a constructor does not allow.
  void SetUp() override {
    fd_ = ::open((dir_ / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd_, 0);
    writer_ = std::make_unique<OutputWriter>(fd_);
  }
  void TearDown() override { ::close(fd_); }
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    std::istringstream in(readAll(dir_));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Field order matters, as the expected text is compared with the written line character by
  // character.
  static std::string event(const std::string& phase, int percentage) {
    return R"({"id":"r","event":"progress","phase":")" + phase + R"(","percentage":)" +
           std::to_string(percentage) + "}";
  }
  TempDir dir_;
  int fd_ = -1;
  std::unique_ptr<OutputWriter> writer_;
};

TEST_F(ReporterTest, DownloadFractionsBecomeDeduplicatedPercentages) {
  DownloadProgressReporter reporter("r", writer_.get());
  using P = ProgressPhase;
  reporter.report(0.3, P::listing);  // listing is always 0
  reporter.report(0.0, P::downloading);
  reporter.report(0.25, P::downloading);
  reporter.report(0.25, P::downloading);
  reporter.report(0.0125, P::downloading);  // 2.5 rounds away from zero
  reporter.report(0.6, P::downloading);
  reporter.report(-0.2, P::downloading);
  reporter.report(std::nan(""), P::downloading);
  reporter.report(std::numeric_limits<double>::infinity(), P::downloading);
  EXPECT_EQ(lines(), (std::vector<std::string>{event("downloading", 0), event("downloading", 50),
                                               event("downloading", 3), event("downloading", 100),
                                               event("downloading", 0)}));
}

// After the first compiling report, the downloading report of 0.1 no longer yields 20 percent and
// adds no line. A listing report still writes downloading at 0, after which compiling writes
// preparing at 100 again because the previous event differs.
TEST_F(ReporterTest, CompilingSwitchesToPreparingForGood) {
  DownloadProgressReporter reporter("r", writer_.get());
  using P = ProgressPhase;
  reporter.report(0.5, P::downloading);
  reporter.report(0.6, P::compiling);
  reporter.report(0.7, P::compiling);
  reporter.report(0.1, P::downloading);
  reporter.report(0.0, P::listing);
  reporter.report(0.9, P::compiling);
  EXPECT_EQ(lines(), (std::vector<std::string>{event("downloading", 100), event("preparing", 100),
                                               event("downloading", 0), event("preparing", 100)}));
}

// The expected line is written out in full because this event carries a component field that
// event() does not produce.
TEST_F(ReporterTest, CleanupReporterWritesItsOneEvent) {
  CleanupDownloadProgressReporter reporter("r", writer_.get());
  reporter.preparing();
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         R"({"id":"r","event":"progress","component":"cleanup","phase":"preparing","percentage":100})"}));
}

}  // namespace
}  // namespace orvek
