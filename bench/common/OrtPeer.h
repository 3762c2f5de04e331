#pragma once
// ONNX Runtime's CPU provider beside the stand-in in one sitting: a benchmark starts the peer
// as a child process (bench/common/ort_peer.js under node), and times the two runtimes run by
// run, alternating, so both see the same machine load.
//
// ORVEK_ORT_PEER names a folder holding the peer's scripts (gen_onnx.js) with the npm package
// onnxruntime-node installed beside them (node_modules/). The ONNX model is written there, under
// models/, from the same random weights as the benchmark's own bundle, when it is missing, by
// gen_onnx.js or by a model writer of bench/common (kokoro_generator_onnx.js); the writer's
// report (with the FLOPs it emitted) is kept beside it as MODEL.json.
// Without ORVEK_ORT_PEER a benchmark reports why and skips the peer.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#ifndef ORVEK_BENCH_COMMON_DIR
#error "ORVEK_BENCH_COMMON_DIR must name bench/common"
#endif

extern char** environ;

namespace bench {

class OrtPeer {
 public:
  // `model` is a file name under $ORVEK_ORT_PEER/models; `generate` the generator's arguments
  // that write it (without --out). The generator is the peer folder's gen_onnx.js unless
  // `generator` names another script. Throws std::runtime_error with the reason.
  static std::unique_ptr<OrtPeer> start(const std::string& model, const std::vector<std::string>& generate, int threads,
                                        const std::filesystem::path& generator = {}) {
    const char* dir = std::getenv("ORVEK_ORT_PEER");
    if (dir == nullptr || *dir == 0)
      throw std::runtime_error("set ORVEK_ORT_PEER to a folder with the peer scripts and onnxruntime-node installed");
    const std::filesystem::path peer = dir;
    const std::filesystem::path path = peer / "models" / model;
    if (!std::filesystem::exists(path)) {
      std::filesystem::create_directories(peer / "models");
      const std::string writer = (generator.empty() ? peer / "gen_onnx.js" : generator).string();
      std::vector<std::string> args = {"node", writer};
      args.insert(args.end(), generate.begin(), generate.end());
      args.push_back("--out");
      args.push_back(path.string());
      const int report = open((path.string() + ".json").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      const pid_t pid = spawn(args, -1, report);
      if (report >= 0) close(report);
      int status = 0;
      waitpid(pid, &status, 0);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !std::filesystem::exists(path))
        throw std::runtime_error(writer + " could not write " + path.string());
    }
    int toChild[2], fromChild[2];
    // Close-on-exec, so the peer holds only its own ends and sees the end of its input.
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) throw std::runtime_error("no pipe for the peer");
    setenv("NODE_PATH", (peer / "node_modules").string().c_str(), 1);
    auto p = std::unique_ptr<OrtPeer>(new OrtPeer);
    p->pid_ = spawn({"node", std::string(ORVEK_BENCH_COMMON_DIR) + "/ort_peer.js", path.string(), std::to_string(threads)},
                    toChild[0], fromChild[1]);
    close(toChild[0]);
    close(fromChild[1]);
    p->report_ = path.string() + ".json";
    p->in_ = fdopen(toChild[1], "w");
    p->out_ = fdopen(fromChild[0], "r");
    if (p->line() != "ready") throw std::runtime_error("the peer did not start (see its standard error)");
    return p;
  }

  // GFLOP of one run of the model, as its generator counted them (0 when unknown).
  double gflops() const {
    FILE* f = std::fopen(report_.c_str(), "r");
    if (f == nullptr) return 0;
    std::string text;
    for (int c; (c = std::fgetc(f)) != EOF;) text.push_back(static_cast<char>(c));
    std::fclose(f);
    const std::string key = "\"gflops\":";
    const auto at = text.find(key);
    return at == std::string::npos ? 0 : std::atof(text.c_str() + at + key.size());
  }

  // Milliseconds of one run.
  double run() {
    std::fputs("run\n", in_);
    std::fflush(in_);
    const std::string l = line();
    if (l.empty()) throw std::runtime_error("the peer stopped");
    return std::stod(l);
  }

  // The first output of one run, as float32 values.
  std::vector<float> output(const std::filesystem::path& scratch) {
    const std::string file = (scratch / "peer-output.f32").string();
    std::fputs(("save " + file + "\n").c_str(), in_);
    std::fflush(in_);
    if (line() != "saved") throw std::runtime_error("the peer did not save its output");
    std::vector<float> values(std::filesystem::file_size(file) / sizeof(float));
    FILE* f = std::fopen(file.c_str(), "rb");
    if (f == nullptr) throw std::runtime_error("cannot read " + file);
    const std::size_t got = std::fread(values.data(), sizeof(float), values.size(), f);
    std::fclose(f);
    values.resize(got);
    return values;
  }

  ~OrtPeer() {
    if (in_) std::fclose(in_);
    if (out_) std::fclose(out_);
    if (pid_ > 0) {
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }

 private:
  OrtPeer() = default;

  static pid_t spawn(const std::vector<std::string>& args, int stdinFd, int stdoutFd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdinFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdinFd, 0);
    // Only protocol lines reach the benchmark's standard output: the generator's go to stderr.
    posix_spawn_file_actions_adddup2(&actions, stdoutFd >= 0 ? stdoutFd : 2, 1);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, "node", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("node could not be started");
    return pid;
  }

  std::string line() {
    std::string s;
    for (int c; (c = std::fgetc(out_)) != EOF && c != '\n';) s.push_back(static_cast<char>(c));
    return s;
  }

  std::string report_;
  pid_t pid_ = -1;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
};

}  // namespace bench
