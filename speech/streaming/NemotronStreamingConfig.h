#pragma once
// The Nemotron streaming models' chunk sizes and the geometry each model folder declares in
// its "metadata.json".
//
//   auto config = NemotronStreamingConfig::from(folder / "metadata.json");
//   config.chunkSamples();          // chunkMelFrames × 160
//   config.validate();              // before a recognizer relies on the relations
//
// Plain values; any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "speech/infrastructure/Repo.h"

namespace kelmora {

enum class NemotronChunkSize { ms1120 = 1120, ms560 = 560, ms160 = 160, ms80 = 80 };

namespace NemotronChunkSizes {
inline constexpr NemotronChunkSize allCases[] = {NemotronChunkSize::ms1120, NemotronChunkSize::ms560,
                                                 NemotronChunkSize::ms160, NemotronChunkSize::ms80};
inline std::int64_t rawValue(NemotronChunkSize size) { return static_cast<std::int64_t>(size); }
std::optional<NemotronChunkSize> fromRawValue(std::int64_t milliseconds);
// "nemotron_coreml_" + milliseconds + "ms".
std::string subdirectory(NemotronChunkSize size);
Repo repo(NemotronChunkSize size);
}  // namespace NemotronChunkSizes

struct NemotronStreamingConfig {
  static constexpr std::uintmax_t maxFileBytes = 1u << 20;

  std::int64_t sampleRate = 16000;
  std::int64_t melFeatures = 128;
  std::int64_t chunkMelFrames = 112;
  std::int64_t chunkMs = 1120;
  std::int64_t preEncodeCache = 9;
  std::int64_t totalMelFrames = 121;
  std::int64_t vocabSize = 1024;
  std::int64_t blankIdx = 1024;
  std::int64_t encoderDim = 1024;
  std::int64_t decoderHidden = 640;
  std::int64_t decoderLayers = 2;
  std::vector<std::int64_t> cacheChannelShape{1, 24, 70, 1024};
  std::vector<std::int64_t> cacheTimeShape{1, 24, 1024, 8};

  // Reads a "metadata.json": every key optional, unknown keys ignored; a key of the wrong type
  // keeps its default and logs a warning. A file that cannot be read or is larger than
  // maxFileBytes throws std::runtime_error, malformed JSON nlohmann::json::parse_error, a
  // top level other than an object ASRError::processingFailed("Invalid metadata.json format").
  static NemotronStreamingConfig from(const std::filesystem::path& file);

  // chunkMelFrames × 160; throws std::overflow_error when that does not fit 64 bits.
  std::int64_t chunkSamples() const;
  // Throws ASRError::processingFailed("Invalid metadata.json: ...") unless the geometry is
  // usable: positive sizes, chunkMelFrames + preEncodeCache == totalMelFrames, a blank id that
  // fits 32 bits, cache shapes of positive dimensions, and every array of bounded size.
  void validate() const;

  bool operator==(const NemotronStreamingConfig&) const = default;
};

}  // namespace kelmora
