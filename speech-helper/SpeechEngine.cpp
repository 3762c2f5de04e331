/*
 * Turns a file of raw PCM bytes into trimmed text, using a recognizer that is loaded on first need
 * and kept until it is unloaded. A transcription holds the engine's lock from start to end: it
 * loads the recognizer if none is held, maps the file, converts the bytes to floats, resamples
 * them when the rate is not 16000, then runs the recognizer. Loading and resampling go through the
 * two functions of the backend, so the engine's own code never calls the speech package for them.
 */
#include "speech-helper/SpeechEngine.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "speech-helper/HelperError.h"
#include "speech-helper/detail/Text.h"
#include "speech/infrastructure/AudioConverter.h"
#include "speech/infrastructure/MLModelConfigurationUtils.h"
#include "speech/recognition/AsrManager.h"
#include "speech/recognition/AsrModels.h"

namespace orvek {

namespace {

std::runtime_error fileError(const std::string& path, int error) {
  return std::runtime_error("The file \"" + path + "\" couldn't be read: " +
                            std::strerror(error));
}

// The whole file at `path`, mapped when it is a non-empty regular file.
class MappedFile {
 public:
  explicit MappedFile(const std::string& path) {
    // A NUL would silently cut the path short and name another file.
    if (path.find('\0') != std::string::npos) throw fileError(path, EINVAL);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw fileError(path, errno);
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      // close() may overwrite errno, so the cause is saved first.
      int e = errno;
      ::close(fd);
      throw fileError(path, e);
    }
    // A directory can be opened read-only, so the type is checked before st_size is taken as the
    // byte count.
    if (!S_ISREG(st.st_mode)) {
      ::close(fd);
      throw fileError(path, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    }
    size_ = static_cast<std::size_t>(st.st_size);
    // mmap rejects a length of zero. An empty file therefore keeps a null data_ and size 0, and
    // the destructor has nothing to unmap.
    if (size_ > 0) {
      void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
      if (p == MAP_FAILED) {
        int e = errno;
        ::close(fd);
        throw fileError(path, e);
      }
      // A mapping outlives its descriptor, so closing fd below leaves data_ valid until the
      // destructor runs.
      data_ = static_cast<const unsigned char*>(p);
    }
    ::close(fd);
  }
  ~MappedFile() {
    if (data_) ::munmap(const_cast<unsigned char*>(data_), size_);
  }
  // A copy would unmap the same region a second time.
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  const unsigned char* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  const unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
};

// The speech package's recognizer; each transcription gets a fresh two-layer decoder state.
class AsrRecognizer : public SpeechRecognizer {
 public:
  explicit AsrRecognizer(kelmora::AsrModels models)
      : manager_(kelmora::ASRConfig::defaultConfig(), std::move(models)) {}
  kelmora::ASRResult transcribe(const std::vector<float>& samples) override {
    kelmora::TdtDecoderState state(2);
    return manager_.transcribe(samples, state, std::nullopt);
  }

