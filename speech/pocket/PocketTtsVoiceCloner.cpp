/*
 * Turns a recording into a voice prompt and stores prompts as files. A recording is resampled,
 * checked for length, padded to whole frames and run through the encoder, whose output is copied
 * into one flat list of floats, frame after frame. Saved files hold just those floats with no
 * header, so loading works out the frame count from the file size. Both ways of getting a prompt
 * limit it to maxVoiceFrames: cloning cuts the surplus, loading refuses the file.
 */
#include "speech/pocket/PocketTtsVoiceCloner.h"

#include <cstdio>
#include <cstring>
#include <fstream>

#include "platform/coreml/MLFeatureProvider.h"
#include "speech/infrastructure/AssetDownloader.h"
#include "speech/infrastructure/AudioConverter.h"

namespace kelmora {

namespace fs = std::filesystem;

namespace {

const AppLogger& logger() {
  static const AppLogger instance("PocketTtsVoiceCloner");
  return instance;
}

std::string oneDecimal(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

std::string shapeText(const std::vector<std::int64_t>& shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
  return text + "]";
}

}  // namespace

std::vector<float> PocketTtsVoiceCloner::loadAudio(const fs::path& file) {
  try {
    // Starts from the converter's default format and changes only the sample rate, which must
    // match the one cloneVoice uses to compute the duration.
    AudioFormat target = AudioConverter::defaultTargetFormat();
    target.sampleRate = sampleRate;
    auto samples = AudioConverter(target, false).resampleAudioFile(file);
    if (samples.empty()) throw PocketTTSError::processingFailed("Audio file contains no samples");
    return samples;
  } catch (const std::exception& e) {
    throw PocketTTSError::processingFailed(std::string("Failed to load audio file: ") + e.what());
  }
}

PocketTtsVoiceData PocketTtsVoiceCloner::cloneVoice(const fs::path& audioFile, const coreml::MLModel& encoder) {
  return cloneVoice(loadAudio(audioFile), encoder);
}

PocketTtsVoiceData PocketTtsVoiceCloner::cloneVoice(const std::vector<float>& samples, const coreml::MLModel& encoder) {
  // Measured before padding, so the added zeros cannot lift a short recording over the minimum.
  const double duration = static_cast<double>(samples.size()) / sampleRate;
  if (duration < minDurationSeconds) {
    throw PocketTTSError::processingFailed("Audio too short for voice cloning: " + oneDecimal(duration) + "s (minimum " +
                                           oneDecimal(minDurationSeconds) + "s required)");
  }
  if (duration > maxDurationSeconds) {
    throw PocketTTSError::processingFailed("Audio too long for voice cloning: " + oneDecimal(duration) + "s (maximum " +
                                           oneDecimal(maxDurationSeconds) + "s allowed)");
  }
  std::vector<float> padded = samples;
  // The remainder test matters: without it, a recording that already fills its last frame would
  // gain a whole frame of silence. If frameSize were 4, 10 samples would become 12 and 12 would
  // stay 12.
  if (padded.size() % frameSize != 0) padded.resize(padded.size() + frameSize - padded.size() % frameSize, 0.0f);
  logger().info("Encoding " + std::to_string(padded.size()) + " samples (" + oneDecimal(duration) + "s)");
  auto audio = std::make_shared<coreml::MLMultiArray>(std::vector<std::int64_t>{1, 1, static_cast<std::int64_t>(padded.size())},
                                                      coreml::MLMultiArrayDataType::float32);
  // The tensor was created with the padded length, so the byte count matches at 4 bytes per
  // float32.
  std::memcpy(audio->dataPointer(), padded.data(), padded.size() * 4);
  const auto out = encoder.prediction(coreml::MLDictionaryFeatureProvider({{"audio", coreml::MLFeatureValue(audio)}}));
  // A missing output becomes null here and ends in the error below instead of a null access.
  const auto value = out->featureValue("conditioning");
  const auto conditioning = value ? value->multiArrayValue() : nullptr;
  if (!conditioning) throw PocketTTSError::processingFailed("Failed to get conditioning output from encoder");
  // Checked before anything is read: [1, F, 1024] of 32- or 16-bit floats.
  const auto& shape = conditioning->shape();
  const auto type = conditioning->dataType();
  if (shape.size() != 3 || shape[0] != 1 || shape[1] < 1 || shape[2] != PocketTtsConstants::embeddingDim ||
      (type != coreml::MLMultiArrayDataType::float32 && type != coreml::MLMultiArrayDataType::float16)) {
    throw PocketTTSError::processingFailed("Unexpected conditioning output from encoder: shape " + shapeText(shape) +
                                           ", expected [1, frames, 1024] of 32- or 16-bit floats");
  }
  const std::int64_t frameCount = shape[1], width = shape[2];
  // Surplus frames are dropped from the end, so the prompt keeps the start of the recording.
  const std::int64_t frames = std::min<std::int64_t>(frameCount, maxVoiceFrames);
  logger().info("Encoded " + std::to_string(frameCount) + " frames, using " + std::to_string(frames));
  std::vector<float> prompt(static_cast<std::size_t>(frames * width));
  for (std::int64_t f = 0; f < frames; ++f) {
    for (std::int64_t d = 0; d < width; ++d) {
      // Reading value by value lets 16-bit and 32-bit outputs share one path, which a raw copy
      // would not. Frame 2, value 5 lands at index 2,053.
      prompt[static_cast<std::size_t>(f * width + d)] = static_cast<float>(conditioning->valueAt({0, f, d}));
    }
  }
  return {std::move(prompt), static_cast<int>(frames)};
}

void PocketTtsVoiceCloner::saveVoice(const PocketTtsVoiceData& voice, const fs::path& file) {
  // Writes the floats in the machine's own byte order, 4,096 bytes per frame; 10 frames make
  // 40,960 bytes, logged as 40 KB. loadVoice depends on this layout, so both must change together.
  std::string bytes(voice.audioPrompt.size() * 4, '\0');
  std::memcpy(bytes.data(), voice.audioPrompt.data(), bytes.size());
  AssetDownloader::defaultDataWriter()(bytes, file);
  logger().info("Saved voice to " + file.filename().string() + " (" + std::to_string(bytes.size() / 1024) + " KB)");
}

PocketTtsVoiceData PocketTtsVoiceCloner::loadVoice(const fs::path& file) {
  constexpr std::int64_t width = PocketTtsConstants::embeddingDim;
  const auto size = static_cast<std::int64_t>(fs::file_size(file));  // a failure passes through
  auto checkSize = [&](std::int64_t b) {
    const std::int64_t c = b / 4;
    // The first test is needed for tiny files: their float count is 0, which would pass the
    // remainder test. 8,192 bytes hold 2,048 floats, or 2 frames; 6,000 bytes hold 1,500 floats
    // and are refused.
    if (b < 4 || c % width != 0) {
      throw PocketTTSError::processingFailed("Invalid voice file size: " + std::to_string(b) +
                                             " bytes (not divisible by embedding dim " + std::to_string(width) + ")");
    }
    if (c / width > maxVoiceFrames) {
      throw PocketTTSError::processingFailed("Voice file too large: " + std::to_string(c / width) + " frames (max " +
                                             std::to_string(maxVoiceFrames) + ")");
    }
  };
  checkSize(size);  // before reading: a huge file is refused unread
  std::ifstream in(file, std::ios::binary);
  if (!in) throw fs::filesystem_error("cannot open voice file", file, std::make_error_code(std::errc::io_error));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto b = static_cast<std::int64_t>(bytes.size());
  // The file may have changed since its size was read, so the bytes actually received are checked
  // too, and everything below uses their count.
  checkSize(b);
  std::vector<float> prompt(static_cast<std::size_t>(b / 4));
  // Copied as bytes because a character buffer may not be read through a float pointer.
  std::memcpy(prompt.data(), bytes.data(), prompt.size() * 4);
  const auto frames = static_cast<int>(static_cast<std::int64_t>(prompt.size()) / width);
  logger().info("Loaded voice from " + file.filename().string() + ": " + std::to_string(frames) + " frames (" +
                std::to_string(b / 1024) + " KB)");
  return {std::move(prompt), frames};
}

}  // namespace kelmora
