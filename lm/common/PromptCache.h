#pragma once
// Prompt-cache files: a model's list of per-layer caches, with string metadata of the
// caller's choosing, in one safetensors file; and whole-list helpers.
//
//   savePromptCache(path, caches, {{"model", "qwen"}});
//   auto [caches, metadata] = loadPromptCache(path);
//
// Layout: tensor "i.j" is array j of cache i's state; metadata "0.i.j" is string j of its
// meta state, "1.<key>" the caller's entries, "2.i" the class name of cache i. A file is
// outside input: every index is bounded by the entries present and a malformed file is
// refused with KVCacheError. Files are written to a temporary name in the same folder and
// renamed into place.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lm/common/KVCache.h"

namespace lm {

// "ChunkedKVCache", "MambaCache", "ArraysCache", "RotatingKVCache", "QuantizedKVCache",
// "KVCache" (simple and unknown), "CacheList".
std::string cacheClassName(const KVCache& cache);

void savePromptCache(const std::filesystem::path& url, const KVCacheList& cache,
                     const std::map<std::string, std::string>& metadata);
std::pair<KVCacheList, std::map<std::string, std::string>> loadPromptCache(const std::filesystem::path& url);

bool canTrimPromptCache(const KVCacheList& cache);
// 0 when the list is empty or any cache is not trimmable; else trims every cache after the
// first, then the first, and returns the first's count.
std::int64_t trimPromptCache(KVCacheList& cache, std::int64_t numTokens);

// numLayers simple caches, or rotating caches of maxKVSize keeping 4 positions.
KVCacheList makePromptCacheWithLayerCount(int numLayers, std::optional<std::int64_t> maxKVSize);

namespace detail {
// The loader's steps, exposed for tests. Indices are bounded by `limit`.
std::vector<std::vector<mx::Array>> unflattenArrays(const std::map<std::string, mx::Array>& tensors,
                                                    std::size_t limit);
struct UnflattenedMetadata {
  std::vector<std::vector<std::string>> metaStates;
  std::map<std::string, std::string> userMetadata;
  std::vector<std::string> classNames;
};
UnflattenedMetadata unflattenMetadata(const std::map<std::string, std::string>& metadata, std::size_t limit);
}  // namespace detail

// One cache from its saved parts; KVCacheError for an unknown class or a malformed part.
std::shared_ptr<KVCache> restoreCacheFromMetaState(const std::string& className, const std::vector<mx::Array>& state,
                                                   const std::vector<std::string>& metaState, int depth = 0);

}  // namespace lm
