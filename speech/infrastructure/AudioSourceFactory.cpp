/*
 * Converts an audio file to mono floats at a target rate, writes them to a temporary file and
 * returns that file as a mapped sample source. The work goes block by block through mixing,
 * resampling and writing, so the converted recording is never gathered in memory. TemporaryFile
 * deletes the file on any failure until the mapped source exists and release() is called. Standard
 * exceptions leave makeDiskBackedSource() as AudioSourceError.
 */
#include "speech/infrastructure/AudioSourceFactory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <random>
#include <system_error>

#include "speech/infrastructure/AudioConverter.h"
#include "speech/infrastructure/AudioFile.h"
#include "speech/infrastructure/detail/Decimal.h"
#include "speech/infrastructure/detail/MappedFile.h"
#include "speech/infrastructure/detail/MonoMix.h"
#include "speech/infrastructure/detail/Resampler.h"

namespace kelmora {

AudioSourceError AudioSourceError::processingFailed(const std::string& message) {
  return AudioSourceError(message);
}
AudioSourceError AudioSourceError::temporaryFileFailed(const std::filesystem::path& path) {
  return AudioSourceError("Failed to create temporary audio buffer at " + path.string());
}
AudioSourceError AudioSourceError::unsupportedFormat(const std::string& formatDescription) {
  return AudioSourceError("Unsupported audio format " + formatDescription +
                          "; failed to create converter");
}
AudioSourceError AudioSourceError::allocationFailed(const std::string& kind,
                                                    std::uint64_t frames) {
  return AudioSourceError("Failed to allocate " + kind + " buffer (" + std::to_string(frames) +
                          " frames)");
}
AudioSourceError AudioSourceError::conversionFailed(const std::string& description) {
  return AudioSourceError("Audio conversion failed: " + description);
}
AudioSourceError AudioSourceError::readFailed(const std::string& description) {
  return AudioSourceError("Failed while reading audio: " + description);
}
AudioSourceError AudioSourceError::missingChannelData() {
  return AudioSourceError("Missing channel data during conversion");
}
AudioSourceError AudioSourceError::creationFailed(const std::string& description) {
  return AudioSourceError("Streaming audio source creation failed: " + description);
}
AudioSourceError AudioSourceError::invalidTargetSampleRate(int sampleRate) {
  return AudioSourceError("Invalid target sample rate " + std::to_string(sampleRate) + " Hz");
}

namespace {

constexpr std::uint32_t kInputFrames = 16384;
constexpr std::uint32_t kMinOutputFrames = 1024;

// Upper-case hyphenated form of a random (version 4) UUID.
std::string randomUuid() {
  std::random_device device;
  unsigned char b[16];
  // Four 32-bit draws fill the 16 bytes.
  for (int i = 0; i < 16; i += 4) {
    const std::uint32_t r = device();
    for (int j = 0; j < 4; ++j) b[i + j] = static_cast<unsigned char>(r >> (8 * j));
  }
  // Sets the version digit to 4; the next line sets the top two bits of byte 8 to 10, so that
  // digit prints as 8, 9, A or B.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  // 32 digits, 4 hyphens and the terminating zero.
  char text[37];
  std::snprintf(text, sizeof text,
                "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0],
                b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                b[14], b[15]);
  return text;
}

// The temporary file: removed when the creation fails, kept once released.
class TemporaryFile {
 public:
  // Takes over the open descriptor and the duty to delete the path.
  TemporaryFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~TemporaryFile() {
    close();
    if (!released_) ::unlink(path_.c_str());
  }
  // A second copy would close the descriptor and unlink the path again.
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Throws std::system_error.
  void write(const float* samples, std::size_t count) {
    const char* at = reinterpret_cast<const char*>(samples);
    std::size_t left = count * sizeof(float);
    while (left > 0) {
      // write() may accept only part of the data, so the loop advances by what was taken. An
      // interrupted call is repeated, and a result of 0 is reported as EIO.
      const ssize_t wrote = ::write(fd_, at, left);
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) throw std::system_error(wrote < 0 ? errno : EIO, std::generic_category());
      at += wrote;
      left -= std::size_t(wrote);
    }
  }
  // Closing twice is harmless.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    // Marks the descriptor as closed, so the destructor does not close a number that may since
    // have been given to another file.
    fd_ = -1;
  }
  void release() { released_ = true; }

 private:
  std::filesystem::path path_;
  int fd_;
  bool released_ = false;
};

}  // namespace

AudioSourceFactory::AudioSourceFactory() : logger_("AudioSourceFactory") {}

std::filesystem::path AudioSourceFactory::temporaryFolder() {
  const char* tmp = std::getenv("TMPDIR");
  // A relative TMPDIR is ignored, as it would depend on the current directory.
  std::filesystem::path base = (tmp != nullptr && tmp[0] == '/') ? tmp : "/tmp";
  const std::filesystem::path folder = base / ("kelmora-" + std::to_string(::geteuid()));
  // An existing folder is accepted here because its type, owner and mode are checked next.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    throw std::system_error(errno, std::generic_category(), folder.string());
  }
  struct stat info {};
  // lstat() describes a symbolic link itself rather than its target, so a link fails the directory
  // test below.
  if (::lstat(folder.c_str(), &info) != 0) {
    throw std::system_error(errno, std::generic_category(), folder.string());
  }
  // The mask 077 covers the group and other permissions: mode 0755 leaves 055 and is refused, 0700
  // leaves 0.
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
    throw std::system_error(EPERM, std::generic_category(), folder.string() + " is not private");
  }
  return folder;
}

