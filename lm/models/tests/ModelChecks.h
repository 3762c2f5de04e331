#pragma once
// The generic checks every family fixture passes, written as functions that describe the
// first mismatch (an empty text when the model passes), so the kit's own test can show that
// they catch a faulty model.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "lm/common/ArraysCache.h"
#include "lm/common/CacheList.h"
#include "lm/common/LanguageModel.h"
#include "platform/mlx/Ops.h"

namespace lm::testing {

using Rows = std::vector<std::vector<double>>;

inline mx::Array tokenArray(const std::vector<int>& ids) {
  std::vector<std::int32_t> v(ids.begin(), ids.end());
  return mx::Array(v.data(), v.size(), {1, static_cast<int>(v.size())}, mx::int32);
}

// Logits [n][vocab] of a [1, n, vocab] array.
inline Rows rows(const mx::Array& logits) {
  auto flat = mx::astype(logits, mx::float32).toVector<float>();
  const int n = logits.shape(1), vocab = logits.shape(2);
  Rows out(static_cast<std::size_t>(n));
  for (int t = 0; t < n; ++t) out[t].assign(flat.begin() + t * vocab, flat.begin() + (t + 1) * vocab);
  return out;
}

// max |a - b| / max |b| over all entries; infinity when the shapes differ.
inline double relativeDifference(const Rows& a, const Rows& b) {
  if (a.size() != b.size()) return INFINITY;
  double diff = 0, scale = 1e-12;
  for (std::size_t t = 0; t < a.size(); ++t) {
    if (a[t].size() != b[t].size()) return INFINITY;
    for (std::size_t i = 0; i < a[t].size(); ++i) {
      if (!std::isfinite(a[t][i]) || !std::isfinite(b[t][i])) return INFINITY;
      diff = std::max(diff, std::abs(a[t][i] - b[t][i]));
      scale = std::max(scale, std::abs(b[t][i]));
    }
  }
  return diff / scale;
}

inline std::string differs(const std::string& what, double error, double tolerance) {
  if (error <= tolerance) return {};
  std::ostringstream s;
  s << what << ": relative difference " << error << " above " << tolerance;
  return s.str();
}

// The positions a layer's cache has taken in: its offset, or for a list of caches (which
// keeps no offset of its own) the largest of its children's.
inline std::int64_t heldPositions(const KVCache& cache) {
  const auto* list = dynamic_cast<const CacheList*>(&cache);
  if (!list) return cache.offset();
  std::int64_t most = 0;
  for (const auto& child : list->children()) most = std::max(most, heldPositions(*child));
  return most;
}

// The cache-free forward over `prompt` against prepare with `window` followed by one call per
// remaining token on the model's own caches: every cache must count the prepared positions,
// and the stepped logits must equal the cache-free rows.
inline std::string checkCachedEqualsCacheFree(LanguageModel& model, const std::vector<int>& prompt, int window,
                                              double tolerance) {
  const Rows full = rows(model(tokenArray(prompt), nullptr));
  auto caches = model.newCache(std::nullopt);
  std::vector<std::int32_t> ids(prompt.begin(), prompt.end());
  LMInput input(mx::Array(ids.data(), ids.size(), {static_cast<int>(ids.size())}, mx::int32));
  auto rest = std::get<LMInput::Text>(model.prepare(input, caches, window));
  const std::size_t prepared = prompt.size() - rest.tokens.size();
  for (std::size_t i = 0; i < caches.size(); ++i) {
    if (dynamic_cast<const ArraysCache*>(caches[i].get())) continue;  // recurrent state counts no positions
    if (heldPositions(*caches[i]) != static_cast<std::int64_t>(prepared)) {
      return "cache " + std::to_string(i) + " holds offset " + std::to_string(heldPositions(*caches[i])) +
             " after prepare, expected " +
             std::to_string(prepared);
    }
  }
  Rows stepped;
  for (std::size_t t = prepared; t < prompt.size(); ++t) stepped.push_back(rows(model(tokenArray({prompt[t]}), &caches))[0]);
  const Rows expected(full.begin() + static_cast<long>(prepared), full.end());
  return differs("stepped logits against the cache-free pass", relativeDifference(stepped, expected), tolerance);
}

// The prompt in calls of `chunk` tokens on the model's own caches (or on caches limited to
// `maxKVSize` positions) against the cache-free pass: multi-token calls over caches that
// already hold positions, bounded caches included.
inline std::string checkChunkedEqualsCacheFree(LanguageModel& model, const std::vector<int>& prompt, std::size_t chunk,
                                               std::optional<int> maxKVSize, double tolerance) {
  const Rows full = rows(model(tokenArray(prompt), nullptr));
  std::optional<GenerateParameters> parameters;
  if (maxKVSize) {
    parameters = GenerateParameters();
    parameters->maxKVSize = *maxKVSize;
  }
  auto caches = model.newCache(parameters);
  Rows chunked;
  for (std::size_t start = 0; start < prompt.size(); start += chunk) {
    const auto stop = prompt.begin() + static_cast<long>(std::min(prompt.size(), start + chunk));
    for (auto& r : rows(model(tokenArray(std::vector<int>(prompt.begin() + static_cast<long>(start), stop)), &caches))) {
      chunked.push_back(r);
    }
  }
  return differs("chunked logits against the cache-free pass", relativeDifference(chunked, full), tolerance);
}

// The logits of the first `cut` positions do not change when later tokens follow.
inline std::string checkLaterTokensLeaveEarlierLogits(LanguageModel& model, const std::vector<int>& prompt,
                                                      std::size_t cut, double tolerance) {
  const Rows full = rows(model(tokenArray(prompt), nullptr));
  const Rows head = rows(model(tokenArray(std::vector<int>(prompt.begin(), prompt.begin() + static_cast<long>(cut))), nullptr));
  return differs("earlier logits with later tokens", relativeDifference(Rows(full.begin(), full.begin() + static_cast<long>(cut)), head),
                 tolerance);
}

}  // namespace lm::testing
