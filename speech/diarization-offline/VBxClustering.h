#pragma once
// Refinement of the agglomerative labels: VBx (variational Bayes clustering of PLDA features,
// mixture form, no speaker-turn transitions) warm-started from those labels, and, when the
// speaker count is bounded, k-means re-clustering into the nearest allowed count.
// Pure computation on values; any number of calls may run at once.
//
//   VBxClustering vbx(config, plda.psi);
//   VBxOutput out = vbx.refineWithConstraints(rho, embeddings256, ahcLabels, constraints);

#include <cstdint>
#include <optional>
#include <vector>

#include "speech/diarization-offline/OfflineDiarizerConfig.h"
#include "speech/diarization-offline/OfflineDiarizerTypes.h"
#include "speech/infrastructure/AppLogger.h"

namespace kelmora {

// The user's three speaker settings resolved into bounds: 1 <= minSpeakers <= maxSpeakers, and
// numSpeakers set exactly when the bounds are equal (then equal to them).
struct SpeakerCountConstraints {
  std::optional<std::int64_t> numSpeakers;
  std::int64_t minSpeakers = 1;
  std::int64_t maxSpeakers = 1;

  static SpeakerCountConstraints resolve(std::int64_t numEmbeddings, std::optional<std::int64_t> numSpeakers,
                                         std::optional<std::int64_t> minSpeakers,
                                         std::optional<std::int64_t> maxSpeakers);
};

class VBxClustering {
 public:
  // `psi`: the PLDA between-speaker variance of each rho dimension.
  VBxClustering(OfflineDiarizerConfig config, std::vector<double> psi,
                AppLogger logger = AppLogger("OfflineVBx"));

  // One label per rho row (any integers; the distinct values, ascending, become clusters
  // 0 .. S-1). Never fails; malformed input gives the empty result, with an error log.
  VBxOutput refine(const std::vector<std::vector<double>>& rhoFeatures,
                   const std::vector<std::int64_t>& initialClusters) const;
  // As refine; a cluster count outside the constraints is replaced by k-means on the
  // embeddings (same rows, same order), unseeded unless `seed` is given.
  VBxOutput refineWithConstraints(const std::vector<std::vector<double>>& rhoFeatures,
                                  const std::vector<std::vector<double>>& trainingEmbeddings,
                                  const std::vector<std::int64_t>& initialClusters,
                                  const std::optional<SpeakerCountConstraints>& constraints,
                                  std::optional<std::uint64_t> seed = std::nullopt) const;

  struct Result {
    std::vector<double> gamma;  // T × S, row-major
    std::vector<double> pi;     // S
    std::vector<double> elbos;
  };
  // VBx on flat X (T × D) from flat γ (T × S). Throws ASRError::processingFailed when a size
  // does not fit 32 bits.
  static Result runVBx(const std::vector<double>& features, std::int64_t frameCount, std::int64_t dimension,
                       const std::vector<double>& phi, std::vector<double> initialGamma, std::int64_t speakerCount,
                       std::int64_t maxIterations, double epsilon, double Fa, double Fb, double initSmoothing);
  static std::vector<std::vector<double>> reshapeGamma(const std::vector<double>& gamma, std::int64_t frameCount,
                                                       std::int64_t speakerCount);

  OfflineDiarizerConfig config;
  std::vector<double> psi;
  AppLogger logger;
};

// k-means on L2-normalised vectors with a seeded linear congruential generator.
namespace KMeansClustering {

// Knuth's MMIX generator: state = state × 6364136223846793005 + 1442695040888963407 (mod 2^64).
struct SeededRNG {
  std::uint64_t state;
  explicit SeededRNG(std::uint64_t seed) : state(seed) {}
  std::uint64_t next();
  std::uint64_t uniform(std::uint64_t bound);  // in [0, bound), bound > 0, unbiased
  template <class T>
  void shuffle(std::vector<T>& items) {
    for (std::size_t i = 0; i + 1 < items.size(); ++i) {
      const std::size_t r = static_cast<std::size_t>(uniform(items.size() - i));
      std::swap(items[i], items[i + r]);
    }
  }
};

struct Result {
  std::vector<std::int64_t> clusters;
  std::vector<std::vector<double>> centroids;
};

// `seed` none: 8 bytes from the system's random source. Vectors of another length than the
// first one's are logged and give n zeros with no centroids; a negative limit counts as 0.
Result clusterWithCentroids(const std::vector<std::vector<double>>& embeddings, std::int64_t numClusters,
                            std::int64_t maxIterations, std::optional<std::uint64_t> seed);

}  // namespace KMeansClustering

}  // namespace kelmora