AudioSourceFactory::Made AudioSourceFactory::makeDiskBackedSource(
    const std::filesystem::path& from, int targetSampleRate) const {
  const auto start = std::chrono::steady_clock::now();
  try {
    AudioFile file(from);
    const AudioFormat input = file.processingFormat();
    const auto output = AudioFormat::monoFloat(double(targetSampleRate));
    if (!output) throw AudioSourceError::invalidTargetSampleRate(targetSampleRate);

    std::filesystem::path path;
    int fd = -1;
    try {
      // If temporaryFolder() throws, path is still empty and fd still -1, so that failure and a
      // failed open() both end in the same error below.
      path = temporaryFolder() / ("kelmora-streaming-" + randomUuid() + ".raw");
      // O_EXCL makes the call fail rather than reuse an existing file, and 0600 limits access to
      // the owner.
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    } catch (const std::system_error&) {
    }
    if (fd < 0) throw AudioSourceError::temporaryFileFailed(path);
    // Declared before the resampler and buffers so that any later exception removes the file.
    TemporaryFile temporary(path, fd);

    const double ratio = output->sampleRate / input.sampleRate;
    // Output frames for one full input block: 48000 to 16000 Hz gives ceil(16384 / 3) = 5462. For
    // 192000 to 8000 Hz it is 683, which the minimum below raises to 1024.
    const double capacity = std::ceil(ratio * double(kInputFrames));
    std::unique_ptr<detail::Resampler> resampler;
    try {
      resampler = std::make_unique<detail::Resampler>(
          input.sampleRate, output->sampleRate,
          std::size_t(std::max(capacity, double(kMinOutputFrames))));
    } catch (const AudioConverterError&) {
      throw AudioSourceError::unsupportedFormat(input.description());
    } catch (const std::bad_alloc&) {
      throw AudioSourceError::allocationFailed("output", std::uint64_t(capacity));
    }
    logger_.debug("Streaming conversion " + detail::shortestDecimal(input.sampleRate) + "Hz×" +
                  std::to_string(input.channelCount) + "ch → " +
                  detail::shortestDecimal(output->sampleRate) + "Hz×" +
                  std::to_string(output->channelCount) + "ch");

    std::int64_t written = 0;
    std::unique_ptr<AudioPcmBuffer> inputBuffer;
    try {
      inputBuffer = std::make_unique<AudioPcmBuffer>(input, kInputFrames);
    } catch (const std::bad_alloc&) {
      throw AudioSourceError::allocationFailed("input", kInputFrames);
    }
    try {
      AudioPcmBuffer& buffer = *inputBuffer;
      // All output passes through here, so `written` counts exactly the samples that reached the
      // file.
      auto sink = [&](const float* samples, std::size_t count) {
        temporary.write(samples, count);
        written += std::int64_t(count);
      };
      for (;;) {
        std::uint32_t frames = 0;
        try {
          frames = file.read(buffer, kInputFrames);
        } catch (const AudioFileError& e) {
          throw AudioSourceError::readFailed(e.what());
        }
        if (frames == 0) break;
        const std::vector<float> mono = detail::monoSamples(buffer, true);
        resampler->process(mono.data(), mono.size(), sink);
      }
      // Comes once after the last block and uses the same sink, so its output is written and
      // counted too.
      resampler->drain(sink);
    } catch (const AudioConverterError& e) {
      const std::string text = e.what();
      // conversionFailed() adds this same prefix, so it is cut from the incoming text to avoid
      // appearing twice.
      const std::string prefix = "Audio conversion failed: ";
      const auto error = AudioSourceError::conversionFailed(
          text.rfind(prefix, 0) == 0 ? text.substr(prefix.size()) : text);
      logger_.error("Streaming conversion failed before file mapping: " +
                    std::string(error.what()));
      throw error;
    } catch (const std::exception& e) {
      logger_.error("Streaming conversion failed before file mapping: " + std::string(e.what()));
      throw;
    }
    temporary.close();

    std::error_code sizeError;
    // The size is only logged; the error_code form keeps a failed query from ending the
    // conversion.
    const auto size = std::filesystem::file_size(path, sizeError);
    if (!sizeError) logger_.debug("Streaming audio temp file size=" + std::to_string(size) + " bytes");
    logger_.debug("Streaming audio total samples=" + std::to_string(written));

    auto mapping = std::make_shared<const detail::MappedFile>(path);
    DiskBackedAudioSampleSource source(std::move(mapping), path);
    // The source derives its count from the file size, which makes this an independent check on
    // `written`. A difference is logged, and the mapped count is the one returned.
    if (source.sampleCount() != written) {
      logger_.warning("Mapped sample count mismatch (reported=" +
                      std::to_string(source.sampleCount()) + ", tracked=" +
                      std::to_string(written) + "); continuing");
    }
    // Must follow the mapping: if that throws, the file is still deleted. From here on, removing
    // it is left to the source's cleanup().
    temporary.release();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return {.source = std::move(source), .loadDuration = seconds};
  } catch (const AudioSourceError&) {
    // This handler has to come first, since AudioSourceError is also a std::exception and would
    // otherwise be wrapped a second time as a creation failure.
    throw;
  } catch (const std::exception& e) {
    logger_.error("Streaming audio source creation failed: " + std::string(e.what()));
    throw AudioSourceError::creationFailed(e.what());
  }
}

}  // namespace kelmora
