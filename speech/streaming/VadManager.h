#pragma once
// Voice activity detection: one speech probability per 4,096-sample chunk (256 ms at 16 kHz)
// from the recurrent voice activity model, speech segments of whole audio, and start/end
// events of a stream fed one chunk at a time.
//
//   VadManager vad(VadConfig{}, modelsBase);               // modelsBase / "Models" / "silero-vad"
//   auto results = vad.process(samples);                    // 16 kHz mono
//   auto segments = vad.segmentSpeech(samples, VadSegmentationConfig{});
//   auto step = vad.processStreamingChunk(chunk, state, VadSegmentationConfig{});
//
// The model:  "audio_input" [1, 4160] (64 context samples, then the chunk), "hidden_state"
// [1, 128], "cell_state" [1, 128]  ->  outputs found by name: "vad_output" (probability, the
// first value), "new_hidden_state" and "new_cell_state" (128 values each), all 32-bit float.
//
// Operations of one manager run one at a time (one lock per operation). The state between
// chunks lives in the caller's VadState values, so one manager serves any number of streams.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "platform/coreml/MLModel.h"
#include "speech/infrastructure/ANEMemoryOptimizer.h"
#include "speech/infrastructure/AppLogger.h"
#include "speech/infrastructure/AudioConverter.h"
#include "speech/infrastructure/DownloadUtils.h"
#include "speech/streaming/VadTypes.h"

namespace kelmora {

class VadManager {
 public:
  static constexpr std::int64_t chunkSize = 4096;
  static constexpr std::int64_t sampleRate = 16000;

  // Loads the model from baseDirectory / "Models" / "silero-vad" (the default base is
  // Application Support / "Kelmora"), downloading it first when missing. Fails with the
  // download and load errors, or VadError::modelLoadingFailed.
  explicit VadManager(const VadConfig& config, const std::optional<std::filesystem::path>& baseDirectory = std::nullopt,
                      const DownloadUtils::ProgressHandler& progressHandler = {});
  // An already loaded model; downloads nothing.
  VadManager(const VadConfig& config, std::shared_ptr<coreml::MLModel> vadModel);

  static std::filesystem::path defaultBaseDirectory();

  bool isAvailable() const { return vadModel_ != nullptr; }
  const VadConfig& config() const { return config_; }
  const VadConfig& currentConfig() const { return config_; }

  // One chunk: cut or padded (with its last sample) to 4,096 samples.
  VadResult processChunk(std::span<const float> chunk, const std::optional<VadState>& inputState = std::nullopt);
  // Whole audio in chunks of 4,096 (the last padded), starting from the initial state.
  std::vector<VadResult> processAudioSamples(std::span<const float> samples);
  std::vector<VadResult> process(std::span<const float> samples) { return processAudioSamples(samples); }
  std::vector<VadResult> process(const std::filesystem::path& audioFile);
  std::vector<VadResult> process(const AudioPcmBuffer& buffer);

  // --- Segmentation ---
  std::vector<VadSegment> segmentSpeech(std::span<const float> samples, const VadSegmentationConfig& config);
  std::vector<VadSegment> segmentSpeech(const std::vector<VadResult>& results, std::int64_t totalSamples,
                                        const VadSegmentationConfig& config) const;
  std::vector<std::vector<float>> segmentSpeechAudio(std::span<const float> samples, const VadSegmentationConfig& config);
  // Speech ranges [start, end) in samples from chunk probabilities (chunk i starts at i × 4,096).
  static std::vector<std::pair<std::int64_t, std::int64_t>> detectSpeechSampleRanges(
      const std::vector<float>& probabilities, std::int64_t audioLengthSamples, float threshold,
      const VadSegmentationConfig& config);

  // --- Streaming ---
  static VadStreamState makeStreamState() { return VadStreamState::initial(); }
  // One chunk of a stream. Of the configuration only the padding, the minimum silence and the
  // thresholds are used. A failure leaves `state` valid for a retry.
  VadStreamResult processStreamingChunk(std::span<const float> chunk, const VadStreamState& state,
                                        const VadSegmentationConfig& config, bool returnSeconds = false,
                                        int timeResolution = 1);

 private:
  VadResult processChunkLocked(std::span<const float> chunk, const VadState& state);
  std::vector<VadResult> processAudioLocked(std::span<const float> samples);
  std::tuple<float, std::vector<float>, std::vector<float>> modelStep(const std::vector<float>& chunk, const VadState& state);

  AppLogger logger_{"VadManager"};
  VadConfig config_;
  AudioConverter audioConverter_;
  ANEMemoryOptimizer memoryOptimizer_;
  std::shared_ptr<coreml::MLModel> vadModel_;
  std::mutex lock_;
};

}  // namespace kelmora
