/*
 * Writes a list of caches to one safetensors file and builds the list again from such a file.
 * Saving asks each cache for its arrays, meta strings and class name and stores them under dotted
 * index keys; loading splits those keys, regroups the entries by index and hands each group to the
 * factory that picks the class by its saved name. The names given by cacheClassName and those
 * accepted by restoreCacheFromMetaState must therefore stay in step, as must the writer's key
 * layout and the two unflatten steps.
 */
#include "lm/common/PromptCache.h"

#include <random>

#include "lm/common/ArraysCache.h"
#include "lm/common/CacheList.h"
#include "lm/common/ChunkedKVCache.h"
#include "lm/common/QuantizedKVCache.h"
#include "lm/common/RotatingKVCache.h"
#include "lm/common/detail/SafetensorsIO.h"

namespace lm {

// The order of the tests matters: a chunked cache is a simple cache too, so testing KVCacheSimple
// first would save it under the wrong name. The returned strings end up in files, so renaming one
// makes files that hold the old string fail as an unknown class.
std::string cacheClassName(const KVCache& cache) {
  if (dynamic_cast<const ChunkedKVCache*>(&cache)) return "ChunkedKVCache";
  if (dynamic_cast<const MambaCache*>(&cache)) return "MambaCache";
  if (dynamic_cast<const ArraysCache*>(&cache)) return "ArraysCache";
  if (dynamic_cast<const RotatingKVCache*>(&cache)) return "RotatingKVCache";
  if (dynamic_cast<const QuantizedKVCache*>(&cache)) return "QuantizedKVCache";
  if (dynamic_cast<const KVCacheSimple*>(&cache)) return "KVCache";
  if (dynamic_cast<const CacheList*>(&cache)) return "CacheList";
  return "KVCache";
}

namespace {

// "0.3.1" gives 0, 3 and 1. Empty pieces are dropped, so a leading or doubled dot adds nothing,
// and an empty key gives an empty list.
std::vector<std::string> splitKey(const std::string& key) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start <= key.size()) {
    auto end = key.find('.', start);
    if (end == std::string::npos) end = key.size();
    if (end > start) pieces.push_back(key.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

// A decimal index of a file key: negative or beyond `limit` refuses the file.
std::optional<std::size_t> fileIndex(const std::string& piece, const std::string& key, std::size_t limit) {
  auto v = detail::parseDecimalInteger(piece);
  if (!v) return std::nullopt;
  if (*v < 0 || static_cast<std::uint64_t>(*v) >= limit) {
    throw KVCacheError("Prompt cache key '" + key + "' has an index out of range");
  }
  return static_cast<std::size_t>(*v);
}

// The saved strings carry no mode, so it is worked out from the number of arrays and, for the
// forms without biases, from group size and bits: 4 arrays with 16 and 4 mean nvfp4. Any other
// pairing of 4 arrays gives none, which the caller turns into a refusal.
std::optional<QuantizationMode> quantizedModeFor(std::size_t arrays, std::int64_t groupSize, std::int64_t bits) {
  if (arrays == 6 || arrays == 0) return QuantizationMode::affine;
  if (arrays != 4) return std::nullopt;
  if (groupSize == 32 && bits == 4) return QuantizationMode::mxfp4;
  if (groupSize == 16 && bits == 4) return QuantizationMode::nvfp4;
  if (groupSize == 32 && bits == 8) return QuantizationMode::mxfp8;
  return std::nullopt;
}

std::shared_ptr<KVCache> restoreQuantized(const std::vector<mx::Array>& state, const std::vector<std::string>& meta) {
  // The numbers are checked here before the cache exists, because setMetaState later reads an
  // offset that is no number as 0 and does not look at group size or bits; those two reach the
  // cache through its constructor.
  if (meta.size() != 4) throw KVCacheError("QuantizedKVCache metaState must have exactly 4 values");
  auto offset = detail::parseDecimalInteger(meta[1]);
  auto groupSize = detail::parseDecimalInteger(meta[2]);
  auto bits = detail::parseDecimalInteger(meta[3]);
  if (!offset || *offset < 0) throw KVCacheError("QuantizedKVCache offset '" + meta[1] + "' is not a valid number");
  if (!groupSize || !bits || *groupSize < 1 || *groupSize > 1024 || *bits < 1 || *bits > 8) {
    throw KVCacheError("QuantizedKVCache group size and bits must be numbers in range");
  }
  auto mode = quantizedModeFor(state.size(), *groupSize, *bits);
  if (!mode) throw KVCacheError("QuantizedKVCache state does not match its group size and bits");
  // Fewer used positions than stored ones are fine, 10 of 256 for instance, but an offset of 300
  // over 256 positions would make later cuts reach past the arrays.
  if (!state.empty() && *offset > state[0].shape(2)) {
    throw KVCacheError("QuantizedKVCache offset is beyond its stored positions");
  }
  auto cache = std::make_shared<QuantizedKVCache>(static_cast<int>(*groupSize), static_cast<int>(*bits), *mode);
  cache->setState(state);
  cache->setMetaState(meta);
  return cache;
}

}  // namespace

namespace detail {

std::vector<std::vector<mx::Array>> unflattenArrays(const std::map<std::string, mx::Array>& tensors,
                                                    std::size_t limit) {
  // Numeric map keys put array 10 after array 9, where the text keys of the file sort "0.10"
  // before "0.9". The order counts because setState tells the arrays apart by position.
  std::map<std::size_t, std::map<std::size_t, mx::Array>> grouped;
  for (const auto& [key, array] : tensors) {
    auto pieces = splitKey(key);
    if (pieces.size() < 2) continue;
    auto i = fileIndex(pieces[0], key, limit);
    auto j = fileIndex(pieces[1], key, limit);
    if (!i || !j) continue;
    grouped[*i].insert_or_assign(*j, array);
  }
  std::vector<std::vector<mx::Array>> out;
  if (grouped.empty()) return out;
  // Sized by the highest index seen, so a cache without arrays between two others keeps its place:
  // keys "0.0" and "2.0" give three lists, the middle one empty.
  out.resize(grouped.rbegin()->first + 1);
  for (auto& [i, arrays] : grouped) {
    for (auto& [j, a] : arrays) out[i].push_back(a);
  }
  return out;
}

UnflattenedMetadata unflattenMetadata(const std::map<std::string, std::string>& metadata, std::size_t limit) {
  UnflattenedMetadata out;
  for (const auto& [key, value] : metadata) {
    auto pieces = splitKey(key);
    if (pieces.size() >= 3 && pieces[0] == "0") {
      auto i = fileIndex(pieces[1], key, limit);
      auto j = fileIndex(pieces[2], key, limit);
      if (!i || !j) continue;
      if (out.metaStates.size() <= *i) out.metaStates.resize(*i + 1);
      auto& list = out.metaStates[*i];
      if (list.size() <= *j) list.resize(*j + 1);
      list[*j] = value;
    } else if (pieces.size() >= 2 && pieces[0] == "1") {
      std::string userKey;
      // A caller's key may itself hold dots: "1.a.b" was split into three pieces and is joined
      // back to "a.b".
      for (std::size_t k = 1; k < pieces.size(); ++k) {
        if (k > 1) userKey += '.';
        userKey += pieces[k];
      }
      out.userMetadata[userKey] = value;
    } else if (pieces.size() >= 2 && pieces[0] == "2") {
      auto i = fileIndex(pieces[1], key, limit);
      if (!i) continue;
      if (out.classNames.size() <= *i) out.classNames.resize(*i + 1);
      out.classNames[*i] = value;
    }
  }
  return out;
}

}  // namespace detail

std::shared_ptr<KVCache> restoreCacheFromMetaState(const std::string& className, const std::vector<mx::Array>& state,
                                                   const std::vector<std::string>& metaState, int depth) {
  if (className == "KVCache" || className == "KVCacheSimple") {
    auto cache = std::make_shared<KVCacheSimple>();
    cache->setState(state);
    cache->setMetaState(metaState);
    return cache;
  }
  if (className == "RotatingKVCache") {
    if (metaState.size() < 5) throw KVCacheError("Invalid RotatingKVCache metaState - expected 5 values");
    if (metaState[1] == "None") throw KVCacheError("RotatingKVCache with maxSize=None is not supported.");
    auto maxSize = detail::parseDecimalInteger(metaState[1]);
    if (!maxSize) throw KVCacheError("Failed to parse RotatingKVCache maxSize from: " + metaState[1]);
    auto cache = std::make_shared<RotatingKVCache>(*maxSize, 0, 256);
    cache->setState(state);
    cache->setMetaState(metaState);
    return cache;
  }
  if (className == "QuantizedKVCache") return restoreQuantized(state, metaState);
  if (className == "ChunkedKVCache") {
    auto cache = std::make_shared<ChunkedKVCache>(std::nullopt);
    cache->setState(state);
    cache->setMetaState(metaState);
    return cache;
  }
  const std::int64_t maxSlots = static_cast<std::int64_t>(state.size() + metaState.size()) + 64;
  if (className == "MambaCache") {
    auto cache = std::make_shared<MambaCache>();
    cache->restoreFromMetaState(state, metaState, maxSlots);
    return cache;
  }
  if (className == "ArraysCache") {
    auto cache = std::make_shared<ArraysCache>(0);
    cache->restoreFromMetaState(state, metaState, maxSlots);
    return cache;
  }
  if (className == "CacheList") return CacheList::fromState(state, metaState, depth);
  throw KVCacheError("Unknown cache class: " + className);
}

void savePromptCache(const std::filesystem::path& url, const KVCacheList& cache,
                     const std::map<std::string, std::string>& metadata) {
  if (url.extension() != ".safetensors") {
    throw std::invalid_argument("[savePromptCache] The file name must end in .safetensors: " + url.string());
  }
  std::map<std::string, mx::Array> tensors;
  std::map<std::string, std::string> meta;
  for (std::size_t i = 0; i < cache.size(); ++i) {
    const auto index = std::to_string(i);
    auto state = cache[i]->state();
    for (std::size_t j = 0; j < state.size(); ++j) tensors.insert_or_assign(index + "." + std::to_string(j), state[j]);
    auto metaState = cache[i]->metaState();
    for (std::size_t j = 0; j < metaState.size(); ++j) meta["0." + index + "." + std::to_string(j)] = metaState[j];
    // Written for caches without arrays too, since the loader counts the caches by these entries.
    meta["2." + index] = cacheClassName(*cache[i]);
  }
  // The prefix keeps the caller's keys apart from the "0." and "2." entries, whatever they are
  // called.
  for (const auto& [key, value] : metadata) meta["1." + key] = value;

  // Written beside the target under a name of our own, then renamed into place, so that a
  // reader never sees a half-written file.
  std::random_device random;
  std::string suffix;
  for (int k = 0; k < 4; ++k) suffix += std::to_string(random() % 1000000u);
  // Placed in the target's folder because a rename cannot cross file systems.
  auto temporary = url.parent_path() / ("." + url.stem().string() + ".tmp" + suffix + ".safetensors");
  try {
    detail::saveSafetensors(temporary, tensors, meta);
    std::filesystem::rename(temporary, url);
  } catch (...) {
    // The error code form does not throw, so a failed removal cannot replace the exception being
    // passed on.
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    throw;
  }
}

std::pair<KVCacheList, std::map<std::string, std::string>> loadPromptCache(const std::filesystem::path& url) {
  auto [tensors, metadata] = detail::loadSafetensors(url);
  // No index that savePromptCache writes can reach the number of entries. 4 tensors and 6 metadata
  // entries give a limit of 11, so a key "50.0" is refused before any list is resized to fit it.
  const std::size_t limit = tensors.size() + metadata.size() + 1;
  auto arrays = detail::unflattenArrays(tensors, limit);
  auto meta = detail::unflattenMetadata(metadata, limit);
  // The class names say how many caches there are. A cache without arrays (one that has seen
  // no tokens) has no tensor keys, so the array lists may end early; they are padded, never
  // allowed to run past the class names.
  const std::size_t n = meta.classNames.size();
  if (arrays.size() > n || meta.metaStates.size() > n) throw KVCacheError("Mismatch in cache counts");
  arrays.resize(n);
  meta.metaStates.resize(n);
  KVCacheList caches;
  for (std::size_t i = 0; i < n; ++i) {
    caches.push_back(restoreCacheFromMetaState(meta.classNames[i], arrays[i], meta.metaStates[i]));
  }
  return {std::move(caches), std::move(meta.userMetadata)};
}

bool canTrimPromptCache(const KVCacheList& cache) {
  for (const auto& c : cache) {
    if (!c->isTrimmable()) return false;
  }
  return true;
}

std::int64_t trimPromptCache(KVCacheList& cache, std::int64_t numTokens) {
  // An empty list counts as trimmable, hence the separate test before front() is used. Every cache
  // is asked before the first one is cut, so a refusal by one layer leaves all of them at their
  // length.
  if (cache.empty() || !canTrimPromptCache(cache)) return 0;
  for (std::size_t i = 1; i < cache.size(); ++i) cache[i]->trim(numTokens);
  return cache.front()->trim(numTokens);
}

KVCacheList makePromptCacheWithLayerCount(int numLayers, std::optional<std::int64_t> maxKVSize) {
  KVCacheList out;
  for (int i = 0; i < numLayers; ++i) {
    if (maxKVSize) {
      out.push_back(std::make_shared<RotatingKVCache>(*maxKVSize, 4, 256));
    } else {
      out.push_back(std::make_shared<KVCacheSimple>());
    }
  }
  return out;
}

}  // namespace lm
