#pragma once
// The gated short convolution the short-convolution hybrids share, and the checks of their
// per-layer caches. One input projection gives three equal slices B, C and x; B·x passes a
// depthwise causal convolution of K taps that carries its last K − 1 inputs in slot 0 of a
// MambaCache, and C gates its output before the output projection:
//
//   ShortConvolution conv(hidden, 3, false);   // keys "conv", "in_proj", "out_proj"
//   auto y = conv(x, &mambaCache, std::nullopt);   // x [B, L, hidden] -> [B, L, hidden]
//
// A layer list mixes these layers with attention layers; checkedLayerCaches gives each layer
// its cache after checking the kind of every one.

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "lm/common/ArraysCache.h"
#include "lm/common/LanguageModel.h"
#include "platform/mlx/nn/Layers.h"

namespace lm {

class ShortConvolution : public mx::nn::Module {
 public:
  // `kernel` taps (at least 1); biases on the convolution and both projections with `bias`.
  ShortConvolution(int hidden, int kernel, bool bias);
  // x [B, L, hidden]. mask [B, L] (false on padding) zeroes B·x at those positions before the
  // convolution and the kept tail; the outputs there are still computed. Without a cache the
  // positions before x are zeros and nothing is kept; with one, slot 0 (the tail, [B, K − 1,
  // hidden], zeros when empty) stands before x and becomes the last K − 1 gated inputs.
  mx::Array operator()(const mx::Array& x, MambaCache* cache, const std::optional<mx::Array>& mask) const;

  int kernel;
  std::shared_ptr<mx::nn::Conv1d> conv;  // weight [hidden, K, 1]
  std::shared_ptr<mx::nn::Linear> inProj, outProj;
};

// The layers' caches from a list given to the model: none for every layer without a list (or
// with an empty one); otherwise the list must hold one cache per layer (tooFewCaches), a
// MambaCache for each short-convolution layer and a key-value cache (neither a list nor an
// arrays cache) for each other one. A wrong kind throws ModelArchitectureError "The cache of
// layer <i> must be a MambaCache, got <type>" (or "... a key-value cache ...").
std::vector<KVCache*> checkedLayerCaches(KVCacheList* cache, const std::vector<bool>& convolutionLayers);

}  // namespace lm
