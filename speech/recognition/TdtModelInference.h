#pragma once
// The per-frame model calls of token-and-duration decoding, on reused arrays:
// EncoderFrameView reads single frames of the encoder output whatever its axis order and
// strides; TdtModelInference copies a frame and a prediction-network projection into prepared
// aligned arrays and runs the joint network with preallocated output backings;
// ReusableJointInputProvider is the joint's input object for a whole decode call.
//
// Every check fails with ASRError::processingFailed and a fixed message; prediction and array
// allocation errors pass unchanged. Nothing here is synchronised: one decode call owns them.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/coreml/MLFeatureProvider.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLMultiArray.h"
#include "platform/coreml/MLPredictionOptions.h"

namespace kelmora {

// "[1, 1024, 188]"
std::string shapeList(const std::vector<std::int64_t>& shape);

class EncoderFrameView {
 public:
  // encoderOutput: [1, H, T] or [1, T, H] float32 (H = expectedHiddenSize; axis 1 wins when
  // both equal H). count() = min(T, validLength), at least 1.
  EncoderFrameView(std::shared_ptr<coreml::MLMultiArray> encoderOutput, std::int64_t validLength,
                   std::int64_t expectedHiddenSize);

  // Copies frame `at` (0 <= at < count()) into `destination`, element stride `destinationStride`.
  void copyFrame(std::int64_t at, float* destination, std::int64_t destinationStride) const;

  std::int64_t hiddenSize() const { return hiddenSize_; }
  std::int64_t count() const { return count_; }

 private:
  std::int64_t hiddenSize_;
  std::int64_t count_;
  std::shared_ptr<coreml::MLMultiArray> array_;
  int timeAxis_, hiddenAxis_;
  std::int64_t timeStride_, hiddenStride_, timeBaseOffset_;
  const float* basePointer_;
};

// The joint's input: "encoder_step" and "decoder_step", the same two arrays for every frame.
class ReusableJointInputProvider : public coreml::MLFeatureProvider {
 public:
  ReusableJointInputProvider(std::shared_ptr<coreml::MLMultiArray> encoderStep,
                             std::shared_ptr<coreml::MLMultiArray> decoderStep);
  std::set<std::string> featureNames() const override;
  std::optional<coreml::MLFeatureValue> featureValue(const std::string& featureName) const override;

 private:
  coreml::MLFeatureValue encoderStep_;
  coreml::MLFeatureValue decoderStep_;
};

struct TdtJointDecision {
  std::int64_t tokenId = 0;
  float probability = 0;
  std::int64_t durationBin = 0;
  std::optional<std::vector<std::int64_t>> topKIds;  // both present or both absent, equal length
  std::optional<std::vector<float>> topKLogits;
};

class TdtModelInference {
 public:
  // Options shared by every decoder and joint prediction of the owner; their output backings
  // are replaced just before each prediction.
  coreml::MLPredictionOptions predictionOptions;

  // One joint evaluation at frame `timeIndex`: copies the frame into `encoderStep` (through
  // encoderDestPtr / encoderDestStride), predicts into the three [1, 1, 1] backings and reads
  // token, probability, duration bin and, when `needsTopK`, the top-K pair.
  TdtJointDecision runJointPrepared(const EncoderFrameView& encoderFrames, std::int64_t timeIndex,
                                    const coreml::MLMultiArray& preparedDecoderStep,
                                    const coreml::MLModel& model, coreml::MLMultiArray& encoderStep,
                                    float* encoderDestPtr, std::int64_t encoderDestStride,
                                    const ReusableJointInputProvider& inputProvider,
                                    const std::shared_ptr<coreml::MLMultiArray>& tokenIdBacking,
                                    const std::shared_ptr<coreml::MLMultiArray>& tokenProbBacking,
                                    const std::shared_ptr<coreml::MLMultiArray>& durationBacking,
                                    bool needsTopK);

  // Copies a [1, 640, 1] or [1, 1, 640] float32 projection into `into` (float32 [1, 640, 1]),
  // or into a new aligned array when none is given; returns the destination.
  static std::shared_ptr<coreml::MLMultiArray> normalizeDecoderProjection(
      const coreml::MLMultiArray& projection, std::shared_ptr<coreml::MLMultiArray> into = nullptr);
};

}  // namespace kelmora
