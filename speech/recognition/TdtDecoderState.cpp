/*
 * Keeps the decoder's recurrent state between calls. The constructor allocates and zeroes two
 * arrays, update() swaps in those from the decoder's output, and reset() zeroes the current ones
 * in place. The arrays are held by shared pointers, so a plain copy of the state shares them and a
 * reset of one would clear both; deepCopy() gives the copy arrays of its own.
 */
#include "speech/recognition/TdtDecoderState.h"

#include <string>

#include "speech/infrastructure/ANEMemoryUtils.h"
#include "speech/infrastructure/ASRConstants.h"
#include "speech/recognition/ASRError.h"

namespace kelmora {

TdtDecoderState::TdtDecoderState(std::int64_t decoderLayers) {
  const std::vector<std::int64_t> shape{decoderLayers, 1, ASRConstants::decoderHiddenSize};
  hiddenState = ANEMemoryUtils::createAlignedArray(shape, coreml::MLMultiArrayDataType::float32, true);
  cellState = ANEMemoryUtils::createAlignedArray(shape, coreml::MLMultiArrayDataType::float32, true);
  kelmora::reset(*hiddenState, 0);
  kelmora::reset(*cellState, 0);
}

void TdtDecoderState::reset() {
  // The qualified name is needed because plain reset would find this member function.
  kelmora::reset(*hiddenState, 0);
  kelmora::reset(*cellState, 0);
  lastToken.reset();
  predictorOutput.reset();
  timeJump.reset();
}

void TdtDecoderState::update(const coreml::MLFeatureProvider& from) {
  // An output that is missing or holds no array leaves the previous one in use.
  if (auto h = from.featureValue("h_out"); h && h->multiArrayValue()) hiddenState = h->multiArrayValue();
  if (auto c = from.featureValue("c_out"); c && c->multiArrayValue()) cellState = c->multiArrayValue();
}

namespace {
std::shared_ptr<coreml::MLMultiArray> copyArray(const std::shared_ptr<coreml::MLMultiArray>& from) {
  // A null array stays null, as predictorOutput is after reset().
  if (!from) return nullptr;
  auto to = ANEMemoryUtils::createAlignedArray(from->shape(), from->dataType(), true);
  for (std::int64_t i = 0; i < from->count(); ++i) to->setValue(from->valueAt(i), i);
  return to;
}
}  // namespace

TdtDecoderState TdtDecoderState::deepCopy() const {
  TdtDecoderState copy = *this;
  copy.hiddenState = copyArray(hiddenState);
  copy.cellState = copyArray(cellState);
  copy.predictorOutput = copyArray(predictorOutput);
  return copy;
}

namespace TdtDurationMapping {
std::int64_t mapDurationBin(std::int64_t bin, const std::vector<std::int64_t>& durationBins) {
  // Checked before the cast, which would turn -1 into a huge index. With the five default bins, 4
  // is the last valid index and 5 throws.
  if (bin < 0 || bin >= static_cast<std::int64_t>(durationBins.size()))
    throw ASRError::processingFailed("Duration bin index out of range: " + std::to_string(bin));
  return durationBins[static_cast<std::size_t>(bin)];
}
}  // namespace TdtDurationMapping

}  // namespace kelmora
