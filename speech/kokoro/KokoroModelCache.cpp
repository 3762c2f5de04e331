/*
 * Moves models through two stages: loadLocked puts fetched ones in downloadedModels_, then makes
 * them ready in kokoroModels_ and records their token length. The lookups answer from these maps
 * when they can and load only what is absent. registerPreloadedModels fills the same maps
 * directly, so later lookups of those variants need no download. The reference dimension is read
 * from one model and then kept for the life of the cache.
 */
#include "speech/kokoro/KokoroModelCache.h"

#include <algorithm>
#include <vector>

#include "speech/kokoro/KokoroSynthesizer.h"
#include "speech/kokoro/TTSError.h"

namespace kelmora {

KokoroModelCache::KokoroModelCache(std::optional<std::filesystem::path> directory, coreml::MLComputeUnits computeUnits)
    : directory_(std::move(directory)), computeUnits_(computeUnits) {}

void KokoroModelCache::loadModelsIfNeeded(const std::optional<std::set<Variant>>& variants) {
  std::lock_guard lock(mutex_);
  loadLocked(variants);
}

// The caller must hold mutex_. A throw part of the way leaves the variants handled so far in
// place, and a later call continues from there.
void KokoroModelCache::loadLocked(const std::optional<std::set<Variant>>& variants) {
  std::set<Variant> requested;
  if (variants && !variants->empty()) requested = *variants;
  else requested = {Variant::fiveSecond, Variant::fifteenSecond};

  std::set<Variant> missing;
  for (Variant v : requested)
    if (!kokoroModels_.count(v)) missing.insert(v);
  if (missing.empty()) return;

  // A variant can be downloaded but not ready, if an earlier call threw between the two stages. It
  // is then taken from downloadedModels_ without another fetch.
  std::set<Variant> toFetch;
  for (Variant v : missing)
    if (!downloadedModels_.count(v)) toFetch.insert(v);
  if (!toFetch.empty()) {
    const TtsModels fetched = TtsModels::download(toFetch, TtsConstants::defaultRepository, directory_, computeUnits_);
    for (const auto& [variant, model] : fetched.kokoroModels) downloadedModels_[variant] = model;
  }

  for (Variant v : missing) {
    const auto it = downloadedModels_.find(v);
    if (it == downloadedModels_.end()) throw TTSError::modelNotFound(ModelNames::TTS::fileName(v));
    kokoroModels_[v] = it->second;
    tokenLengthCache_[v] = KokoroSynthesizer::inferTokenLength(*it->second);
    logger_.info("Loaded Kokoro " + variantLabel(v) + " model from cache");
  }

  // The fifteen-second model is preferred and any ready one will do otherwise. begin() is valid
  // because the loop above has added at least one model.
  if (!referenceDimension_) {
    const auto it = kokoroModels_.count(Variant::fifteenSecond) ? kokoroModels_.find(Variant::fifteenSecond)
                                                                 : kokoroModels_.begin();
    referenceDimension_ = KokoroSynthesizer::refDim(*it->second);
  }

  std::vector<std::string> labels;
  for (const auto& [variant, model] : kokoroModels_) labels.push_back(variantLabel(variant));
  std::sort(labels.begin(), labels.end());
  std::string list;
  for (const auto& label : labels) list += (list.empty() ? "" : ", ") + label;
  logger_.info("Kokoro models ready: [" + list + "]");
}

std::shared_ptr<coreml::MLModel> KokoroModelCache::model(Variant variant) {
  std::lock_guard lock(mutex_);
  if (const auto it = kokoroModels_.find(variant); it != kokoroModels_.end()) return it->second;
  loadLocked(std::set<Variant>{variant});
  if (const auto it = kokoroModels_.find(variant); it != kokoroModels_.end()) return it->second;
  throw TTSError::modelNotFound(ModelNames::TTS::fileName(variant));
}

std::int64_t KokoroModelCache::tokenLength(Variant variant) {
  std::lock_guard lock(mutex_);
  if (const auto it = tokenLengthCache_.find(variant); it != tokenLengthCache_.end()) return it->second;
  // model() locks mutex_ again on the same thread, which is why the mutex has to be recursive.
  const auto loaded = model(variant);
  const std::int64_t length = KokoroSynthesizer::inferTokenLength(*loaded);
  tokenLengthCache_[variant] = length;
  return length;
}

std::int64_t KokoroModelCache::referenceEmbeddingDimension() {
  std::lock_guard lock(mutex_);
  if (referenceDimension_) return *referenceDimension_;
  // Runs once before and once after the load, so a ready model of either variant avoids loading
  // another.
  auto pick = [&]() -> std::shared_ptr<coreml::MLModel> {
    if (const auto it = kokoroModels_.find(Variant::fifteenSecond); it != kokoroModels_.end()) return it->second;
    return kokoroModels_.empty() ? nullptr : kokoroModels_.begin()->second;
  };
  auto picked = pick();
  if (!picked) {
    loadLocked(std::set<Variant>{Variant::fifteenSecond});
    picked = pick();
  }
  if (!picked) throw TTSError::modelNotFound("Kokoro reference embedding model not available");
  referenceDimension_ = KokoroSynthesizer::refDim(*picked);
  return *referenceDimension_;
}

void KokoroModelCache::registerPreloadedModels(const TtsModels& models) {
  std::lock_guard lock(mutex_);
  for (const auto& [variant, model] : models.kokoroModels) {
    // A registered model replaces one already held for its variant, and its token length is
    // inferred anew to match.
    downloadedModels_[variant] = model;
    kokoroModels_[variant] = model;
    tokenLengthCache_[variant] = KokoroSynthesizer::inferTokenLength(*model);
  }
  // A known dimension is kept, even when the models just registered replace the one it was read
  // from.
  if (referenceDimension_) return;
  std::shared_ptr<coreml::MLModel> source = models.model(Variant::fifteenSecond);
  if (!source) {
    if (const auto it = kokoroModels_.find(Variant::fifteenSecond); it != kokoroModels_.end()) source = it->second;
    else if (!kokoroModels_.empty()) source = kokoroModels_.begin()->second;
  }
  if (source) referenceDimension_ = KokoroSynthesizer::refDim(*source);
}

}  // namespace kelmora
