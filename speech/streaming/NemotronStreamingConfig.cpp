/*
 * Turns a model folder's metadata.json into a geometry struct and checks that its numbers fit
 * together. Reading is lenient: from() starts with the defaults, and the two read helpers
 * overwrite a field when its key holds a usable value. Checking is strict but separate, because
 * from() does not call validate(); a caller that sizes arrays from the result has to do so first.
 * The chunk size functions translate between milliseconds, folder names and repositories.
 */
#include "speech/streaming/NemotronStreamingConfig.h"

#include <cmath>

#include <fstream>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "speech/infrastructure/AppLogger.h"
#include "speech/recognition/ASRError.h"

namespace kelmora {

namespace NemotronChunkSizes {

// Matches exactly and does not round to the nearest size: 560 gives ms560, 500 gives nothing.
std::optional<NemotronChunkSize> fromRawValue(std::int64_t milliseconds) {
  for (auto size : allCases)
    if (rawValue(size) == milliseconds) return size;
  return std::nullopt;
}

std::string subdirectory(NemotronChunkSize size) { return "nemotron_coreml_" + std::to_string(rawValue(size)) + "ms"; }

Repo repo(NemotronChunkSize size) {
  switch (size) {
    case NemotronChunkSize::ms1120: return Repo::nemotronStreaming1120;
    case NemotronChunkSize::ms560: return Repo::nemotronStreaming560;
    case NemotronChunkSize::ms160: return Repo::nemotronStreaming160;
    // Leaves the switch for the return below it, so the function returns a value on every path
    // while the switch still names each enumerator.
    case NemotronChunkSize::ms80: break;
  }
  return Repo::nemotronStreaming80;
}

}  // namespace NemotronChunkSizes

namespace {

const AppLogger& logger() {
  static const AppLogger instance("NemotronStreaming");
  return instance;
}

// A missing key leaves the field alone without a word; a value of the wrong kind leaves it alone
// and logs the number that stays in use.
void readInt(const nlohmann::json& object, const char* key, std::int64_t& field) {
  const auto found = object.find(key);
  if (found == object.end()) return;
  if (found->is_number_integer()) {
    field = found->get<std::int64_t>();
    return;
  }
  if (found->is_number_unsigned() || found->is_number_float()) {
    // An unsigned value above the signed range, or a fraction, is not a signed integer.
    if (found->is_number_float()) {
      // A float is accepted when it is a whole number: 1120.0 is stored as 1120, while 1120.5
      // falls through to the warning. The limits of 9.2e18 lie just inside the signed 64-bit
      // range.
      const double v = found->get<double>();
      // Range first: converting a double beyond the integer's range is undefined.
      if (v >= -9.2e18 && v <= 9.2e18 && v == std::trunc(v)) {
        field = static_cast<std::int64_t>(v);
        return;
      }
    }
  }
  logger().warning(std::string("metadata.json: \"") + key + "\" is not an integer; using " + std::to_string(field));
}

void readShape(const nlohmann::json& object, const char* key, std::vector<std::int64_t>& field) {
  const auto found = object.find(key);
  if (found == object.end()) return;
  if (found->is_array()) {
    // Collected apart from the field so that a bad element halfway leaves the default whole: [1,
    // 24, "x"] changes nothing. Unlike readInt, a float such as 24.0 is refused here.
    std::vector<std::int64_t> values;
    bool ok = true;
    for (const auto& v : *found) {
      if (!v.is_number_integer()) {
        ok = false;
        break;
      }
      values.push_back(v.get<std::int64_t>());
    }
    if (ok) {
      field = std::move(values);
      return;
    }
  }
  logger().warning(std::string("metadata.json: \"") + key + "\" is not a list of integers; using the default");
}

}  // namespace

NemotronStreamingConfig NemotronStreamingConfig::from(const std::filesystem::path& file) {
  std::error_code ec;
  // The size is checked before the file is opened, so an oversized file is turned away without
  // being read into memory.
  const auto size = std::filesystem::file_size(file, ec);
  if (ec) throw std::runtime_error("Cannot read " + file.string() + ": " + ec.message());
  if (size > maxFileBytes) throw std::runtime_error(file.string() + " is larger than 1 MiB");
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot read " + file.string());
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto json = nlohmann::json::parse(text);
  if (!json.is_object()) throw ASRError::processingFailed("Invalid metadata.json format");
  // Starts out with the defaults from the header, which is what makes every key optional.
  NemotronStreamingConfig c;
  readInt(json, "sample_rate", c.sampleRate);
  readInt(json, "mel_features", c.melFeatures);
  readInt(json, "chunk_mel_frames", c.chunkMelFrames);
  readInt(json, "chunk_ms", c.chunkMs);
  readInt(json, "pre_encode_cache", c.preEncodeCache);
  readInt(json, "total_mel_frames", c.totalMelFrames);
  readInt(json, "vocab_size", c.vocabSize);
  readInt(json, "blank_idx", c.blankIdx);
  readInt(json, "encoder_dim", c.encoderDim);
  readInt(json, "decoder_hidden", c.decoderHidden);
  readInt(json, "decoder_layers", c.decoderLayers);
  readShape(json, "cache_channel_shape", c.cacheChannelShape);
  readShape(json, "cache_time_shape", c.cacheTimeShape);
  return c;
}

std::int64_t NemotronStreamingConfig::chunkSamples() const {
  std::int64_t samples = 0;
  // The builtin returns true on overflow. The default of 112 frames gives 17920 samples.
  if (__builtin_mul_overflow(chunkMelFrames, std::int64_t{160}, &samples))
    throw std::overflow_error("chunk_mel_frames × 160 overflows");
  return samples;
}

void NemotronStreamingConfig::validate() const {
  // Arrays the recognizer allocates from this geometry stay below 2^28 elements (1 GiB of
  // float32); real model sets are far smaller.
  constexpr std::int64_t maxElements = std::int64_t{1} << 28;
  auto fail = [](const std::string& what) { throw ASRError::processingFailed("Invalid metadata.json: " + what); };
  auto positive = [&](std::int64_t v, const char* key) {
    // Bounding each factor by 2^28 first is what makes the later products meaningful: two of them
    // multiply to at most 2^56, which fits 64 bits. Keep these checks ahead of the
    // multiplications.
    if (v < 1 || v > maxElements) fail(std::string("\"") + key + "\" must be between 1 and 2^28");
  };
  positive(melFeatures, "mel_features");
  positive(chunkMelFrames, "chunk_mel_frames");
  positive(totalMelFrames, "total_mel_frames");
  positive(decoderHidden, "decoder_hidden");
  positive(decoderLayers, "decoder_layers");
  if (preEncodeCache < 0 || preEncodeCache > totalMelFrames) fail("\"pre_encode_cache\" must be between 0 and total_mel_frames");
  // Both terms are at most 2^28 by now, so the sum cannot overflow. The defaults satisfy it with
  // 112 + 9 = 121.
  if (chunkMelFrames + preEncodeCache != totalMelFrames) fail("chunk_mel_frames + pre_encode_cache must equal total_mel_frames");
  if (blankIdx < 0 || blankIdx > std::numeric_limits<std::int32_t>::max()) fail("\"blank_idx\" must fit a 32-bit integer");
  if (melFeatures * totalMelFrames > maxElements || decoderLayers * decoderHidden > maxElements)
    fail("the mel or decoder state is too large");
  for (const auto* shape : {&cacheChannelShape, &cacheTimeShape}) {
    if (shape->empty() || shape->size() > 8) fail("a cache shape must have 1 to 8 dimensions");
    std::int64_t n = 1;
    for (auto d : *shape) {
      if (d < 1 || d > maxElements) fail("cache dimensions must be between 1 and 2^28");
      // n was at most 2^28 before this step and so is d, so the product fits and can be compared
      // afterwards. Checking after each dimension keeps that true for up to eight of them. The
      // default channel shape comes to 1 × 24 × 70 × 1024 = 1720320.
      n *= d;
      if (n > maxElements) fail("a cache is too large");
    }
  }
}

}  // namespace kelmora
