/*
 * Starts a child with its three standard streams on pipes and splits the reading between two
 * threads. Standard error is drained by a background thread into errText_ under errLock_. Standard
 * output is read on the calling thread, by write() and readLine(), into outBuffer_, so lines that
 * arrive during a write wait there for the next read. wait() stores the result in status_, which
 * the destructor and standardError() consult.
 */
#include "platform/testing/Subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace orvek::testing {

namespace {

// Close-on-exec leaves the child only the ends duplicated onto descriptors 0 to 2. If it inherited
// the write end of its own input, closeInput() would not bring it end of file.
void makePipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
}

}  // namespace

Subprocess::Subprocess(const std::string& program, const std::vector<std::string>& arguments,
                       const Environment& environment) {
  // Writing to a child that has gone must fail with EPIPE, not end the test process.
  ::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  makePipe(in);
  makePipe(out);
  makePipe(err);

  // Keyed by name so an override replaces the inherited entry; splitting at the first '=' keeps
  // "A=b=c" as A with value "b=c".
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [key, value] : environment) {
    if (value)
      env[key] = *value;
    else
      env.erase(key);
  }
  std::vector<std::string> envStrings;
  for (const auto& [key, value] : env) envStrings.push_back(key + "=" + value);
  // These pointers refer into envStrings, so that vector must be complete before they are taken
  // and must outlive the spawn.
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argStrings{program};
  argStrings.insert(argStrings.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  // The child's ends are closed here whether or not the spawn worked: a write end left open in
  // this process would keep the readers from reaching end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // posix_spawn returns the error number itself, so rc, not errno, goes to strerror.
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
  }
  stdin_ = in[1];
  // Non-blocking on our side only, so write() can interleave with draining the child's output.
  ::fcntl(stdin_, F_SETFL, ::fcntl(stdin_, F_GETFL) | O_NONBLOCK);
  stdout_ = out[0];
  stderr_ = err[0];
  // Reads all along, so a child with much to say on standard error does not block on a full pipe
  // while the test reads its output.
  errReader_ = std::thread([this] {
    char buffer[4096];
    for (;;) {
      ssize_t n = ::read(stderr_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      std::lock_guard guard(errLock_);
      errText_.append(buffer, static_cast<std::size_t>(n));
    }
  });
}

Subprocess::~Subprocess() {
  closeInput();
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    wait();
  }
  // Joined before stderr_ is closed, because the thread reads that descriptor.
  if (errReader_.joinable()) errReader_.join();
  if (stdout_ >= 0) ::close(stdout_);
  if (stderr_ >= 0) ::close(stderr_);
}

bool Subprocess::write(const std::string& bytes) {
  if (stdin_ < 0) return false;
  // The child may answer while it reads: keep draining its standard output into the buffer
  // while writing, or a long input would fill both pipes and block the two sides on each other.
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    // poll skips a negative descriptor. After end of output the pipe would otherwise report a
    // hang-up on each pass and turn this loop into a spin.
    pollfd fds[2] = {{stdin_, POLLOUT, 0}, {outEnded_ ? -1 : stdout_, POLLIN, 0}};
    int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[1].revents & (POLLIN | POLLHUP)) readAvailableOutput();
    if (fds[0].revents & (POLLERR | POLLHUP)) return false;
    if (!(fds[0].revents & POLLOUT)) continue;
    ssize_t n = ::write(stdin_, data, left);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    // A non-blocking pipe may take only part of the bytes; the rest goes on the next pass.
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

void Subprocess::readAvailableOutput() {
  char buffer[65536];
  ssize_t n = ::read(stdout_, buffer, sizeof buffer);
  if (n < 0) return;  // EINTR: the caller polls again
  if (n == 0) {
    outEnded_ = true;
    return;
  }
  outBuffer_.append(buffer, static_cast<std::size_t>(n));
}

void Subprocess::closeInput() {
  if (stdin_ >= 0) ::close(stdin_);
  stdin_ = -1;
}

// The buffer is searched before the clock is checked, so a line already read is returned even with
// no time left. With "a\nb" buffered and output ended, the calls give "a", "b", then none.
std::optional<std::string> Subprocess::readLine(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto newline = outBuffer_.find('\n');
    if (newline != std::string::npos) {
      std::string line = outBuffer_.substr(0, newline);
      outBuffer_.erase(0, newline + 1);
      return line;
    }
    if (outEnded_) {
      if (outBuffer_.empty()) return std::nullopt;
      std::string line = std::move(outBuffer_);
      outBuffer_.clear();
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{stdout_, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    readAvailableOutput();
  }
}

// Each readLine() gets only the time left, so the timeout bounds the whole call, not each line.
std::vector<std::string> Subprocess::readAllLines(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<std::string> lines;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return lines;
    auto line = readLine(left);
    if (!line) return lines;
    lines.push_back(std::move(*line));
  }
}

int Subprocess::wait() {
  // A child can be reaped only once, so later calls return the stored status.
  if (status_) return *status_;
  int raw = 0;
  while (::waitpid(pid_, &raw, 0) < 0) {
    if (errno != EINTR) {
      status_ = -1;
      return -1;
    }
  }
  // A child killed by SIGKILL (9) gives 137.
  status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  return *status_;
}

std::string Subprocess::standardError() {
  // Joined before taking errLock_, which the reader needs to append its last bytes.
  if (status_ && errReader_.joinable()) errReader_.join();
  std::lock_guard guard(errLock_);
  return errText_;
}

}  // namespace orvek::testing
