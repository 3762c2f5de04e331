/*
 * Turns first-pass speaker labels into soft and hard cluster assignments, and re-clusters with
 * k-means when the cluster count lies outside the allowed bounds. Rows and labels enter refine,
 * which checks and flattens them and builds a starting gamma; runVBx then alternates between
 * speaker models and frame responsibilities until the ELBO settles, and refine derives one label
 * per row from the result. refineWithConstraints runs refine first and swaps in k-means labels
 * only if the count is out of bounds. Flat matrices are row-major: element (t, k) of a T × S
 * matrix sits at t * S + k.
 */
#include "speech/diarization-offline/VBxClustering.h"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>

#include "speech/diarization-offline/detail/Text.h"
#include "speech/recognition/ASRError.h"

namespace kelmora {

using offline_detail::doubleText;

// An exact numSpeakers overrides both bounds. Each bound is then clamped into 1 .. numEmbeddings
// on its own, before the two are compared.
SpeakerCountConstraints SpeakerCountConstraints::resolve(std::int64_t numEmbeddings,
                                                         std::optional<std::int64_t> numSpeakers,
                                                         std::optional<std::int64_t> minSpeakers,
                                                         std::optional<std::int64_t> maxSpeakers) {
  static const AppLogger logger("OfflineVBx");
  const std::int64_t n = numEmbeddings;
  std::int64_t upper = numSpeakers ? *numSpeakers : maxSpeakers ? *maxSpeakers : n;
  // The max with 1 comes last so that zero embeddings still give a bound of 1: min(upper, 0) is 0
  // or less, then raised to 1.
  upper = std::max<std::int64_t>(std::min(upper, n), 1);
  std::int64_t lower = numSpeakers ? *numSpeakers : minSpeakers ? *minSpeakers : 1;
  lower = std::max<std::int64_t>(std::min(lower, n), 1);
  if (upper < lower) {
    logger.warning("minSpeakers (" + std::to_string(lower) + ") > maxSpeakers (" + std::to_string(upper) +
                   "); clamping minSpeakers to " + std::to_string(upper));
    // The upper bound wins a conflict: with n = 10, a minimum of 6 and a maximum of 4 resolve to 4
    // .. 4.
    lower = upper;
  }
  SpeakerCountConstraints c{numSpeakers, lower, upper};
  // Derived from the clamped bounds, not from the request: asking for 15 with n = 10 gives 10, and
  // equal bounds set a count even when none was asked for.
  c.numSpeakers = lower == upper ? std::optional<std::int64_t>(lower) : std::nullopt;
  logger.debug("Resolved constraints: numSpeakers=" + (c.numSpeakers ? std::to_string(*c.numSpeakers) : "nil") +
               ", min=" + std::to_string(lower) + ", max=" + std::to_string(upper));
  return c;
}

VBxClustering::VBxClustering(OfflineDiarizerConfig config, std::vector<double> psi, AppLogger logger)
    : config(std::move(config)), psi(std::move(psi)), logger(std::move(logger)) {}

// Row t is the slice from t * speakerCount up to (t + 1) * speakerCount, so gamma must hold at
// least frameCount * speakerCount values. With two speakers, row 3 takes elements 6 and 7.
std::vector<std::vector<double>> VBxClustering::reshapeGamma(const std::vector<double>& gamma,
                                                             std::int64_t frameCount, std::int64_t speakerCount) {
  std::vector<std::vector<double>> rows(static_cast<std::size_t>(frameCount));
  for (std::int64_t t = 0; t < frameCount; ++t)
    rows[t].assign(gamma.begin() + t * speakerCount, gamma.begin() + (t + 1) * speakerCount);
  return rows;
}

// gamma is taken by value and serves as both the start and the working buffer. The caller must
// supply T * D features, at least D variances, T * S responsibilities and S of at least 1. With
// maxIterations at 0 the loop is skipped, and the normalised start comes back with uniform pi and
// no ELBOs.
VBxClustering::Result VBxClustering::runVBx(const std::vector<double>& X, std::int64_t T, std::int64_t D,
                                            const std::vector<double>& psi, std::vector<double> gamma,
                                            std::int64_t S, std::int64_t maxIterations, double epsilon, double Fa,
                                            double Fb, double s) {
  // BLAS receives the sizes as int, so they are checked before the narrowing casts further down.
  constexpr std::int64_t limit = std::numeric_limits<std::int32_t>::max();
  if (T > limit) throw ASRError::processingFailed("VBx frame count exceeds supported range");
  if (S > limit) throw ASRError::processingFailed("VBx speaker count exceeds supported range");
  if (D > limit) throw ASRError::processingFailed("VBx feature dimension exceeds supported range");
  const double uniform = 1.0 / static_cast<double>(S);
  // Softmax in place. Subtracting the row's maximum makes the largest exponent 0, so exp cannot
  // overflow. With scale 7, the row (1, 0) becomes (1, 0.00091) and then about (0.9991, 0.0009).
  auto rowSoftmaxOrUniform = [&](double* row, double scale) {
    double m = -std::numeric_limits<double>::infinity();
    for (std::int64_t k = 0; k < S; ++k) m = std::max(m, scale * row[k]);
    double sum = 0;
    for (std::int64_t k = 0; k < S; ++k) sum += row[k] = std::exp(scale * row[k] - m);
    // Written as a negation so that a NaN sum, for which every comparison is false, also takes the
    // uniform branch.
    if (!(sum > 0 && std::isfinite(sum))) {
      std::fill(row, row + S, uniform);
      return;
    }
    for (std::int64_t k = 0; k < S; ++k) row[k] /= sum;
  };
  for (std::int64_t t = 0; t < T; ++t) {
    double* row = &gamma[t * S];
    // A negative s skips the softmax, and the raw weights are only normalised below.
    if (s >= 0) rowSoftmaxOrUniform(row, s);
    double sum = 0;
    for (std::int64_t k = 0; k < S; ++k) sum += row[k];
    if (!(sum > 0 && std::isfinite(sum))) {
      std::fill(row, row + S, uniform);
    } else {
      for (std::int64_t k = 0; k < S; ++k) row[k] /= sum;
    }
  }
  std::vector<double> pi(S, uniform);
  std::vector<double> phi(D), V(D);
  for (std::int64_t d = 0; d < D; ++d) {
    // The floor keeps the square root real and the dimension slightly active when a variance is
    // zero or negative.
    phi[d] = psi[d] <= 1e-12 ? 1e-12 : psi[d];
    V[d] = std::sqrt(phi[d]);
  }
  std::vector<double> rho(T * D), G(T);
  constexpr double ln2pi = 1.8378770664093453;
  for (std::int64_t t = 0; t < T; ++t) {
    double squares = 0;
    for (std::int64_t d = 0; d < D; ++d) {
      const double x = X[t * D + d];
      // Scaling by sqrt(phi) once here lets the same rho serve both the alpha update and the
      // log-likelihood product in every pass.
      rho[t * D + d] = x * V[d];
      squares += x * x;
    }
    // Log density of the frame under a standard normal. It is equal for all speakers, so it
    // cancels out of gamma and matters only for lambda and the ELBO.
    G[t] = -0.5 * (static_cast<double>(D) * ln2pi + squares);
  }
  const int t32 = static_cast<int>(T), s32 = static_cast<int>(S), d32 = static_cast<int>(D);
  const double ratio = Fa / Fb;
  std::vector<double> ones(T, 1.0), N(S), invL(S * D), alpha(S * D), q(S), logp(T * S), lambda(T);
  Result result;
  for (std::int64_t i = 0; i < maxIterations; ++i) {
    // N = γᵀ 1; α = γᵀ ρ (then scaled); logp = ρ αᵀ.
    cblas_dgemm(CblasRowMajor, CblasTrans, CblasNoTrans, s32, 1, t32, 1.0, gamma.data(), s32, ones.data(), 1, 0.0,
                N.data(), 1);
    // Beta is 0.0, so the product overwrites alpha and the scaled values of the previous pass do
    // not leak into this one.
    cblas_dgemm(CblasRowMajor, CblasTrans, CblasNoTrans, s32, d32, t32, 1.0, gamma.data(), s32, rho.data(), d32, 0.0,
                alpha.data(), d32);
    for (std::int64_t k = 0; k < S; ++k) {
      double qk = 0;
      for (std::int64_t d = 0; d < D; ++d) {
        // Posterior precision of speaker k in dimension d. With ratio 0.5, N = 4 and phi = 2 it is
        // 5, so inv is 0.2. A speaker without frames gets 1 and falls back to the prior: inv 1,
        // alpha 0.
        const double denominator = 1 + ratio * N[k] * phi[d];
        // The cap keeps inv positive and finite for a vanishing or negative denominator, as the
        // logarithm in the ELBO needs.
        const double inv = denominator <= 1e-12 ? 1e12 : 1 / denominator;
        invL[k * D + d] = inv;
        const double a = ratio * inv * alpha[k * D + d];
        alpha[k * D + d] = a;
        // Sums variance plus squared mean, weighted by phi; half of it is later subtracted from
        // the speaker's score.
        qk += (inv + a * a) * phi[d];
      }
      q[k] = qk;
    }
    // Has to follow the loop above, because it needs alpha as the scaled posterior mean, not the
    // raw product.
    cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasTrans, t32, s32, d32, 1.0, rho.data(), d32, alpha.data(), d32, 0.0,
                logp.data(), s32);
    std::vector<double> logPi(S);
    // The floor gives a speaker whose weight has dropped to 0 a log weight of about -18.4 instead
    // of minus infinity, so its scores stay finite.
    for (std::int64_t k = 0; k < S; ++k) logPi[k] = std::log(std::max(pi[k], 1e-8));
    for (std::int64_t t = 0; t < T; ++t) {
      double* lp = &logp[t * S];
      double m = -std::numeric_limits<double>::infinity();
      for (std::int64_t k = 0; k < S; ++k) {
        lp[k] = Fa * (lp[k] - 0.5 * q[k] + G[t]) + logPi[k];
        m = std::max(m, lp[k]);
      }
      double z = 0;
      // Log-sum-exp: lp now holds exponentials relative to the maximum m. Scores of (-1000, -1000)
      // give z = 2, responsibilities of 0.5 each and lambda = -1000 + ln 2, where a direct exp
      // would underflow to 0.
      for (std::int64_t k = 0; k < S; ++k) z += lp[k] = std::exp(lp[k] - m);
      double* g = &gamma[t * S];
      if (z > 0 && std::isfinite(z)) {
        for (std::int64_t k = 0; k < S; ++k) g[k] = lp[k] / z;
        lambda[t] = m + std::log(z);
      } else {
        std::fill(g, g + S, uniform);
        lambda[t] = m;
      }
    }
    double total = 0;
    // The new weights are each speaker's share of the responsibilities. They enter the scores in
    // the next pass; this pass's lambda was computed with the old ones.
    for (std::int64_t k = 0; k < S; ++k) {
      double sum = 0;
      for (std::int64_t t = 0; t < T; ++t) sum += gamma[t * S + k];
      pi[k] = sum;
      total += sum;
    }
    for (std::int64_t k = 0; k < S; ++k) pi[k] = total > 0 && std::isfinite(total) ? pi[k] / total : uniform;
    double sumLambda = 0, sumLogInv = 0, sumInv = 0, sumAlpha2 = 0;
    for (std::int64_t t = 0; t < T; ++t) sumLambda += lambda[t];
    for (std::int64_t k = 0; k < S * D; ++k) {
      sumLogInv += std::log(invL[k]);
      sumInv += invL[k];
      sumAlpha2 += alpha[k] * alpha[k];
    }
    // Frame evidence minus the Fb-weighted divergence of the speaker posteriors from their
    // standard normal prior. A speaker still at the prior (inv 1, alpha 0) contributes 0 - 1 - 0 +
    // 1 = 0 per dimension, which is what the S * D term is for.
    const double elbo =
        sumLambda + (Fb / 2) * (sumLogInv - sumInv - sumAlpha2 + static_cast<double>(S) * static_cast<double>(D));
    result.elbos.push_back(elbo);
    // The first pass has no predecessor to compare with. The comparison is strict and false for
    // NaN, so an epsilon of 0 or a NaN ELBO lets the loop run to maxIterations.
    if (i > 0 && std::fabs(elbo - result.elbos[i - 1]) < epsilon) break;
    if (i + 1 == maxIterations) break;
  }
  result.gamma = std::move(gamma);
  result.pi = std::move(pi);
  return result;
}

