// A prompt-cache file (safetensors holding the saved caches and their metadata), loaded as a
// session restores one, and every restored array evaluated.

#include <cstddef>
#include <cstdint>
#include <exception>

#include "fuzz/FuzzInput.h"
#include "lm/common/PromptCache.h"
#include "platform/mlx/MLX.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const orvek::fuzz::Scratch scratch;
  auto path = scratch.write("cache.safetensors", data, size);
  try {
    auto [caches, metadata] = lm::loadPromptCache(path);
    for (auto& cache : caches) {
      if (!cache) continue;
      auto state = cache->state();
      mx::eval(state);
      cache->offset();
    }
  } catch (const std::exception&) {
  }
  return 0;
}
