#pragma once
// The LS-EEND step model and its streaming sessions. The model is stepped once per model
// frame with six recurrent state tensors; its output lags the input by `convDelay` steps.
// A session turns audio pushed in pieces into committed and preview speaker probabilities.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLMultiArray.h"
#include "speech/diarization-streaming/LSEENDFeatures.h"
#include "speech/diarization-streaming/LSEENDTypes.h"
#include "speech/infrastructure/ANEMemoryOptimizer.h"

namespace kelmora {

class LSEENDStreamingSession;

struct LSEENDModelState {
  std::shared_ptr<coreml::MLMultiArray> encRetKv, encRetScale, encConvCache, decRetKv, decRetScale, topBuffer;
};

class LSEENDInferenceHelper : public std::enable_shared_from_this<LSEENDInferenceHelper> {
 public:
  // Reads and checks the metadata, then loads the model: a compiled bundle as it is, a source
  // package through the private compiled-model cache. The model must declare the inputs and
  // outputs of a step model of the metadata's shapes (invalidMetadata otherwise).
  static std::shared_ptr<LSEENDInferenceHelper> make(const LSEENDModelDescriptor& descriptor,
                                                     coreml::MLComputeUnits computeUnits);

  const LSEENDModelDescriptor& descriptor() const { return descriptor_; }
  coreml::MLComputeUnits computeUnits() const { return computeUnits_; }
  const std::shared_ptr<coreml::MLModel>& model() const { return model_; }
  LSEENDModelMetadata metadata() const { return metadata_; }
  const LSEENDFeatureConfig& featureConfig() const { return featureConfig_; }
  int targetSampleRate() const { return int(featureConfig_.sampleRate); }
  double modelFrameHz() const { return metadata_.frameHz; }
  double streamingLatencySeconds() const { return metadata_.streamingLatencySeconds(); }
  int decodeMaxSpeakers() const { return int(metadata_.maxNspks); }

  std::unique_ptr<LSEENDStreamingSession> createSession(int inputSampleRate,
                                                        std::shared_ptr<AudioMelSpectrogram> melSpectrogram = nullptr);
  LSEENDInferenceResult infer(std::span<const float> samples, double sampleRate);
  LSEENDInferenceResult infer(const std::filesystem::path& audioFileURL);
  LSEENDStreamingSimulationResult simulateStreaming(const std::filesystem::path& audioFileURL, double chunkSeconds);

  // One step; the caller's state is not changed.
  std::pair<std::vector<float>, LSEENDModelState> predictStep(std::span<const float> frame, const LSEENDModelState& state,
                                                              bool ingest, bool decode);
  LSEENDModelState initialState();
  LSEENDModelState copyState(const LSEENDModelState& state);
  const std::shared_ptr<AudioMelSpectrogram>& sharedSpectrogram() const { return melSpectrogram_; }

 private:
  LSEENDInferenceHelper(LSEENDModelDescriptor descriptor, coreml::MLComputeUnits computeUnits, LSEENDModelMetadata metadata);

  const AppLogger logger_{"LSEENDInference"};
  LSEENDModelDescriptor descriptor_;
  coreml::MLComputeUnits computeUnits_;
  LSEENDModelMetadata metadata_;
  LSEENDFeatureConfig featureConfig_;
  std::shared_ptr<coreml::MLModel> model_;
  std::shared_ptr<AudioMelSpectrogram> melSpectrogram_;
  std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
  std::shared_ptr<coreml::MLMultiArray> frameArray_, ingestArray_, decodeArray_;
  std::mutex lock_;
};

class LSEENDStreamingSession {
 public:
  LSEENDStreamingSession(std::shared_ptr<LSEENDInferenceHelper> engine, int inputSampleRate,
                         std::shared_ptr<AudioMelSpectrogram> melSpectrogram = nullptr);

  std::optional<LSEENDStreamingUpdate> pushAudio(std::span<const float> samples);
  std::optional<LSEENDStreamingUpdate> finalize();
  LSEENDInferenceResult snapshot() const;
  std::int64_t emittedFrames() const { return emittedFrames_; }
  std::int64_t totalFeatureFrames() const { return totalFeatureFrames_; }

 private:
  LSEENDMatrix ingestFeatures(const LSEENDMatrix& features);
  LSEENDMatrix flushTail(const LSEENDModelState& from, std::int64_t pendingFrames);
  LSEENDMatrix cropRealTracks(const LSEENDMatrix& m) const;
  std::optional<LSEENDStreamingUpdate> buildUpdate(const LSEENDMatrix& committed, bool includePreview);
  double duration() const { return double(totalInputSamples_) / double(std::max(1, inputSampleRate_)); }

  std::shared_ptr<LSEENDInferenceHelper> engine_;
  int inputSampleRate_;
  LSEENDStreamingFeatureExtractor featureExtractor_;
  LSEENDModelState state_;
  std::vector<float> zeroFrame_;
  std::vector<LSEENDMatrix> fullLogitChunks_;
  bool finalized_ = false;
  std::int64_t totalInputSamples_ = 0, totalFeatureFrames_ = 0, emittedFrames_ = 0;
};

}  // namespace kelmora
