/*
 * Builds the Mamba-2 mixer around a scan done elsewhere by ssmUpdate, along with the checks on its
 * sizes, its caches and its convolution weights. One input projection yields gate, convolved
 * channels and step sizes; the channels pass through causalConvolution, then the scan, then the
 * gated norm and the output projection. Between calls the state lives in the MambaCache: slot 0
 * holds the convolution tail and slot 1 the scan state, so successive chunks of a sequence must
 * arrive in order with the same cache. The mixer's constructor does not check its spec, so
 * checkMamba2Spec has to run before it.
 */
#include "lm/models/HybridKit.h"

#include <cstdint>
#include <typeinfo>

#include "lm/common/CacheList.h"
#include "lm/models/ModelArchitectureError.h"
#include "platform/mlx/Fast.h"
#include "platform/mlx/Ops.h"

namespace lm {

namespace {

constexpr std::int64_t kExtentLimit = 2147483647;

void positive(const char* key, std::int64_t value) {
  if (value < 1) throw ModelArchitectureError::outOfRange(key, value, "at least 1");
}

// Keeps [start, stop) along `axis`, which may be any axis, and the full extent of the others.
mx::Array sliceLast(const mx::Array& a, int axis, int start, int stop) {
  mx::Shape lo(static_cast<std::size_t>(a.ndim()), 0), hi = a.shape();
  lo[static_cast<std::size_t>(axis)] = start;
  hi[static_cast<std::size_t>(axis)] = stop;
  return mx::slice(a, lo, hi);
}

}  // namespace

// The positive checks come first because the remainders below divide by the groups.
void checkMamba2Spec(const Mamba2Spec& s, const std::array<const char*, 6>& keys) {
  positive(keys[0], s.hiddenSize);
  positive(keys[1], s.heads);
  positive(keys[2], s.headDim);
  positive(keys[3], s.stateSize);
  positive(keys[4], s.groups);
  positive(keys[5], s.convKernel);
  if (s.heads % s.groups != 0) throw ModelArchitectureError::outOfRange(keys[4], s.groups, "a divisor of the heads");
  if (s.norm == GatedNorm::grouped && (s.normGroups < 1 || (static_cast<std::int64_t>(s.heads) * s.headDim) % s.normGroups != 0)) {
    throw ModelArchitectureError::outOfRange(keys[4], s.normGroups, "a divisor of the inner width");
  }
  const std::int64_t inner = static_cast<std::int64_t>(s.heads) * s.headDim;
  // Same width as inProj's output, summed in 64 bits so that a product too large for int is still
  // reported. With 4 heads of 8, 1 group and state size 16: 2 · 32 + 2 · 16 + 4 = 100.
  const std::int64_t projection = 2 * inner + 2 * static_cast<std::int64_t>(s.groups) * s.stateSize + s.heads;
  if (projection > kExtentLimit) throw ModelArchitectureError::outOfRange("mixer projection width", projection, "at most 2147483647");
}

mx::Array causalConvolution(const mx::nn::Conv1d& conv, const mx::Array& x, MambaCache* cache) {
  const int b = x.shape(0), l = x.shape(1), channels = x.shape(2);
  // Axis 1 of the weight is K only in the converted layout [C, K, 1], so weights must be converted
  // before this runs.
  const int kept = conv.weight.shape(1) - 1;
  std::optional<mx::Array> tail = cache ? (*cache)[0] : std::nullopt;
  const mx::Array front = tail ? mx::astype(*tail, x.dtype()) : mx::zeros({b, kept, channels}, x.dtype());
  const mx::Array padded = mx::concatenate({front, x}, 1);
  // `padded` has l + K − 1 positions, so this range is its end. With K = 4 and l = 1 it keeps
  // positions 1 to 3 of 4: two old inputs and the new one, which is why chunks shorter than the
  // tail work too.
  if (cache) cache->setSlot(0, sliceLast(padded, 1, l, l + kept));
  return mx::nn::silu(conv(padded));
}

GatedNormWeight::GatedNormWeight(int dims) : weight(mx::ones({dims})) { parameter("weight", weight); }

Mamba2Mixer::Mamba2Mixer(const Mamba2Spec& s)
    : spec(s),
      innerSize(s.heads * s.headDim),
      convChannels(innerSize + 2 * s.groups * s.stateSize),
      dtBias(mx::ones({s.heads})),
      aLog(mx::log(mx::arange(1, s.heads + 1, 1, mx::float32))),
      d(mx::ones({s.heads})) {
  inProj = std::make_shared<mx::nn::Linear>(s.hiddenSize, innerSize + convChannels + s.heads, s.projectionBias);
  // Stride 1, padding 0, dilation 1 and one group per channel: the left context comes solely from
  // what causalConvolution prepends.
  conv = std::make_shared<mx::nn::Conv1d>(convChannels, convChannels, s.convKernel, 1, 0, 1, convChannels, s.convBias);
  outProj = std::make_shared<mx::nn::Linear>(innerSize, s.hiddenSize, s.outputBias);
  if (s.norm != GatedNorm::none) norm = std::make_shared<GatedNormWeight>(innerSize);
  child("in_proj", inProj);
  child("conv1d", conv);
  child("out_proj", outProj);
  parameter("dt_bias", dtBias);
  parameter("A_log", aLog);
  parameter("D", d);
  if (norm) child("norm", norm);
}

mx::Array Mamba2Mixer::operator()(const mx::Array& x, MambaCache* cache, const std::optional<mx::Array>& mask) const {
  const int b = x.shape(0), l = x.shape(1);
  // The split takes boundaries, not sizes: inner 32 and 64 convolved channels cut a width of 100
  // at 32 and 96, leaving 4 step sizes, one per head.
  auto parts = mx::split((*inProj)(x), mx::Shape{innerSize, innerSize + convChannels}, -1);
  mx::Array z = parts[0], xbc = parts[1], dt = parts[2];
  // Masking must precede the convolution, or padded positions would leak into the following K − 1
  // outputs and into the cached tail.
  if (mask) xbc = mx::where(mx::expandDims(*mask, -1), xbc, 0);
  xbc = causalConvolution(*conv, xbc, cache);
  const int gts = spec.groups * spec.stateSize;
  auto pieces = mx::split(xbc, mx::Shape{innerSize, innerSize + gts}, -1);
  SSMInputs in{mx::reshape(pieces[0], {b, l, spec.heads, spec.headDim}),
               aLog,
               mx::reshape(pieces[1], {b, l, spec.groups, spec.stateSize}),
               mx::reshape(pieces[2], {b, l, spec.groups, spec.stateSize}),
               d,
               dt,
               dtBias,
               cache ? (*cache)[1] : std::nullopt,
               spec.timeStepLimit,
               mask};
  auto [y, state] = ssmUpdate(in);
  if (cache) cache->setSlot(1, state);
  mx::Array out = mx::reshape(y, {b, l, innerSize});
  switch (spec.norm) {
    case GatedNorm::none:
      out = out * mx::nn::silu(z);
      break;
    case GatedNorm::normThenGate:
      out = mx::fast::rmsNorm(out, norm->weight, spec.normEps) * mx::nn::silu(z);
      break;
    case GatedNorm::gateThenNorm:
      out = mx::fast::rmsNorm(out * mx::nn::silu(z), norm->weight, spec.normEps);
      break;
    case GatedNorm::grouped: {
      // Exact division relies on checkMamba2Spec. Inner 32 with 4 norm groups gives groups of 8,
      // each normalised alone with unit weights; the learned weight then scales the full width.
      const int groupSize = innerSize / spec.normGroups;
      mx::Array g = mx::reshape(out * mx::nn::silu(z), {b, l, spec.normGroups, groupSize});
      g = mx::fast::rmsNorm(g, mx::ones({groupSize}, mx::float32), spec.normEps);
      out = norm->weight * mx::reshape(g, {b, l, innerSize});
      break;
    }
  }
  return (*outProj)(out);
}

CacheList& checkedCacheList(KVCache& cache, std::size_t layer, const std::vector<HybridChild>& kinds) {
  auto* list = dynamic_cast<CacheList*>(&cache);
  bool fits = list && list->children().size() == kinds.size();
  for (std::size_t i = 0; fits && i < kinds.size(); ++i) {
    KVCache* c = list->children()[i].get();
    // A null child fails either way: the cast yields null for a mamba entry, and `c` is tested
    // first for a key-value one.
    fits = kinds[i] == HybridChild::mamba ? dynamic_cast<MambaCache*>(c) != nullptr
                                          : c && !dynamic_cast<CacheList*>(c) && !dynamic_cast<ArraysCache*>(c);
  }
  if (!fits) {
    std::string expected;
    for (std::size_t i = 0; i < kinds.size(); ++i) {
      // Three kinds read as "a MambaCache, a key-value cache and a key-value cache".
      expected += i == 0 ? "" : i + 1 == kinds.size() ? " and " : ", ";
      expected += kinds[i] == HybridChild::mamba ? "a MambaCache" : "a key-value cache";
    }
    throw ModelArchitectureError("The cache of layer " + std::to_string(layer) + " must be a CacheList of " + expected +
                                 ", got " + unqualifiedTypeName(typeid(cache)));
  }
  return *list;
}

// Judged by shape alone: [C, 1, 4] matches, [C, 4, 1] does not. With K = 1 both layouts are [C, 1,
// 1], so nothing needs converting.
bool inCheckpointConvLayout(const mx::Array& w) { return w.ndim() == 3 && w.shape(1) < w.shape(2); }

// Converting twice is harmless, since the swapped shape no longer matches the test.
mx::Array convertedConvWeight(const mx::Array& w) { return inCheckpointConvLayout(w) ? mx::swapaxes(w, 1, 2) : w; }

}  // namespace lm
