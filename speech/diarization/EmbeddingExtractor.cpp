/*
 * Packs a chunk of audio into one waveform array, then runs the embedding model for each mask
 * whose sum reaches the threshold, reusing that waveform and a single mask array. Audio shorter
 * than a row is repeated to fill it, and the mask is shortened and repeated in the same
 * proportion, so the two stay aligned in time. Results are appended in mask order, with zeros for
 * skipped masks, so entry i belongs to mask i.
 */
#include "speech/diarization/EmbeddingExtractor.h"

#include <algorithm>
#include <cstring>

#include "speech/infrastructure/DiarizerError.h"
#include "speech/infrastructure/ZeroCopyFeatureProvider.h"

namespace kelmora {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

namespace {

// Repeats the first `filled` values of `row` until `length` values are set, doubling each step.
void repeatToFill(float* row, std::int64_t filled, std::int64_t length) {
  // With nothing to repeat, n below would stay 0 and the loop would never end.
  if (filled < 1) return;
  while (filled < length) {
    // n never exceeds filled, so source and target do not overlap, as memcpy requires. With filled
    // 3 and length 10 the count goes 3, 6, 10.
    const std::int64_t n = std::min(length - filled, filled);
    std::memcpy(row + filled, row, static_cast<std::size_t>(n) * sizeof(float));
    filled += n;
  }
}

void prefetch(const MLMultiArray& a) {
  if (a.count() == 0) return;
  // The volatile targets keep the compiler from dropping these otherwise unused reads.
  volatile double first = a.valueAt(0), last = a.valueAt(a.count() - 1);
  (void)first;
  (void)last;
}

}  // namespace

EmbeddingExtractor::EmbeddingExtractor(std::shared_ptr<coreml::MLModel> embeddingModel)
    : wespeakerModel_(std::move(embeddingModel)) {
  logger_.info("EmbeddingExtractor ready with ANE memory optimizer");
}

// Adding half of waveformLength before dividing rounds to the nearest frame: 589 mask frames and
// 80000 samples give 47200000 / 160000 = 295.
std::int64_t EmbeddingExtractor::coveredFrames(std::int64_t maskFrames, std::int64_t samples) {
  // 128-bit product: F × n cannot overflow for any real input sizes.
  const auto v = (static_cast<__int128>(maskFrames) * samples + waveformLength / 2) / waveformLength;
  return static_cast<std::int64_t>(std::min<__int128>(maskFrames, v));
}

std::vector<std::vector<float>> EmbeddingExtractor::getEmbeddings(std::span<const float> audio,
                                                                  const std::vector<std::vector<float>>& masks,
                                                                  float minActivityThreshold) {
  if (masks.empty()) return {};
  const auto frames = static_cast<std::int64_t>(masks.front().size());
  // The copy below reads up to `frames` values from each mask, so a shorter one would be read past
  // its end.
  for (const auto& m : masks)
    if (static_cast<std::int64_t>(m.size()) < frames)
      throw DiarizerError::processingFailed("Speaker mask shorter than the first mask");
  auto waveform = memoryOptimizer_.createAlignedArray({3, waveformLength}, MLMultiArrayDataType::float32);
  auto mask = memoryOptimizer_.createAlignedArray({3, frames}, MLMultiArrayDataType::float32);

  // Rows through their strides: samples past the first row continue into rows 1 and 2.
  auto* wave = static_cast<float*>(waveform->dataPointer());
  const std::int64_t rowStride = waveform->strides()[0];
  const auto n = static_cast<std::int64_t>(audio.size());
  for (std::int64_t row = 0; row < 3; ++row) {
    const std::int64_t begin = row * waveformLength;
    if (begin >= n) break;
    const std::int64_t count = std::min(waveformLength, n - begin);
    std::memcpy(wave + row * rowStride, audio.data() + begin, static_cast<std::size_t>(count) * sizeof(float));
  }
  if (n >= 1 && n < waveformLength) repeatToFill(wave, n, waveformLength);

  const std::int64_t covered = coveredFrames(frames, n);
  auto* maskRow = static_cast<float*>(mask->dataPointer());
  const std::int64_t maskStorage = mask->strides()[0] * 3;
  std::vector<std::vector<float>> embeddings;
  embeddings.reserve(masks.size());
  for (const auto& m : masks) {
    float sum = 0;
    for (float v : m) sum += v;
    // The sum covers the whole mask, before any shortening; a sum equal to the threshold still
    // runs the model.
    if (sum < minActivityThreshold) {
      embeddings.emplace_back(static_cast<std::size_t>(embeddingSize), 0.0f);
      continue;
    }
    // The array is shared by all masks, so values left by the previous one must go first.
    std::fill(maskRow, maskRow + maskStorage, 0.0f);
    std::copy(m.begin(), m.begin() + covered, maskRow);
    if (covered >= 1 && covered < frames) repeatToFill(maskRow, covered, frames);

    auto provider = std::make_shared<ZeroCopyDiarizerFeatureProvider>(std::map<std::string, coreml::MLFeatureValue>{
        {"waveform", coreml::MLFeatureValue(waveform)}, {"mask", coreml::MLFeatureValue(mask)}});
    prefetch(*waveform);
    prefetch(*mask);
    auto output = wespeakerModel_->prediction(*provider);
    auto value = output->featureValue("embedding");
    if (!value || !value->multiArrayValue()) throw DiarizerError::embeddingExtractionFailed();
    const auto& e = *value->multiArrayValue();
    // Checked before the reads below, which index row 0 and columns 0 to 255.
    if (e.shape().size() != 2 || e.shape()[0] < 1 || e.shape()[1] != embeddingSize)
      throw DiarizerError::processingFailed("Embedding output must have shape [rows, 256]");
    std::vector<float> row(static_cast<std::size_t>(embeddingSize));
    for (std::int64_t j = 0; j < embeddingSize; ++j) row[static_cast<std::size_t>(j)] = static_cast<float>(e.valueAt({0, j}));
    embeddings.push_back(std::move(row));
  }
  return embeddings;
}

}  // namespace kelmora
