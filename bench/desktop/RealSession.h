#pragma once
// What the real-desktop benchmarks share: running inside a private desktop session
// (scripts/desktop-session.sh) and the test probe (desktop-probe), a GTK application that reports
// each change as a JSON line on its standard output.
//
//   int main(int argc, char** argv) {
//     benchdesktop::enterSession(argc, argv);          // returns inside the session only
//     benchdesktop::Probe probe({"--rows", "5000"});
//     ...
//   }

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace benchdesktop {

// Runs the program again inside a private desktop session unless it is in one already; the
// scene desktop is never used.
inline void enterSession(int argc, char** argv) {
  if (!std::getenv("ORVEK_BENCH_DESKTOP_SESSION")) {
    setenv("ORVEK_BENCH_DESKTOP_SESSION", "1", 1);
    std::vector<char*> args{const_cast<char*>(DESKTOP_SESSION)};
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execv(DESKTOP_SESSION, args.data());
    std::perror("desktop-session.sh");
    std::exit(2);
  }
  unsetenv("ORVEK_DESKTOP_SCENE");
}

// The probe with its options, started once its window is shown (pid 0 when it did not start);
// ended with the object. Its output is read all the time, so that the probe never waits on a
// full pipe while it is being driven.
class Probe {
 public:
  explicit Probe(const std::vector<std::string>& options = {}) {
    int out[2];
    if (pipe(out) != 0) return;
    pid_t pid = fork();
    if (pid == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      std::vector<char*> args{const_cast<char*>(DESKTOP_PROBE)};
      for (const auto& o : options) args.push_back(const_cast<char*>(o.c_str()));
      args.push_back(nullptr);
      execv(DESKTOP_PROBE, args.data());
      _exit(127);
    }
    close(out[1]);
    child_ = pid;
    reader_ = std::thread([this, fd = out[0]] { read(fd); });
    if (nextLineWith("\"ready\"").empty()) return;
    pid_ = pid;
  }
  ~Probe() {
    if (child_ > 0) {
      kill(child_, SIGTERM);
      waitpid(child_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
  }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  pid_t pid() const { return pid_; }

  // The probe's next output line that contains `text` (lines before it are dropped); empty at
  // the end of its output.
  std::string nextLineWith(const char* text) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      changed_.wait(lock, [&] { return !lines_.empty() || ended_; });
      if (lines_.empty()) return {};
      std::string line = std::move(lines_.front());
      lines_.pop_front();
      if (line.find(text) != std::string::npos) return line;
    }
  }

 private:
  void read(int fd) {
    FILE* in = fdopen(fd, "r");
    std::string line;
    int c;
    while ((c = std::fgetc(in)) != EOF) {
      if (c != '\n') {
        line += static_cast<char>(c);
        continue;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(std::move(line));
      line.clear();
      changed_.notify_all();
    }
    std::fclose(in);
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

  pid_t child_ = 0, pid_ = 0;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> lines_;
  bool ended_ = false;
};

}  // namespace benchdesktop