// The number of clusters is fixed by the distinct labels before runVBx starts. Iterations can
// drain a cluster of its rows but do not remove it, so numClusters may exceed the number of values
// in hardClusters.
VBxOutput VBxClustering::refine(const std::vector<std::vector<double>>& rhoFeatures,
                                const std::vector<std::int64_t>& initialClusters) const {
  const std::int64_t T = static_cast<std::int64_t>(rhoFeatures.size());
  if (T == 0) return {};
  const std::int64_t D = static_cast<std::int64_t>(rhoFeatures[0].size());
  if (D == 0) {
    logger.error("VBx received empty feature vectors");
    return {};
  }
  for (const auto& row : rhoFeatures) {
    // X is filled at fixed offsets of t * D, so a longer row would spill into the next one or past
    // the end.
    if (static_cast<std::int64_t>(row.size()) != D) {
      logger.error("VBx received rho rows of unequal length (" + std::to_string(row.size()) + " vs " +
                   std::to_string(D) + ")");
      return {};
    }
  }
  // Label j writes into row j of gamma, so surplus labels would write past its end. Fewer labels
  // are accepted: the remaining rows stay all zero, which the softmax in runVBx turns into a
  // uniform start.
  if (static_cast<std::int64_t>(initialClusters.size()) > T) {
    logger.error("VBx received " + std::to_string(initialClusters.size()) + " labels for " + std::to_string(T) +
                 " rho rows");
    return {};
  }
  // Works on a copy because the fallback may replace it while the member stays untouched.
  std::vector<double> phiSource = psi;
  if (static_cast<std::int64_t>(phiSource.size()) != D) {
    logger.warning("PLDA psi dimension (" + std::to_string(phiSource.size()) + ") mismatches rho dimension (" +
                   std::to_string(D) + "); falling back to identity");
    phiSource.assign(D, 1.0);
  }
  // The distinct labels, ascending, become clusters 0 .. S-1.
  std::map<std::int64_t, std::int64_t> histogram;
  for (auto label : initialClusters) ++histogram[label];
  // Without labels one cluster is still assumed, which keeps the divisions by S defined.
  const std::int64_t S = std::max<std::int64_t>(static_cast<std::int64_t>(histogram.size()), 1);
  std::map<std::int64_t, std::int64_t> clusterOf;
  std::string counts;
  for (const auto& [label, count] : histogram) {
    // The map's current size is the next free index. Labels 8, 3, 8 give 3 -> 0 and 8 -> 1.
    clusterOf.emplace(label, static_cast<std::int64_t>(clusterOf.size()));
    counts += (counts.empty() ? "" : ", ") + std::to_string(label) + ": " + std::to_string(count);
  }
  logger.debug("VBx warm start clusters: " + std::to_string(S) + " histogram: [" + counts + "]");
  std::vector<double> X(T * D);
  for (std::int64_t t = 0; t < T; ++t) std::copy(rhoFeatures[t].begin(), rhoFeatures[t].end(), X.begin() + t * D);
  std::vector<double> initialGamma(T * S, 0.0);
  if (!initialClusters.empty()) {
    for (std::size_t j = 0; j < initialClusters.size(); ++j) initialGamma[j * S + clusterOf[initialClusters[j]]] = 1;
  } else {
    std::fill(initialGamma.begin(), initialGamma.end(), 1.0 / static_cast<double>(S));
  }
  Result r;
  try {
    // initialGamma is passed as a copy, since the handler below needs it intact.
    r = runVBx(X, T, D, phiSource, initialGamma, S, config.vbx.maxIterations, config.vbx.convergenceTolerance,
               config.clustering.warmStartFa, config.clustering.warmStartFb, 7.0);
  } catch (const std::exception& e) {
    logger.error(std::string("VBx failed to prepare BLAS arguments: ") + e.what());
    // The fallback has the same shapes as a real result, so the code below needs no special case;
    // labelled rows are one-hot and come out with their warm-start cluster.
    r.gamma = initialGamma;
    r.pi.assign(S, 1.0 / static_cast<double>(S));
    r.elbos.clear();
  }
  VBxOutput out;
  out.gamma = reshapeGamma(r.gamma, T, S);
  std::vector<std::int64_t> hard(T, 0);
  for (std::int64_t t = 0; t < T; ++t) {
    const auto& row = out.gamma[t];
    if (row.size() < 2) continue;
    // max_element returns the first maximum, so a tie such as (0.5, 0.5) goes to the lower
    // cluster.
    hard[t] = std::max_element(row.begin(), row.end()) - row.begin();
  }
  if (r.pi.empty()) {
    logger.debug("VBx mixture weights unavailable");
  } else {
    logger.debug("VBx mixture weights \u2013 min: " + doubleText(*std::min_element(r.pi.begin(), r.pi.end())) +
                 ", max: " + doubleText(*std::max_element(r.pi.begin(), r.pi.end())) +
                 ", count: " + std::to_string(S));
  }
  out.pi = std::move(r.pi);
  out.hardClusters = {std::move(hard)};
  out.numClusters = S;
  out.elbos = std::move(r.elbos);
  return out;
}

