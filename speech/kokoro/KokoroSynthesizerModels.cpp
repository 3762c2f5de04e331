// The context reads, the model probes and the multi-array pool of the synthesizer.
#include <cstring>

#include "speech/kokoro/KokoroModelCache.h"
#include "speech/kokoro/KokoroSynthesizer.h"
#include "speech/kokoro/TTSError.h"
#include "speech/kokoro/TtsResourceDownloader.h"

namespace kelmora {

namespace fs = std::filesystem;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

namespace {

// Turns an unbound cache into a TTSError before the pointer is used. The reference it returns is
// valid only as long as the cache the caller bound.
KokoroModelCache& requireCache(const KokoroSynthesizer::Context& context) {
  if (!context.modelCache)
    throw TTSError::processingFailed(
        "KokoroSynthesizer requires a model cache context. Use KokoroTtsManager or withModelCache(_:operation:).");
  return *context.modelCache;
}

// Reads a fixed input size from the model's description: a shape of {1, 124} gives 124. The
// fallback covers an input that is absent, has no array constraint, has fewer than two dimensions
// or ends in a dimension that is not positive.
std::int64_t lastDimension(const coreml::MLModel& model, const std::string& input, std::int64_t fallback) {
  const auto& inputs = model.modelDescription().inputDescriptionsByName;
  const auto it = inputs.find(input);
  if (it == inputs.end() || !it->second.multiArrayConstraint) return fallback;
  const auto& shape = it->second.multiArrayConstraint->shape;
  if (shape.size() < 2) return fallback;
  return shape.back() > 0 ? shape.back() : fallback;
}

}  // namespace

void KokoroSynthesizer::loadModel(const Context& context, std::optional<Variant> variant) {
  KokoroModelCache& cache = requireCache(context);
  // A given variant is passed as a set of one, so the request names just that model; without one,
  // the cache receives no selection at all.
  if (variant) cache.loadModelsIfNeeded(std::set<Variant>{*variant});
  else cache.loadModelsIfNeeded(std::nullopt);
}

std::shared_ptr<coreml::MLModel> KokoroSynthesizer::model(const Context& context, Variant variant) {
  return requireCache(context).model(variant);
}

std::int64_t KokoroSynthesizer::tokenLength(const Context& context, Variant variant) {
  return requireCache(context).tokenLength(variant);
}

void KokoroSynthesizer::ensureRequiredFiles(const Context& context) {
  if (!context.lexiconAssets)
    throw TTSError::processingFailed(
        "KokoroSynthesizer requires lexicon assets context. Use KokoroTtsManager or withLexiconAssets(_:operation:).");
  context.lexiconAssets->ensureLexiconCache();
}

std::int64_t KokoroSynthesizer::inferTokenLength(const coreml::MLModel& model) { return lastDimension(model, "input_ids", 124); }
std::int64_t KokoroSynthesizer::refDim(const coreml::MLModel& model) { return lastDimension(model, "ref_s", 256); }

std::int64_t KokoroSynthesizer::sourceNoiseLength(Variant variant) {
  // Matches the model's audio length at 24 kHz: 5 × 24,000 = 120,000 and 15 × 24,000 = 360,000
  // samples.
  return variant == Variant::fiveSecond ? 120000 : 360000;
}

// Uses the error-code overloads throughout, so file system errors do not throw. An entry whose
// size cannot be read is left out, and a walk that breaks off midway returns the sum so far, which
// makes the result a lower bound.
std::int64_t KokoroSynthesizer::directorySize(const fs::path& folder) {
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, ec), end;
  if (ec) return 0;
  std::int64_t total = 0;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code entryError;
    if (it->is_directory(entryError) || entryError) continue;
    const auto size = it->file_size(entryError);
    if (!entryError) total += static_cast<std::int64_t>(size);
  }
  return total;
}

// --- The pool ---

