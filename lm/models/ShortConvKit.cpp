/*
 * Implements a gated short convolution over tokens and matches a model's cache list to its layers.
 * The convolution pads nothing itself: its left context comes from the cache slot, or from zeros,
 * so a sequence fed in pieces sees the same preceding inputs as one fed whole. checkedLayerCaches
 * verifies the cache kinds and returns pointers that the caller's list still owns.
 */
#include "lm/models/ShortConvKit.h"

#include <cstdint>
#include <limits>
#include <string>
#include <typeinfo>

#include "lm/common/CacheList.h"
#include "lm/common/ConfigurationLimits.h"
#include "lm/models/ModelArchitectureError.h"
#include "platform/mlx/Ops.h"

namespace lm {

ShortConvolution::ShortConvolution(int hidden, int kernelTaps, bool bias) : kernel(kernelTaps) {
  // Checked here: the key's name is not one the configuration's size caps know.
  constexpr std::int64_t cap = configuration_limits::kMaxWidth;
  if (kernelTaps < 1 || kernelTaps > cap) {
    throw ModelArchitectureError::outOfRange("conv_L_cache", kernelTaps, "1 ... " + std::to_string(cap));
  }
  // The input projection is 3 · hidden wide, and this bound keeps that product within int.
  if (hidden < 1 || hidden > std::numeric_limits<int>::max() / 3) {
    throw ModelArchitectureError::outOfRange("hidden_size", hidden, "1 ... " + std::to_string(std::numeric_limits<int>::max() / 3));
  }
  // Groups equal to hidden filter each channel on its own; padding is 0 because operator()
  // prepends the context.
  conv = std::make_shared<mx::nn::Conv1d>(hidden, hidden, kernelTaps, 1, 0, 1, hidden, bias);
  inProj = std::make_shared<mx::nn::Linear>(hidden, 3 * hidden, bias);
  outProj = std::make_shared<mx::nn::Linear>(hidden, hidden, bias);
  child("conv", conv);
  child("in_proj", inProj);
  child("out_proj", outProj);
}

mx::Array ShortConvolution::operator()(const mx::Array& x, MambaCache* cache, const std::optional<mx::Array>& mask) const {
  const int b = x.shape(0), l = x.shape(1), hidden = x.shape(2);
  auto slices = mx::split((*inProj)(x), 3, -1);  // B, C, x
  mx::Array bx = slices[0] * slices[2];
  // Masking before the concatenation also keeps padded tokens out of the stored tail.
  if (mask) bx = mx::where(mx::expandDims(*mask, -1), bx, mx::zeros(bx.shape(), bx.dtype()));
  const int kept = kernel - 1;
  const std::optional<mx::Array> tail = cache ? (*cache)[0] : std::nullopt;
  const mx::Array front = tail ? mx::astype(*tail, bx.dtype()) : mx::zeros({b, kept, hidden}, bx.dtype());
  const mx::Array padded = mx::concatenate({front, bx}, 1);
  // Stores the last kernel − 1 rows: with 3 taps and l = 1, padded has 3 rows and rows 1 and 2
  // stay.
  if (cache) cache->setSlot(0, mx::slice(padded, {0, l, 0}, {b, l + kept, hidden}));
  return (*outProj)(slices[1] * (*conv)(padded));
}

std::vector<KVCache*> checkedLayerCaches(KVCacheList* cache, const std::vector<bool>& convolutionLayers) {
  const std::size_t layers = convolutionLayers.size();
  std::vector<KVCache*> out(layers, nullptr);
  // Without caches each layer gets a null pointer; extra caches beyond the layer count are
  // ignored.
  if (!cache || cache->empty()) return out;
  if (cache->size() < layers) throw ModelArchitectureError::tooFewCaches(cache->size(), layers);
  for (std::size_t i = 0; i < layers; ++i) {
    KVCache* c = (*cache)[i].get();
    const bool convolution = convolutionLayers[i];
    const bool fits = convolution ? dynamic_cast<MambaCache*>(c) != nullptr
                                  : c && !dynamic_cast<CacheList*>(c) && !dynamic_cast<ArraysCache*>(c);
    if (!fits) {
      const std::string got = c ? unqualifiedTypeName(typeid(*c)) : std::string("nothing");
      throw ModelArchitectureError("The cache of layer " + std::to_string(i) + " must be " +
                                   (convolution ? "a MambaCache" : "a key-value cache") + ", got " + got);
    }
    out[i] = c;
  }
  return out;
}

}  // namespace lm