// Only the labels, centroids and count are replaced after k-means; gamma, pi and elbos keep
// describing the S clusters of refine, so their columns must not be indexed with the new labels.
// An empty result counts as 0 clusters and is therefore re-clustered when the minimum is 1 or
// more.
VBxOutput VBxClustering::refineWithConstraints(const std::vector<std::vector<double>>& rhoFeatures,
                                               const std::vector<std::vector<double>>& trainingEmbeddings,
                                               const std::vector<std::int64_t>& initialClusters,
                                               const std::optional<SpeakerCountConstraints>& constraints,
                                               std::optional<std::uint64_t> seed) const {
  VBxOutput result = refine(rhoFeatures, initialClusters);
  const std::int64_t S = result.numClusters;
  if (!constraints || (constraints->minSpeakers <= S && S <= constraints->maxSpeakers)) return result;
  // Picks the bound nearest to S: 2 clusters with bounds 3 .. 5 give 3, and 6 clusters with bounds
  // 1 .. 2 give 2.
  const std::int64_t k = S < constraints->minSpeakers ? constraints->minSpeakers : constraints->maxSpeakers;
  logger.info("Speaker count " + std::to_string(S) + " outside bounds [" + std::to_string(constraints->minSpeakers) +
              ", " + std::to_string(constraints->maxSpeakers) + "]; re-clustering to " + std::to_string(k));
  auto kmeans = KMeansClustering::clusterWithCentroids(trainingEmbeddings, k, 100, seed);
  result.hardClusters = {std::move(kmeans.clusters)};
  result.centroids = std::move(kmeans.centroids);
  result.numClusters = k;
  result.wasAdjusted = true;
  result.originalClusterCount = S;
  return result;
}

