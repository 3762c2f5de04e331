#pragma once
// Runs a program as a child process for tests that drive it as its host would: write lines to
// its standard input, read lines from its standard output, collect its standard error.
//
//   Subprocess helper(ORVEK_LOCAL_SPEECH_PATH, {}, {{"ORVEK_CLEANUP_MODEL_DIR", dir}});
//   helper.writeLine(R"({"id":"1","type":"unload"})");
//   auto line = helper.readLine();          // none at end of output or after the timeout
//   helper.closeInput();
//   EXPECT_EQ(helper.wait(), 0);
//
// The child gets the test's environment with the given overrides (a value of none unsets the
// variable). The destructor kills a child that is still running.

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace orvek::testing {

class Subprocess {
 public:
  using Environment = std::map<std::string, std::optional<std::string>>;

  Subprocess(const std::string& program, const std::vector<std::string>& arguments = {},
             const Environment& environment = {});
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  // Writes all of `bytes` to the child's standard input (false when the pipe is closed).
  bool write(const std::string& bytes);
  bool writeLine(const std::string& line) { return write(line + "\n"); }
  void closeInput();

  // The next line of standard output without its line feed; none at end of output or when no
  // line arrives within `timeout`.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Every remaining line until end of output (or the timeout).
  std::vector<std::string> readAllLines(
      std::chrono::milliseconds timeout = std::chrono::seconds(60));

  // Waits for the child to end; its exit status, or 128 + signal number when killed.
  int wait();
  // Everything the child wrote to standard error so far (complete after wait()).
  std::string standardError();

 private:
  // Reads what the child's standard output has now into the buffer (end of output noted).
  void readAvailableOutput();
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  int stderr_ = -1;
  std::string outBuffer_;
  bool outEnded_ = false;
  std::optional<int> status_;
  std::mutex errLock_;
  std::string errText_;
  std::thread errReader_;
};

}  // namespace orvek::testing