KokoroSynthesizer::MultiArrayPool& KokoroSynthesizer::multiArrayPool() {
  static MultiArrayPool pool;
  return pool;
}

void KokoroSynthesizer::MultiArrayPool::zero(MLMultiArray& array) {
  if (array.count() <= 0) return;
  // Bytes per element. The default of 4 serves the 32-bit types; a new element type of another
  // width needs its own case, or the memset would clear too little or write past the end.
  std::size_t width = 4;
  switch (array.dataType()) {
    case MLMultiArrayDataType::float16: width = 2; break;
    case MLMultiArrayDataType::float64: width = 8; break;
    case MLMultiArrayDataType::int8: width = 1; break;
    default: width = 4; break;
  }
  // Pool arrays are made here with contiguous storage.
  std::memset(array.dataPointer(), 0, static_cast<std::size_t>(array.count()) * width);
}

// Hands out a free array of exactly this type and shape, the last one recycled first, or makes a
// new one. Without zeroFill a reused array still holds its previous contents, so the caller must
// then overwrite every element.
std::shared_ptr<MLMultiArray> KokoroSynthesizer::MultiArrayPool::rent(const std::vector<std::int64_t>& shape,
                                                                      MLMultiArrayDataType dataType, bool zeroFill) {
  std::shared_ptr<MLMultiArray> array;
  {
    std::lock_guard lock(mutex_);
    auto& list = storage_[{static_cast<std::int32_t>(dataType), shape}];
    if (!list.empty()) {
      array = std::move(list.back());
      list.pop_back();
    }
  }
  // Allocation and zeroing run outside the lock, so one chunk's large array does not hold up the
  // others.
  if (!array) array = std::make_shared<MLMultiArray>(shape, dataType);
  if (zeroFill) zero(*array);
  return array;
}

// The caller must stop using the array once it is handed back, because the next rent of the same
// shape may give it to another chunk. Null is ignored.
void KokoroSynthesizer::MultiArrayPool::recycle(std::shared_ptr<MLMultiArray> array, bool zeroFill) {
  if (!array) return;
  if (zeroFill) zero(*array);
  std::lock_guard lock(mutex_);
  storage_[{static_cast<std::int32_t>(array->dataType()), array->shape()}].push_back(std::move(array));
}

// Tops the free list up to `count` instead of adding `count`: with 2 free and a count of 5 it
// makes 3. Rented arrays are not counted.
void KokoroSynthesizer::MultiArrayPool::preallocate(const std::vector<std::int64_t>& shape, MLMultiArrayDataType dataType,
                                                    std::int64_t count, bool zeroFill) {
  if (count < 1) return;
  const MultiArrayKey key{static_cast<std::int32_t>(dataType), shape};
  std::size_t have = 0;
  {
    std::lock_guard lock(mutex_);
    // The lock is dropped while the arrays are made, so this number is a snapshot; rents or
    // returns in the meantime can leave the list shorter or longer than `count`.
    have = storage_[key].size();
  }
  if (have >= static_cast<std::size_t>(count)) return;
  std::vector<std::shared_ptr<MLMultiArray>> made;
  for (std::size_t i = have; i < static_cast<std::size_t>(count); ++i) {
    auto array = std::make_shared<MLMultiArray>(shape, dataType);
    if (zeroFill) zero(*array);
    made.push_back(std::move(array));
  }
  std::lock_guard lock(mutex_);
  auto& list = storage_[key];
  for (auto& array : made) list.push_back(std::move(array));
}

std::size_t KokoroSynthesizer::MultiArrayPool::freeCount(const std::vector<std::int64_t>& shape, MLMultiArrayDataType dataType) {
  std::lock_guard lock(mutex_);
  // Uses find, not operator[], so that asking about an unknown shape does not add an empty list
  // for it.
  const auto it = storage_.find({static_cast<std::int32_t>(dataType), shape});
  return it == storage_.end() ? 0 : it->second.size();
}

}  // namespace kelmora
