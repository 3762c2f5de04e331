/*
 * Supplies the behaviour an architecture inherits where it overrides nothing, plus helpers for
 * prompt slices, caches and type names. The defaults pass from the richer form to the plainer one:
 * forward hands its tokens to operator(), and sanitizeWithMetadata hands its weights to sanitize.
 * Two defaults end in fatalError instead: operator(), and newCache on a model that cannot tell its
 * layer count.
 */
#include "lm/common/LanguageModel.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <set>
#include <typeinfo>

#include "lm/common/FatalError.h"
#include "lm/common/RotatingKVCache.h"
#include "platform/mlx/Ops.h"
#include "platform/mlx/nn/Layers.h"

namespace lm {

LMInput::Text LMInput::Text::textSlice(int start, int stop) const {
  return {detail::sliceAxis(tokens, -1, start, stop), mask};
}

LMInput::Text LMInput::Text::slice(int start, int stop) const {
  Text out{detail::sliceAxis(tokens, -1, start, stop), std::nullopt};
  if (mask) out.mask = detail::sliceAxis(*mask, -1, start, stop);
  return out;
}

WeightMap BaseLanguageModel::sanitizeWithMetadata(WeightMap weights, const WeightMetadata&, const StoredDtypes&) {
  return sanitize(std::move(weights));
}

LMOutput LanguageModel::forward(const LMInput::Text& input, KVCacheList* cache,
                                   const std::optional<LMOutput::State>&) {
  return LMOutput{(*this)(input.tokens, cache), std::nullopt};
}

mx::Array LanguageModel::operator()(const mx::Array&, KVCacheList*) {
  fatalError("callAsFunction(inputs:cache:) not implemented for " + unqualifiedTypeName(typeid(*this)));
}

// The cast goes sideways from one base of the object to another, so it succeeds for a model that
// also derives from KVCacheDimensionProvider. The length of kvHeads() alone matters here, not the
// head counts: {8, 8, 8} with maxKVSize 512 gives three separate RotatingKVCache(512, 4).
KVCacheList LanguageModel::newCache(const std::optional<GenerateParameters>& parameters) {
  const auto* provider = dynamic_cast<const KVCacheDimensionProvider*>(this);
  if (!provider) fatalError("newCache(parameters:) not implemented for " + unqualifiedTypeName(typeid(*this)));
  const std::size_t n = provider->kvHeads().size();
  KVCacheList out;
  for (std::size_t i = 0; i < n; ++i) {
    if (parameters && parameters->maxKVSize) {
      out.push_back(std::make_shared<RotatingKVCache>(*parameters->maxKVSize, 4));
    } else {
      out.push_back(std::make_shared<KVCacheSimple>());
    }
  }
  return out;
}

std::vector<std::string> LoRAModel::loraDefaultKeys() {
  std::set<std::string> keys;
  // Blocks usually repeat the same sub-layer paths, so the set leaves one entry per path. The
  // empty path, which stands for the block itself, is skipped.
  for (auto* layer : loraLayers()) {
    for (auto& [path, module] : layer->namedModules()) {
      if (!path.empty() && dynamic_cast<mx::nn::Linear*>(module)) keys.insert(path);
    }
  }
  return std::vector<std::string>(keys.begin(), keys.end());
}

KVCacheList makePromptCache(LanguageModel& model, const std::optional<GenerateParameters>& parameters) {
  return model.newCache(parameters);
}

KVCacheList makePromptCache(LanguageModel& model, std::optional<std::int64_t> maxKVSize) {
  if (!maxKVSize) return model.newCache(std::nullopt);
  GenerateParameters parameters;
  parameters.maxKVSize = maxKVSize;
  return model.newCache(parameters);
}

std::string unqualifiedTypeName(const std::type_info& type) {
  int status = 0;
  // __cxa_demangle returns a malloc'ed buffer, hence std::free as the deleter. If demangling
  // fails, the raw type name is used instead.
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                   std::free);
  std::string name = status == 0 && demangled ? demangled.get() : type.name();
  auto colon = name.rfind("::");
  return colon == std::string::npos ? name : name.substr(colon + 2);
}

}  // namespace lm
