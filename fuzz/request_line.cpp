// Request lines of orvek-local-speech, read and dispatched by the helper's own loop over
// engines that answer at once: a scripted recognizer, and a cleanup model (in a verified
// model folder) that echoes its input. Answers go to /dev/null. The target leaves the working
// directory alone: libFuzzer reads its corpus and writes new inputs and findings by the paths it
// was given, which may be relative. The seeds' transcribe requests therefore name the recording
// by a path that holds wherever the fuzzer runs, /dev/fd/<kRecordingFd>.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "fuzz/FuzzInput.h"
#include "speech-helper/LocalCleanupEngine.h"
#include "speech-helper/OrvekLocalSpeech.h"
#include "speech-helper/OutputWriter.h"
#include "speech-helper/SpeechEngine.h"

namespace {

constexpr int kRecordingFd = 900;

class ScriptedRecognizer : public orvek::SpeechRecognizer {
 public:
  kelmora::ASRResult transcribe(const std::vector<float>& samples) override {
    return kelmora::ASRResult(std::to_string(samples.size()) + " samples", 1.0f,
                              static_cast<double>(samples.size()) / 16000.0, 0.01);
  }
};

class EchoModel : public orvek::CleanupModel {
 public:
  void streamResponse(const std::string& instructions, const std::string& userText, std::int64_t,
                      const std::function<void(const std::string&)>& onPiece) override {
    onPiece(instructions.substr(0, 64));
    onPiece(userText);
  }
};

struct Helper {
  orvek::fuzz::Scratch scratch;
  std::unique_ptr<orvek::SpeechEngine> engine;
  std::unique_ptr<orvek::LocalCleanupEngine> cleanupEngine;

  Helper() {
    // The test model folder of the speech helper's tests: each file holds "fixture <name>\n".
    const auto folder = scratch.path() / "cleanup" / "orvek-format-v4-mlx";
    std::filesystem::create_directories(folder);
    const orvek::CleanupModelDigests digests = {
        {"config.json", "99642b7c3763adbbef3a564833a95beba413389ae2bfd8c4d63d642ec7f95dfb"},
        {"tokenizer_config.json", "2a24b1f915ee5df3a321cdba8d1f5af0c299405c737e847f8b73b97b722b33af"},
        {"tokenizer.json", "ee833512d48e051adc441093f3518054fb48468a72391cfe07a0fc5abde32cd6"},
        {"chat_template.jinja", "565def340be8e2b5272537a98859a4d620700a17af57d913e7889d0f396a1a55"},
        {"model.safetensors.index.json", "82add7b852923a7f78677cf4bb48457230b1fd32153299eb3299815573d245ba"},
        {"model.safetensors", "12844c5cd2c22d21ee08e23a9056b2b621d19cd82a7ebe10330b801fda77e9e7"}};
    for (const auto& [name, digest] : digests)
      scratch.write("cleanup/orvek-format-v4-mlx/" + name, "fixture " + name + "\n");
    scratch.write("cleanup/orvek-format-v4-mlx/.orvek-ready", digests.at("model.safetensors"));
    const auto recording = scratch.write("a.pcm", std::string(9600, '\x01'));
    const int opened = ::open(recording.c_str(), O_RDONLY);
    if (opened < 0 || ::dup2(opened, kRecordingFd) != kRecordingFd) std::abort();
    ::close(opened);
    ::setenv("ORVEK_CLEANUP_MODEL_DIR", (scratch.path() / "cleanup").c_str(), 1);
    ::setenv("ORVEK_SPEECH_MODEL_DIR", (scratch.path() / "speech").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (scratch.path() / "data").c_str(), 1);
    ::unsetenv("ORVEK_V4_PREVIEW_LAYOUT");
    orvek::OutputWriter::setSharedDescriptor(::open("/dev/null", O_WRONLY | O_CLOEXEC));

    orvek::SpeechBackend speech;
    speech.loadRecognizer = [](const std::filesystem::path&, const orvek::ProgressHandler& progress) {
      if (progress) progress(0.5, orvek::ProgressPhase::downloading);
      return std::make_shared<ScriptedRecognizer>();
    };
    speech.resample = [](const std::vector<float>& samples, double rate) {
      return std::vector<float>(static_cast<std::size_t>(samples.size() * 16000.0 / rate));
    };
    orvek::CleanupBackend cleanup = orvek::CleanupBackend::standard();
    cleanup.loadContainer = [](const std::filesystem::path&) { return std::make_shared<EchoModel>(); };
    cleanup.mlxBackendAvailable = [] { return true; };
    engine = std::make_unique<orvek::SpeechEngine>(speech);
    cleanupEngine = std::make_unique<orvek::LocalCleanupEngine>(cleanup, digests);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static Helper helper;
  int fd = ::memfd_create("requests", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  for (std::size_t done = 0; done < size;) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  ::lseek(fd, 0, SEEK_SET);
  orvek::OrvekLocalSpeech::main(fd, *helper.engine, *helper.cleanupEngine);
  ::close(fd);
  return 0;
}