namespace KMeansClustering {

// Unsigned overflow supplies the reduction mod 2^64. The value returned is the updated state
// itself.
std::uint64_t SeededRNG::next() {
  state = state * 6364136223846793005ULL + 1442695040888963407ULL;
  return state;
}

// Multiplies a draw by bound and returns the high 64 bits, which scales it into the range and
// relies on the generator's stronger upper bits. The low 64 bits decide whether the draw must be
// rejected.
std::uint64_t SeededRNG::uniform(std::uint64_t bound) {
  unsigned __int128 m = static_cast<unsigned __int128>(next()) * bound;
  if (static_cast<std::uint64_t>(m) < bound) {
    // This is 2^64 mod bound, the number of surplus draws to reject so that every result is
    // equally likely. For bound 3 it is 1, so only a low half of 0 is redrawn. The outer test
    // saves the division in most cases, as the threshold is below bound.
    const std::uint64_t t = (0 - bound) % bound;
    while (static_cast<std::uint64_t>(m) < t) m = static_cast<unsigned __int128>(next()) * bound;
  }
  return static_cast<std::uint64_t>(m >> 64);
}

namespace {

const AppLogger& kmeansLogger() {
  static const AppLogger logger("KMeansClustering");
  return logger;
}

// Nearest centroid by squared distance. The strict comparison gives ties to the lowest index, so
// of several identical centroids only the first receives vectors; a vector whose distances are all
// NaN keeps label 0.
std::vector<std::int64_t> assignToCentroids(const std::vector<std::vector<double>>& vectors,
                                            const std::vector<std::vector<double>>& centroids) {
  std::vector<std::int64_t> labels(vectors.size(), 0);
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    double best = std::numeric_limits<double>::infinity();
    for (std::size_t c = 0; c < centroids.size(); ++c) {
      double dist = std::numeric_limits<double>::max();
      if (centroids[c].size() == vectors[i].size()) {
        dist = 0;
        for (std::size_t k = 0; k < vectors[i].size(); ++k) {
          const double diff = vectors[i][k] - centroids[c][k];
          dist += diff * diff;
        }
      }
      if (dist < best) best = dist, labels[i] = static_cast<std::int64_t>(c);
    }
  }
  return labels;
}

}  // namespace

