/*
 * Checks the embeddings, sends them through the model in consecutive batches and collects the
 * output rows as doubles in input order. Both public transforms end in transformBatch, which owns
 * the model's input and output layout, while score compares two of the resulting vectors without
 * the model. The variances in psi are only stored here and take no part in either calculation.
 */
#include "speech/diarization-offline/PLDATransform.h"

#include <cmath>

#include "platform/tasks/Cancellation.h"
#include "speech/diarization-offline/OfflineDiarizationError.h"
#include "speech/diarization-offline/detail/ModelOutput.h"
#include "speech/infrastructure/DownloadUtils.h"
#include "speech/infrastructure/ZeroCopyFeatureProvider.h"

namespace kelmora {

using coreml::MLFeatureValue;
using coreml::MLMultiArrayDataType;

// The model must not be null once a non-empty list is transformed, as it is dereferenced there. In
// the initialisers the name inside the parentheses is the parameter, not the member.
PLDATransform::PLDATransform(std::shared_ptr<coreml::MLModel> pldaRhoModel, std::vector<double> psi)
    : pldaRhoModel(std::move(pldaRhoModel)),
      psi(std::move(psi)),
      memoryOptimizer(std::make_shared<ANEMemoryOptimizer>()),
      logger("OfflinePLDA") {}

// An empty list returns before the model is touched.
std::vector<std::vector<double>> PLDATransform::transform(const std::vector<std::vector<float>>& embeddings) const {
  if (embeddings.empty()) return {};
  // All lengths are checked before the first prediction, so one bad embedding at the end fails the
  // call without any model work.
  for (const auto& e : embeddings) {
    if (static_cast<std::int64_t>(e.size()) != embeddingDimension)
      throw OfflineDiarizationError::invalidConfiguration("Expected " + std::to_string(embeddingDimension) +
                                                          "-dim embeddings, got " + std::to_string(e.size()));
  }
  std::vector<std::vector<double>> result;
  result.reserve(embeddings.size());
  // Runs one row of zeros on each call. Its failure is only logged, since a lasting fault shows up
  // again in the first real batch, outside this try block.
  try {
    auto warmup = memoryOptimizer->getPooledBuffer(
        "offline_plda_warmup_embedding_" + std::to_string(embeddingDimension), {1, embeddingDimension},
        MLMultiArrayDataType::float32);
    for (std::int64_t i = 0; i < warmup->count(); ++i) warmup->setValue(0.0, i);
    auto provider = std::make_shared<ZeroCopyDiarizerFeatureProvider>(
        std::map<std::string, MLFeatureValue>{{"embedding", MLFeatureValue(warmup)}});
    compatPrediction(*pldaRhoModel, provider);
  } catch (const std::exception& e) {
    logger.debug(std::string("PLDA warmup skipped due to error: ") + e.what());
  }
  const std::size_t batch = static_cast<std::size_t>(maxBatchSize);
  // 70 embeddings run as 0 to 31, 32 to 63 and 64 to 69; appending batch by batch keeps row i
  // matched to embedding i.
  for (std::size_t begin = 0; begin < embeddings.size(); begin += batch) {
    tasks::checkCancellation();
    auto rows = transformBatch(embeddings, begin, std::min(begin + batch, embeddings.size()));
    for (auto& row : rows) result.push_back(std::move(row));
  }
  return result;
}

// Handles the half-open range from begin to end, which must lie inside embeddings; lengths are not
// checked again here.
std::vector<std::vector<double>> PLDATransform::transformBatch(const std::vector<std::vector<float>>& embeddings,
                                                               std::size_t begin, std::size_t end) const {
  const std::int64_t count = static_cast<std::int64_t>(end - begin);
  if (count == 0) return {};
  if (count > maxBatchSize)
    throw OfflineDiarizationError::invalidBatchSize("PldaRho batch size must be <= " + std::to_string(maxBatchSize) +
                                                    ", got " + std::to_string(count));
  // Sized to the exact count, so a short last batch carries no padding rows. It is not requested
  // from the pool under a shared name, which keeps concurrent calls from filling the same input.
  auto input = memoryOptimizer->createAlignedArray({count, embeddingDimension}, MLMultiArrayDataType::float32);
  float* data = static_cast<float*>(input->dataPointer());
  for (std::int64_t j = 0; j < count; ++j) {
    const auto& e = embeddings[begin + static_cast<std::size_t>(j)];
    // Storage may be strided, so the logical index is translated: value 5 of row 2 is logical
    // index 517.
    for (std::int64_t k = 0; k < embeddingDimension; ++k)
      data[input->storageOffset(j * embeddingDimension + k)] = e[static_cast<std::size_t>(k)];
  }
  auto provider = std::make_shared<ZeroCopyDiarizerFeatureProvider>(
      std::map<std::string, MLFeatureValue>{{"embedding", MLFeatureValue(input)}});
  const auto output = compatPrediction(*pldaRhoModel, provider);
  // A null result and an absent feature both end up as an empty optional, so one check covers
  // them.
  const auto rho = output ? output->featureValue("rho") : std::nullopt;
  if (!rho || !rho->multiArrayValue())
    throw OfflineDiarizationError::processingFailed("PldaRho model did not produce rho output");
  // The values arrive as one flat list: row 0 takes 0 to 127, row 1 takes 128 to 255.
  const auto values = offline_detail::readFloats(*rho->multiArrayValue(), count * rhoDimension, "PldaRho");
  std::vector<std::vector<double>> rows(static_cast<std::size_t>(count));
  for (std::int64_t j = 0; j < count; ++j)
    rows[j].assign(values.begin() + j * rhoDimension, values.begin() + (j + 1) * rhoDimension);
  return rows;
}

// Goes through the batched path as a list of one, including its warm-up prediction, so several
// embeddings are cheaper in one call to the other overload.
std::vector<double> PLDATransform::transform(const std::vector<float>& embedding) const {
  if (static_cast<std::int64_t>(embedding.size()) != embeddingDimension)
    throw OfflineDiarizationError::invalidConfiguration("Expected " + std::to_string(embeddingDimension) +
                                                        "-dim embedding, got " + std::to_string(embedding.size()));
  auto rows = transform(std::vector<std::vector<float>>{embedding});
  return rows.empty() ? std::vector<double>{} : rows[0];
}

// Scaling either vector by a positive factor leaves the result unchanged: a non-zero vector scores
// about 1 against itself and about -1 against its negation.
double PLDATransform::score(const std::vector<double>& a, const std::vector<double>& b) const {
  if (static_cast<std::int64_t>(a.size()) != rhoDimension || b.size() != a.size()) return 0;
  double ab = 0, aa = 0, bb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) ab += a[i] * b[i], aa += a[i] * a[i], bb += b[i] * b[i];
  // Taking the roots separately avoids forming the product of both squared lengths, which could
  // overflow sooner. An all-zero vector makes this 0 and the score 0 instead of a division by
  // zero.
  const double denominator = std::sqrt(aa) * std::sqrt(bb);
  return denominator > 0 ? ab / denominator : 0;
}

}  // namespace kelmora
