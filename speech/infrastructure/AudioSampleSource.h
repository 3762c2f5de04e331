#pragma once
// A count of mono float samples and a way to copy any range of them into caller-owned storage,
// so that code walking a long recording window by window need not care whether the samples sit
// in memory (ArrayAudioSampleSource) or in a mapped file on disk (DiskBackedAudioSampleSource,
// made by AudioSourceFactory).
//
//   std::vector<float> window(240000);
//   source.copySamples(window.data(), offset, int64_t(window.size()));
//
// Copy rule, the same for every source (n = sampleCount()): nothing is copied when count <= 0
// or n == 0; a negative offset counts as 0 (the count is not reduced); nothing is copied when
// offset >= n; otherwise min(count, n - offset) samples from `offset` are moved to `into`
// (overlapping storage is allowed) and the rest of the destination is left untouched.
//
// Sources are only read after creation; several threads may copy from one source at once.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

namespace kelmora {

class AudioSampleSource {
 public:
  virtual ~AudioSampleSource() = default;
  virtual std::int64_t sampleCount() const = 0;
  // `into` has room for `count` floats.
  virtual void copySamples(float* into, std::int64_t offset, std::int64_t count) const = 0;
};

class ArrayAudioSampleSource final : public AudioSampleSource {
 public:
  explicit ArrayAudioSampleSource(std::vector<float> samples) : samples_(std::move(samples)) {}
  const std::vector<float>& samples() const { return samples_; }
  std::int64_t sampleCount() const override { return std::int64_t(samples_.size()); }
  void copySamples(float* into, std::int64_t offset, std::int64_t count) const override;

 private:
  std::vector<float> samples_;
};

namespace detail {
class MappedFile;
}

// Samples in a headerless file of native-endian 32-bit floats, memory-mapped. Copies share the
// mapping and the file; the mapping goes with the last copy, the file only with cleanup().
class DiskBackedAudioSampleSource final : public AudioSampleSource {
 public:
  static constexpr int floatStride = 4;  // bytes per sample

  std::int64_t sampleCount() const override { return sampleCount_; }
  void copySamples(float* into, std::int64_t offset, std::int64_t count) const override;
  const std::filesystem::path& fileURL() const { return fileURL_; }
  // Deletes the file; a failed deletion is ignored.
  void cleanup() const;

 private:
  friend class AudioSourceFactory;
  DiskBackedAudioSampleSource(std::shared_ptr<const detail::MappedFile> mappedData,
                              std::filesystem::path fileURL);

  std::shared_ptr<const detail::MappedFile> mappedData_;
  std::filesystem::path fileURL_;
  std::int64_t sampleCount_;
};

}  // namespace kelmora
