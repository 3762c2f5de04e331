/*
 * Prepares the small inputs of the model steps: embedding rows for token ids, a frame budget from
 * a word count, and float32 tensors filled from plain vectors. The tensor builders share
 * floatArray, so a short source vector ends in zeros and a long one is cut. Nothing is kept
 * between calls apart from the logger.
 */
#include "speech/pocket/PocketTtsSynthesizer.h"

#include <algorithm>
#include <cstring>

#include "speech/synthesis-text/TtsUnicode.h"

namespace kelmora {

namespace {

// `count` must equal the product of `shape`, since it alone bounds the writes. With 20 values and
// a count of 32, 20 are copied and the last 12 elements are set to zero.
std::shared_ptr<coreml::MLMultiArray> floatArray(std::vector<std::int64_t> shape, const std::vector<float>& values,
                                                 std::size_t count) {
  auto array = std::make_shared<coreml::MLMultiArray>(std::move(shape), coreml::MLMultiArrayDataType::float32);
  auto* out = static_cast<float*>(array->dataPointer());
  const std::size_t n = std::min(count, values.size());
  std::copy_n(values.begin(), n, out);
  std::fill(out + n, out + count, 0.0f);
  return array;
}

}  // namespace

const AppLogger& PocketTtsSynthesizer::logger() {
  static const AppLogger logger("PocketTtsSynthesizer");
  return logger;
}

std::vector<std::vector<float>> PocketTtsSynthesizer::embedTokens(const std::vector<int>& tokenIds,
                                                                  const PocketTtsConstantsBundle& constants) {
  constexpr int rows = PocketTtsConstants::vocabSize, width = PocketTtsConstants::embeddingDim;
  std::vector<std::vector<float>> embeddings;
  embeddings.reserve(tokenIds.size());
  for (int id : tokenIds) {
    // Clamping instead of skipping keeps one row per id, in order. `id` is the loop's own copy, so
    // the caller's list is unchanged.
    if (id < 0 || id >= rows) {
      logger().warning("Token ID " + std::to_string(id) + " out of range [0, " + std::to_string(rows) + "), clamping");
      id = std::clamp(id, 0, rows - 1);
    }
    // The loader checks the table's size; a bundle made by hand that is short gives zeros.
    std::vector<float> row(width, 0.0f);
    // The table is flat, one row after another: id 2 starts at float 2,048.
    const std::size_t begin = static_cast<std::size_t>(id) * width;
    if (begin < constants.textEmbedTable.size()) {
      const std::size_t n = std::min<std::size_t>(width, constants.textEmbedTable.size() - begin);
      std::copy_n(constants.textEmbedTable.begin() + static_cast<std::ptrdiff_t>(begin), n, row.begin());
    }
    embeddings.push_back(std::move(row));
  }
  return embeddings;
}

std::int64_t PocketTtsSynthesizer::estimateMaxFrames(const std::string& text) {
  // Empty pieces are not counted, so padding spaces add nothing. Three words give 62.5, cut to 62;
  // a blank text still gets 25.
  const auto words = static_cast<double>(tts::splitDroppingEmpty(text, ' ').size());
  return static_cast<std::int64_t>((words + 2.0) * 12.5);
}

PocketTtsSynthesizer::Array PocketTtsSynthesizer::createNaNSequence() {
  constexpr std::uint32_t kQuietNaN = 0x7FC00000u;
  float nan;
  std::memcpy(&nan, &kQuietNaN, sizeof nan);
  return floatArray({1, 1, PocketTtsConstants::latentDim},
                    std::vector<float>(PocketTtsConstants::latentDim, nan), PocketTtsConstants::latentDim);
}

PocketTtsSynthesizer::Array PocketTtsSynthesizer::createSequenceFromLatent(const std::vector<float>& latent) {
  return floatArray({1, 1, PocketTtsConstants::latentDim}, latent, PocketTtsConstants::latentDim);
}

PocketTtsSynthesizer::Array PocketTtsSynthesizer::createBosEmbedding(const std::vector<float>& bos) {
  return floatArray({PocketTtsConstants::latentDim}, bos, PocketTtsConstants::latentDim);
}

}  // namespace kelmora