// Lloyd's iteration: assign, average, repeat. Centroids are plain means of unit vectors and are
// not rescaled to length 1. The same seed and input give the same result, because every random
// choice comes from the one generator.
Result clusterWithCentroids(const std::vector<std::vector<double>>& embeddings, std::int64_t numClusters,
                            std::int64_t maxIterations, std::optional<std::uint64_t> seed) {
  const std::size_t n = embeddings.size();
  if (n == 0) return {};
  const std::size_t d = embeddings[0].size();
  if (d == 0 || std::min<std::int64_t>(static_cast<std::int64_t>(n), numClusters) <= 0)
    return {std::vector<std::int64_t>(n, 0), {}};
  for (const auto& e : embeddings) {
    if (e.size() != d) {
      kmeansLogger().error("K-Means received vectors of unequal length (" + std::to_string(e.size()) + " vs " +
                           std::to_string(d) + ")");
      return {std::vector<std::int64_t>(n, 0), {}};
    }
  }
  // Each vector becomes its own cluster, so there are n centroids even if more were requested.
  // They are the input rows as given, not normalised.
  if (numClusters >= static_cast<std::int64_t>(n)) {
    Result r;
    for (std::size_t i = 0; i < n; ++i) r.clusters.push_back(static_cast<std::int64_t>(i));
    r.centroids = embeddings;
    return r;
  }
  const std::size_t k = static_cast<std::size_t>(numClusters);
  std::uint64_t seedValue;
  if (seed) {
    seedValue = *seed;
  } else {
    std::random_device device;
    // random_device yields 32 bits per call, so two calls fill the seed.
    seedValue = (static_cast<std::uint64_t>(device()) << 32) | device();
  }
  SeededRNG rng(seedValue);
  std::vector<std::vector<double>> vectors = embeddings;
  for (auto& v : vectors) {
    double squared = 0;
    for (double x : v) squared += x * x;
    const double norm = std::sqrt(squared);
    // Nearly zero vectors stay as they are, avoiding a division by zero; for the others only
    // direction counts, so (30, 0) and (2, 0) both become (1, 0).
    if (norm > 1e-10)
      for (double& x : v) x /= norm;
  }
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  rng.shuffle(order);
  std::vector<std::vector<double>> centroids;
  // Taking the first k of a shuffled order picks k different rows, though their values may
  // coincide. k is below n here, so the index stays in range.
  for (std::size_t c = 0; c < k; ++c) centroids.push_back(vectors[order[c]]);
  std::vector<std::int64_t> labels(n, 0);
  const std::int64_t limit = std::max<std::int64_t>(maxIterations, 0);
  for (std::int64_t i = 0; i < limit; ++i) {
    auto assigned = assignToCentroids(vectors, centroids);
    // Converged once an assignment repeats the one before it. The zeros the labels start as
    // are no assignment: when every vector first lands on centroid 0 (the starting centroids
    // are copies of one repeated vector), the update still moves the empty clusters onto
    // vectors of their own.
    if (i > 0 && assigned == labels) return {std::move(labels), std::move(centroids)};
    labels = std::move(assigned);
    std::vector<std::vector<double>> sums(k, std::vector<double>(d, 0.0));
    std::vector<std::size_t> counts(k, 0);
    for (std::size_t j = 0; j < n; ++j) {
      auto& sum = sums[labels[j]];
      for (std::size_t x = 0; x < d; ++x) sum[x] += vectors[j][x];
      ++counts[labels[j]];
    }
    for (std::size_t c = 0; c < k; ++c) {
      if (counts[c] > 0) {
        const double scale = 1.0 / static_cast<double>(counts[c]);
        for (double& x : sums[c]) x *= scale;
      } else {
        // An empty cluster has no mean, so it restarts on a random input vector.
        sums[c] = vectors[static_cast<std::size_t>(rng.uniform(n))];
      }
    }
    centroids = std::move(sums);
    if (i > 80) kmeansLogger().warning("K-Means slow convergence at iteration " + std::to_string(i + 1));
  }
  // The limit was reached: the centroids were updated after the last assignment, so a label need
  // not name its nearest centroid. With a limit of 0 these are the zero labels and the starting
  // centroids.
  return {std::move(labels), std::move(centroids)};
}

}  // namespace KMeansClustering

}  // namespace kelmora
