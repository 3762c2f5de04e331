#pragma once
// Pieces the state-space hybrid families share: the causal convolution that carries its last
// K − 1 inputs in a MambaCache, the Mamba-2 mixer (input projection into gate, convolved
// channels and step sizes; the scan; the gated norm; output projection), the checks of a
// layer's cache and the conv-weight layout rule of the weights.

#include <array>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lm/common/ArraysCache.h"
#include "lm/common/LanguageModel.h"
#include "lm/models/SSM.h"
#include "platform/mlx/nn/Layers.h"

namespace lm {

// The kinds a layer of a block pattern has; walkers turn a family's pattern into them.
enum class HybridLayerKind { mamba, attention, mlp, moe };

// Where the gate meets the norm of a mixer's output y with gate z.
enum class GatedNorm {
  none,          // y · silu(z)
  normThenGate,  // rms_norm(y) · silu(z)
  gateThenNorm,  // rms_norm(y · silu(z))
  grouped,       // weight · (rms_norm without weight of each of normGroups groups of y · silu(z))
};

struct Mamba2Spec {
  int hiddenSize = 0;
  int heads = 0;       // Hm
  int headDim = 0;     // Dh; heads · headDim is the inner width Di
  int stateSize = 0;   // N
  int groups = 1;      // Gn of B and C
  int convKernel = 4;  // K
  bool convBias = true, projectionBias = false, outputBias = false;
  float normEps = 1e-5f;
  GatedNorm norm = GatedNorm::none;
  int normGroups = 1;  // grouped only; divides heads · headDim
  TimeStepLimit timeStepLimit{0.0f, std::numeric_limits<float>::infinity()};
};

// Refuses a spec whose sizes do not fit together (a non-positive size, heads not a multiple of
// the groups, a projection wider than 32 bits), naming the configuration key in `keys` order:
// hidden, heads, head size, state size, groups, conv kernel.
void checkMamba2Spec(const Mamba2Spec& spec, const std::array<const char*, 6>& keys);

// silu(conv1d(tail ++ x)) with a depthwise convolution of K taps and no padding: L outputs for
// L inputs. The tail is the cache's slot 0 ([b, K − 1, C]) when it holds one, else zeros; with
// a cache, slot 0 becomes the last K − 1 positions of tail ++ x.
mx::Array causalConvolution(const mx::nn::Conv1d& conv, const mx::Array& x, MambaCache* cache);

// The weight of the mixer's gated norm ("norm.weight", ones).
class GatedNormWeight : public mx::nn::Module {
 public:
  explicit GatedNormWeight(int dims);
  std::string name() const override { return "RMSNormGated"; }
  mx::Array weight;
};

class Mamba2Mixer : public mx::nn::Module {
 public:
  explicit Mamba2Mixer(const Mamba2Spec& spec);
  // x [b, L, hidden]; mask [b, L] (false on left padding) zeroes those positions before the
  // convolution and keeps them out of the scan.
  mx::Array operator()(const mx::Array& x, MambaCache* cache, const std::optional<mx::Array>& mask) const;

  Mamba2Spec spec;
  int innerSize, convChannels;
  std::shared_ptr<mx::nn::Linear> inProj, outProj;
  std::shared_ptr<mx::nn::Conv1d> conv;
  mx::Array dtBias, aLog, d;
  std::shared_ptr<GatedNormWeight> norm;  // null when the norm is none
};

// The kinds a layer's cache list holds, in order.
enum class HybridChild { mamba, keyValue };
class CacheList;
// The layer's cache as a CacheList of exactly these kinds of children (a key-value child is any
// cache that is neither a list nor an arrays cache); anything else throws
// ModelArchitectureError naming the layer and the expected kinds.
CacheList& checkedCacheList(KVCache& cache, std::size_t layer, const std::vector<HybridChild>& kinds);

// A depthwise conv weight in the checkpoint layout [C, 1, K] (its last axis longer than axis
// 1) rather than the converted [C, K, 1].
bool inCheckpointConvLayout(const mx::Array& convWeight);
// [C, 1, K] to [C, K, 1]; a converted weight is returned as it is.
mx::Array convertedConvWeight(const mx::Array& convWeight);

}  // namespace lm