 private:
  kelmora::AsrManager manager_;
};

ProgressPhase phaseOf(const kelmora::DownloadUtils::DownloadPhase& phase) {
  using Kind = kelmora::DownloadUtils::DownloadPhase::Kind;
  switch (phase.kind) {
    case Kind::listing: return ProgressPhase::listing;
    case Kind::downloading: return ProgressPhase::downloading;
    case Kind::compiling: return ProgressPhase::compiling;
  }
  // Reached only by a kind outside the three cases above.
  return ProgressPhase::downloading;
}

}  // namespace

SpeechBackend SpeechBackend::standard() {
  SpeechBackend backend;
  backend.loadRecognizer = [](const std::filesystem::path& modelDirectory,
                              const ProgressHandler& progress) -> std::shared_ptr<SpeechRecognizer> {
    kelmora::DownloadUtils::ProgressHandler handler;
    // An empty `progress` must leave `handler` empty. Wrapped in the lambda it would look like a
    // real handler and throw std::bad_function_call at the first report.
    if (progress) {
      handler = [progress](kelmora::DownloadUtils::DownloadProgress report) {
        progress(report.fractionCompleted, phaseOf(report.phase));
      };
    }
    // The load below uses the folder that the download returns, not `modelDirectory` itself.
    auto folder = kelmora::AsrModels::download(modelDirectory, false, kelmora::AsrModelVersion::v3, handler);
    auto models = kelmora::AsrModels::load(folder, std::nullopt, kelmora::AsrModelVersion::v3, handler);
    return std::make_shared<AsrRecognizer>(std::move(models));
  };
  backend.resample = [](const std::vector<float>& samples, double sampleRate) {
    return kelmora::AudioConverter(std::nullopt, false).resample(samples, sampleRate);
  };
  return backend;
}

SpeechBackend SpeechBackend::unavailable() {
  SpeechBackend backend;
  // Throws when called, not when built, so an engine with this backend can be constructed and
  // fails at its first preload or transcription.
  backend.loadRecognizer = [](const std::filesystem::path&, const ProgressHandler&)
      -> std::shared_ptr<SpeechRecognizer> { throw HelperError::speechModelUnavailable(); };
  backend.resample = [](const std::vector<float>&, double) -> std::vector<float> {
    throw HelperError::speechModelUnavailable();
  };
  return backend;
}

SpeechEngine::SpeechEngine(SpeechBackend backend) : backend_(std::move(backend)) {}

std::filesystem::path SpeechEngine::managedModelDirectory() {
  if (const char* dir = std::getenv("ORVEK_SPEECH_MODEL_DIR"); dir && *dir) return dir;
  return kelmora::MLModelConfigurationUtils::defaultModelsDirectory(kelmora::Repo::parakeetV3);
}

void SpeechEngine::preload(const ProgressHandler& progressHandler) {
  std::lock_guard guard(lock_);
  preloadLocked(progressHandler);
}

// The caller must hold lock_. If the backend throws, manager_ stays empty and the next call tries
// again; once a recognizer is held, the handler is ignored.
void SpeechEngine::preloadLocked(const ProgressHandler& progressHandler) {
  if (manager_) return;
  auto directory = managedModelDirectory();
  // Creates only the parent, not the folder itself. A bare relative name has no parent path, so
  // there is nothing to create.
  if (directory.has_parent_path()) std::filesystem::create_directories(directory.parent_path());
  manager_ = backend_.loadRecognizer(directory, progressHandler);
}

std::string SpeechEngine::transcribe(const std::string& rawPcmAt, std::int64_t sampleRate) {
  std::lock_guard guard(lock_);
  // Not preload(): that would lock the std::mutex this thread already holds.
  preloadLocked({});
  // Covers a backend that returns null instead of throwing.
  if (!manager_) throw HelperError::speechModelUnavailable();
  std::vector<float> samples;
  {
    // The inner scope unmaps the file before the slow steps, which need only the copied floats.
    // The file is opened before the rate is checked, so an unreadable path is reported ahead of a
    // bad rate.
    MappedFile file(rawPcmAt);
    if (sampleRate < 8000 || sampleRate > 96000 || file.size() % 2 != 0)
      throw HelperError::invalidAudioFormat();
    samples = pcm16ToFloat(file.data(), file.size());
  }
  if (sampleRate != 16000) samples = backend_.resample(samples, static_cast<double>(sampleRate));
  // Counted after resampling, so the limit is a duration: 4000 samples at 16 kHz are 0.25 s, or
  // about 12000 input samples at 48000.
  if (samples.size() < 4000) throw HelperError::recordingTooShort();
  auto result = manager_->transcribe(samples);
  std::string text = detail::trimWhitespace(result.text());
  if (text.empty()) throw HelperError::emptyTranscription();
  return text;
}

// Waits for a running transcription, since that holds the lock. The next transcribe() loads the
// recognizer again.
void SpeechEngine::unload() {
  std::lock_guard guard(lock_);
  manager_.reset();
}

bool SpeechEngine::hasRecognizer() {
  std::lock_guard guard(lock_);
  return manager_ != nullptr;
}

std::vector<float> pcm16ToFloat(const unsigned char* bytes, std::size_t count) {
  if (count % 2 != 0) throw HelperError::invalidAudioFormat();
  std::vector<float> samples(count / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Assembling the value from single bytes makes the result independent of the host's byte order
    // and of alignment. Bytes 00 80 give 0x8000, which is -32768 and becomes -1.0; FF 7F give
    // 32767, just below 1.0.
    auto value = static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[2 * i]) |
                                           (static_cast<std::uint16_t>(bytes[2 * i + 1]) << 8));
    samples[i] = static_cast<float>(value) / 32768.0f;
  }
  return samples;
}

}  // namespace orvek
