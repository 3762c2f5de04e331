#pragma once
// Turns 256-value speaker embeddings into 128-value PLDA features ("rho") by running the
// PldaRho model in batches of up to 32, and carries the PLDA's per-dimension variances (psi)
// for the VBx refinement. A value; copies share the model and the buffer pool and may be used
// from several threads at once.
//
//   PLDATransform plda(models.pldaRhoModel, models.pldaPsi);
//   std::vector<std::vector<double>> rho = plda.transform(embeddings);   // throws

#include <memory>
#include <vector>

#include "platform/coreml/MLModel.h"
#include "speech/infrastructure/ANEMemoryOptimizer.h"
#include "speech/infrastructure/AppLogger.h"

namespace kelmora {

class PLDATransform {
 public:
  PLDATransform(std::shared_ptr<coreml::MLModel> pldaRhoModel, std::vector<double> psi);

  // One row of 128 doubles per embedding, in order. Throws OfflineDiarizationError
  // (invalidConfiguration for a length other than 256, processingFailed for a missing or
  // malformed "rho"), the model's error, or tasks::CancellationError before a batch.
  std::vector<std::vector<double>> transform(const std::vector<std::vector<float>>& embeddings) const;
  std::vector<double> transform(const std::vector<float>& embedding) const;
  // Cosine similarity of two rho vectors; 0 unless a has 128 values and b as many.
  double score(const std::vector<double>& a, const std::vector<double>& b) const;

  std::shared_ptr<coreml::MLModel> pldaRhoModel;
  std::vector<double> psi;
  std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer;
  AppLogger logger;
  std::int64_t embeddingDimension = 256;
  std::int64_t rhoDimension = 128;
  std::int64_t maxBatchSize = 32;

 private:
  std::vector<std::vector<double>> transformBatch(const std::vector<std::vector<float>>& embeddings,
                                                  std::size_t begin, std::size_t end) const;
};

}  // namespace kelmora
