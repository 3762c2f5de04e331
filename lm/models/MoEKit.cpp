/*
 * Routes each token to a few experts, sums their weighted outputs, and reshapes checkpoint tensors
 * into the stacked banks this needs. SparseMoEBlock computes the gate's logits, route turns them
 * into expert indices and weights, and the expert bank's outputs are combined by those weights,
 * with a shared MLP added when there is one. The check functions belong before construction, since
 * the routing and stacking code relies on their limits. On loading, FP8 codes must be decoded
 * first, then block scales applied, then the experts stacked, because each step expects the names
 * and types the previous one leaves.
 */
#include "lm/models/MoEKit.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "lm/models/LatentAttentionStep.h"
#include "lm/models/ModelArchitectureError.h"
#include "platform/mlx/Fused.h"
#include "platform/mlx/Half.h"
#include "platform/mlx/Ops.h"
#include "platform/mlx/Primitive.h"
#include "platform/mlx/kernels/Elementwise.h"
#include "platform/tasks/WorkerPool.h"

namespace lm {

// The order of the tests matters: experts and groups are known to be at least 1 before the
// remainder and the quotient use them. The key names are passed in so that the error names the
// setting as the model's own file spells it.
void checkRouterSpec(const RouterSpec& s, const std::string& expertsKey, const std::string& topKKey,
                     const std::string& groupsKey, const std::string& topkGroupKey) {
  if (s.experts < 1) throw ModelArchitectureError::outOfRange(expertsKey, s.experts, "at least 1");
  if (s.topK < 1 || s.topK > s.experts) {
    throw ModelArchitectureError::outOfRange(topKKey, s.topK, "1 ... " + std::to_string(s.experts));
  }
  if (s.groups < 1) throw ModelArchitectureError::outOfRange(groupsKey, s.groups, "at least 1");
  if (s.experts % s.groups != 0) {
    throw ModelArchitectureError::outOfRange(groupsKey, s.groups, "a divisor of " + std::to_string(s.experts) + " experts");
  }
  if (s.groups > 1) {
    // limitGroups scores a group by its two best experts, so each group needs two. 64 experts in 8
    // groups have 8 each; in 64 groups they have 1 and are refused.
    if (s.experts / s.groups < 2) {
      throw ModelArchitectureError::outOfRange(groupsKey, s.groups, "groups of at least 2 of the " + std::to_string(s.experts) + " experts");
    }
    if (s.topkGroup < 1 || s.topkGroup > s.groups) {
      throw ModelArchitectureError::outOfRange(topkGroupKey, s.topkGroup, "1 ... " + std::to_string(s.groups));
    }
  }
}

namespace {

// The first n entries of the last axis.
mx::Array leading(const mx::Array& a, int n, int axis) {
  mx::Shape start(static_cast<std::size_t>(a.ndim()), 0), stop = a.shape();
  // A negative axis counts from the end: with 3 axes, -2 means axis 1. n must not exceed that
  // axis's extent.
  const int ax = axis < 0 ? axis + a.ndim() : axis;
  stop[static_cast<std::size_t>(ax)] = n;
  return mx::slice(a, start, stop);
}

// Every choice value of the groups - keep lowest-scoring groups set to 0; a group scores the
// sum of its two best values. Nothing is dropped when every group is kept.
mx::Array limitGroups(const mx::Array& choice, int groups, int keep) {
  // For choices {0.5, 0.1, 0.3, 0.2} in 2 groups with 1 kept, the groups score 0.6 and 0.5, drop
  // is 1, and the result is {0.5, 0.1, 0, 0}.
  const int drop = groups - keep;
  if (drop <= 0) return choice;
  // Splits [..., E] into [..., G, E / G], which relies on a group being a run of neighbouring
  // experts and on G dividing E.
  mx::Shape grouped(choice.shape().begin(), choice.shape().end() - 1);
  const int experts = choice.shape(-1);
  grouped.push_back(groups);
  grouped.push_back(experts / groups);
  auto g = mx::reshape(choice, grouped);
  auto groupScores = mx::sum(mx::topk(g, 2, -1), -1, true);  // [..., G, 1]
  // argpartition puts the `drop` lowest groups into the first slots, in no particular order, which
  // is enough here. The indices are integers that pick groups, so no gradient passes through them.
  auto dropped = mx::stopGradient(leading(mx::argpartition(groupScores, drop - 1, -2), drop, -2));
  // Each dropped group's index is repeated over its E / G experts, so that the write below zeroes
  // the whole group.
  mx::Shape wide = dropped.shape();
  wide.back() = experts / groups;
  g = mx::putAlongAxis(g, mx::broadcastTo(dropped, wide), 0.0, -2);
  return mx::reshape(g, choice.shape());
}

}  // namespace

// Two paths give the same kind of result: a fused node for the usual settings and a chain of plain
// operations for the rest. A change to the meaning of a setting has to be made in both.
Routing route(const RouterSpec& s, const mx::Array& rawLogits, const std::optional<mx::Array>& bias) {
  const auto logits = s.float32Logits ? mx::astype(rawLogits, mx::float32) : rawLogits;
  // Keeping at least as many groups as exist drops nothing, so it counts as ungrouped. A softmax
  // over the chosen logits alone is left to the plain chain.
  if ((s.groups == 1 || s.topkGroup >= s.groups) && s.weights != RouterWeights::chosenLogitsSoftmax) {
    // Without group limiting the choice and its weights are one fused node.
    mx::fused::TopKRoute r;
    r.k = s.topK;
    r.sigmoid = s.score == RouterScore::sigmoid;
    r.preciseSoftmax = s.preciseSoftmax;
    r.chooseByLogits = s.chooseByLogits;
    r.weightsFromBiased = s.weights == RouterWeights::biasedScores;
    // Normalising a single weight would turn it into about 1 and lose its score, so that happens
    // only on request.
    r.normalize = s.normalize && (s.topK > 1 || s.normalizeSingle);
    r.epsilon = s.normalizeEpsilon;
    // The condition covers the whole left side: the scale applies unless it is tied to
    // normalisation and none took place. With topK 1, normalizeSingle off and
    // scaleOnlyWhenNormalized on, the factor is 1.
    r.scale = !s.scaleOnlyWhenNormalized || r.normalize ? s.scale : 1.0f;
    // The node takes a bias of the logits' type: a narrower floating bias is widened first,
    // as the plain chain's addition would widen it (exactly), instead of falling back to it.
    std::optional<mx::Array> widened = bias;
    if (bias && logits.dtype() == mx::float32 && bias->dtype() != mx::float32 && mx::isFloating(bias->dtype()) &&
        bias->dtype() != mx::float64) {
      widened = mx::astype(*bias, mx::float32);
    }
    auto [indices, weights] = mx::fused::topKRoute(logits, widened, r);
    if (s.castToLogitsType) weights = mx::astype(weights, rawLogits.dtype());
    return {indices, weights};
  }
  const auto scores = s.score == RouterScore::sigmoid ? mx::sigmoid(logits) : mx::softmax(logits, -1, s.preciseSoftmax);
  // The bias goes into a separate array, so that the unbiased scores are still there for
  // RouterWeights::scores.
  auto choice = bias ? scores + *bias : scores;
  if (s.groups > 1) choice = limitGroups(choice, s.groups, s.topkGroup);
  // Ranking by logits passes over both the bias and the group limit, which act on choice alone.
  const auto& ranked = s.chooseByLogits ? logits : choice;
  // argpartition gathers the smallest values first, so the ranking is negated to get the largest.
  // For {0.1, 0.7, 0.4} and topK 2 the result is experts 1 and 2, in either order.
  auto indices = leading(mx::argpartition(mx::negative(ranked), s.topK - 1, -1), s.topK, -1);
  // A placeholder of the right shape; each case below replaces it.
  mx::Array weights = indices;
  switch (s.weights) {
    case RouterWeights::scores:
      weights = mx::takeAlongAxis(scores, indices, -1);
      break;
    case RouterWeights::biasedScores:
      weights = mx::takeAlongAxis(choice, indices, -1);
      break;
    case RouterWeights::chosenLogitsSoftmax:
      // The softmax covers just the K chosen logits, so these weights already sum to 1 before any
      // scaling.
      weights = mx::softmax(mx::takeAlongAxis(logits, indices, -1), -1, s.preciseSoftmax);
      break;
  }
  const bool normalized = s.normalize && (s.topK > 1 || s.normalizeSingle);
  if (normalized) {
    auto total = mx::sum(weights, -1, true);
    // Keeps the division defined when the chosen weights sum to 0.
    if (s.normalizeEpsilon != 0.0f) total = total + s.normalizeEpsilon;
    weights = weights / total;
  }
  if (s.scale != 1.0f && (!s.scaleOnlyWhenNormalized || normalized)) weights = weights * s.scale;
  // Undoes the widening of float32Logits, so that the weights do not lift the later sum to
  // float32.
  if (s.castToLogitsType) weights = mx::astype(weights, rawLogits.dtype());
  return {indices, weights};
}

namespace {

// Rows of x · wᵀ beyond which the plain product takes over: BLAS pays for its packing there.
constexpr std::size_t kRouterRows = 16;

// Inputs: x [..., hidden] of a floating type and w [E, hidden] dense float32. Output
// [..., E] of the node's type: each row's E products in float32 (the latent step's score
// kernel of the kernel set chosen at start-up), rounded once.
class RouterLogitsPrimitive : public mx::Primitive {
 public:
  RouterLogitsPrimitive() : kernel_(latent_step::bestKernel()) {}
  const char* name() const override { return "RouterLogits"; }

  void evalCpu(const std::vector<mx::Array>& inputs, std::vector<mx::Array>& outputs) override {
    const mx::Array& w = inputs[1];
    const int experts = w.shape(0), hidden = w.shape(1);
    // The leading axes are flattened: [2, 3, hidden] gives 6 rows.
    const int rows = static_cast<int>(inputs[0].size() / static_cast<std::size_t>(hidden));
    // Copies x into contiguous float32 values, since the kernels read plain row-major floats.
    const std::vector<float> x = inputs[0].toVector<float>();
    // Read in place without conversion, so w must be dense row-major float32. GateHolder::logits
    // passes either such a weight or its float32 copy.
    const float* weights = w.data<float>();
    // Kept per thread, so that its storage is reused from call to call instead of being allocated
    // for each token.
    thread_local std::vector<float> scores;
    scores.resize(static_cast<std::size_t>(rows) * experts);
    using K = latent_step::Kernel;
    const auto score = kernel_ == K::avx512 ? latent_step::scoreBlockAvx512
                       : kernel_ == K::avx2 ? latent_step::scoreBlockAvx2
                                            : latent_step::scoreBlockPortable;
    // Blocks of 8 experts over the pool: the weight is read from memory once per token.
    constexpr int block = 8;
    // Rounds up: 60 experts make 8 blocks, the last one holding 4.
    const int blocks = (experts + block - 1) / block;
    // The lambda must use this pointer. Naming the thread_local vector inside it would reach the
    // worker thread's own vector and not the one sized here.
    float* const out = scores.data();
    tasks::parallelFor(0, static_cast<std::size_t>(blocks), 1, [&](std::size_t b0, std::size_t b1) {
      for (std::size_t b = b0; b < b1; ++b) {
        const int e0 = static_cast<int>(b) * block, n = std::min(block, experts - e0);
        // Writes columns e0 to e0 + n - 1 of each row, with `experts` as the row stride. Blocks
        // touch separate columns, so the workers need no lock.
        score(x.data(), rows, weights + static_cast<std::size_t>(e0) * hidden, n, hidden, out + e0, experts);
      }
    });
    void* to = mx::allocateDense(outputs[0]);
    const std::size_t count = scores.size();
    switch (outputs[0].dtype()) {
      case mx::Dtype::bfloat16:
        mx::kernels::floatsToBfloat16(out, static_cast<std::uint16_t*>(to), count);
        break;
      case mx::Dtype::float16:
        for (std::size_t i = 0; i < count; ++i) static_cast<mx::float16_t*>(to)[i] = mx::float16_t(out[i]);
        break;
      // float32 is what remains: GateHolder::logits sends float64 and integer types to the plain
      // product.
      default:
        std::copy(out, out + count, static_cast<float*>(to));
        break;
    }
  }

 private:
  latent_step::Kernel kernel_;
};

// x [..., hidden] · wᵀ for w [E, hidden] dense float32, in `type`: one node for a few rows,
// else the plain product.
mx::Array routerLogits(const mx::Array& x, const mx::Array& w, mx::Dtype type) {
  // The rank is tested first because shape(-1) needs an axis. A mismatched width also goes to
  // matmul, which handles it as any other product. At a hidden size of 4096, 16 tokens still use
  // the node and 17 do not.
  if (x.ndim() < 1 || x.shape(-1) != w.shape(1) || x.size() == 0 ||
      x.size() / static_cast<std::size_t>(w.shape(1)) > kRouterRows) {
    return mx::astype(mx::matmul(x, mx::transpose(w)), type);
  }
  mx::Shape out = x.shape();
  out.back() = w.shape(0);
  return mx::Array(out, type, std::make_shared<RouterLogitsPrimitive>(), {x, w});
}

}  // namespace

GatedMLP::GatedMLP(int hidden, int inner, bool bias)
    : gate(std::make_shared<mx::nn::Linear>(hidden, inner, bias)),
      down(std::make_shared<mx::nn::Linear>(inner, hidden, bias)),
      up(std::make_shared<mx::nn::Linear>(hidden, inner, bias)) {
  // The registered names are the ones under which checkpoint weights are found, so renaming one
  // breaks loading.
  child("gate_proj", gate);
  child("down_proj", down);
  child("up_proj", up);
}

mx::Array GatedMLP::operator()(const mx::Array& x) const { return (*down)(mx::fused::siluMultiply((*gate)(x), (*up)(x))); }

// The module under the gate key when the router's parameters sit below it.
class SparseMoEBlock::GateHolder : public mx::nn::Module {
 public:
  // The parts are independent: a raw weight, a linear layer below the gate, and a bias. A plain
  // linear gate whose bias sits under the gate key gets a holder with the bias alone.
  GateHolder(const SparseBlockSpec& s, bool withLinear, std::optional<std::string> biasKey) {
    if (s.gateForm == GateForm::rawWeight) {
      // Zeros give the shape [E, hidden] until a checkpoint is loaded.
      weight = mx::zeros({s.router.experts, s.hidden});
      parameter("weight", weight);
    }
    if (withLinear) {
      linear = std::make_shared<mx::nn::Linear>(s.hidden, s.router.experts, s.gateBias);
      child(s.linearKey, linear);
    }
    if (biasKey) {
      bias = mx::zeros({s.router.experts});
      parameter(*biasKey, bias);
    }
  }
  std::shared_ptr<mx::nn::Linear> linear;
  std::optional<mx::Array> weight, bias;

  // x · weightᵀ. The plain product runs in float32 and converts a 16-bit weight whole at
  // every call, and BLAS packs all of it again for a single row: a loaded (evaluated) weight
  // is instead copied once into float32 (a dense float32 one is used as it is), and a few
  // rows take its products as one node (RouterLogits), rounded to the type the plain product
  // has. A weight that is not evaluated (a traced one) takes the plain product.
  mx::Array logits(const mx::Array& x) const {
    const mx::Array& w = *weight;
    if (!mx::isFloating(w.dtype()) || w.dtype() == mx::float64 || !mx::isFloating(x.dtype()) ||
        x.dtype() == mx::float64 || !w.isEvaluated()) {
      return mx::matmul(x, mx::transpose(w));
    }
    // Needs neither the copy nor the lock. A float32 weight with other strides goes on to the
    // copy, because the kernel reads the buffer directly.
    if (w.dtype() == mx::float32 && w.rowContiguous()) return routerLogits(x, w, mx::promoteTypes(x.dtype(), w.dtype()));
    // Held until the return, so that no other thread can replace copy_ between the comparison and
    // its use in the new node.
    std::lock_guard<std::mutex> lock(mutex_);
    // The copy counts as current only if buffer, offset, strides, shape and type all match.
    // Loading another weight changes the buffer and leads to a fresh copy.
    const bool same = copy_ && copiedFrom_->bufferId() == w.bufferId() && copiedFrom_->offset() == w.offset() &&
                      copiedFrom_->strides() == w.strides() && copiedFrom_->shape() == w.shape() &&
                      copiedFrom_->dtype() == w.dtype();
    if (!same) {
      const std::vector<float> values = w.toVector<float>();  // [E, hidden]
      copy_ = mx::Array(values.data(), values.size(), w.shape(), mx::float32);
      copiedFrom_ = w;  // kept, so that its buffer cannot be reused by another weight
    }
    return routerLogits(x, *copy_, mx::promoteTypes(x.dtype(), w.dtype()));
  }

 private:
  mutable std::mutex mutex_;
  mutable std::optional<mx::Array> copy_, copiedFrom_;  // the float32 weight, and what it copies
};

SparseMoEBlock::SparseMoEBlock(const SparseBlockSpec& s)
    : router_(s.router), gateForm_(s.gateForm), float32Router_(s.float32Router) {
  // The dot is part of the prefix, so that with gate key "gate" a bias named "gate_bias" stays on
  // the block, while "gate.bias" goes into the holder as "bias".
  const std::string gatePrefix = s.gateKey + ".";
  std::optional<std::string> biasUnderGate;
  if (s.biasKey && s.biasKey->compare(0, gatePrefix.size(), gatePrefix) == 0) {
    biasUnderGate = s.biasKey->substr(gatePrefix.size());
  } else if (s.biasKey) {
    bias_ = mx::zeros({s.router.experts});
    parameter(*s.biasKey, bias_);
  }
  if (s.gateForm == GateForm::linear) {
    gateLinear_ = std::make_shared<mx::nn::Linear>(s.hidden, s.router.experts, s.gateBias);
    child(s.gateKey, gateLinear_);
  }
  // For a linear gate with its bias below it, both modules are registered under the gate key: one
  // brings the linear layer's parameters, the other the bias.
  if (s.gateForm != GateForm::linear || biasUnderGate) {
    gateModule_ = std::make_shared<GateHolder>(s, s.gateForm == GateForm::nestedLinear, biasUnderGate);
    child(s.gateKey, gateModule_);
  }
  experts = std::make_shared<SwitchGLU>(s.hidden, s.expertWidth, s.router.experts,
                                        s.expertActivation, s.expertBias);
  child(s.expertsKey, experts);
  // A width of 0 leaves sharedExperts null, which the forward pass tests.
  if (s.sharedWidth > 0) {
    sharedExperts = std::make_shared<GatedMLP>(s.hidden, s.sharedWidth, s.sharedBias);
    child("shared_experts", sharedExperts);
  }
}

Routing SparseMoEBlock::routing(const mx::Array& input) const {
  const auto x = float32Router_ ? mx::astype(input, mx::float32) : input;
  std::optional<mx::Array> logits;
  switch (gateForm_) {
    case GateForm::linear:
      logits = (*gateLinear_)(x);
      break;
    case GateForm::nestedLinear:
      logits = (*gateModule_->linear)(x);
      break;
    case GateForm::rawWeight:
      logits = gateModule_->logits(x);
      break;
  }
  // The constructor creates at most one of the two biases. With neither, route chooses by the
  // plain scores.
  const auto& bias = bias_ ? bias_ : (gateModule_ ? gateModule_->bias : std::nullopt);
  auto routed = route(router_, *logits, bias);
  // The weights return to the input's type, so that a float32 router does not widen the experts'
  // weighted sum.
  if (float32Router_) routed.weights = mx::astype(routed.weights, input.dtype());
  return routed;
}

mx::Array SparseMoEBlock::operator()(const mx::Array& x) const {
  auto [indices, weights] = routing(x);
  // The experts get the input in its own type; the float32 version exists only within routing.
  auto y = (*experts)(x, indices);  // [..., K, hidden]
  auto out = mx::fused::weightedSum(y, weights);
  // The shared experts run on each token and are added at full strength, outside the router's
  // weights.
  if (sharedExperts) out = out + (*sharedExperts)(x);
  return out;
}

// Works on 64-bit values, so that sizes too large for an int are caught before anything narrows
// them.
void checkExpertBank(const char* field, std::int64_t experts, std::int64_t rows, std::int64_t columns) {
  constexpr std::int64_t limit = std::numeric_limits<std::int32_t>::max();
  if (experts < 1 || experts > limit) throw ModelArchitectureError::outOfRange(field, experts, "1 ... 2147483647");
  // With both widths within 32 bits, their product stays below 2^62, so the multiplication that
  // follows cannot overflow. The error reports the width that failed, rows first.
  if (rows < 1 || columns < 1 || rows > limit || columns > limit) {
    throw ModelArchitectureError::outOfRange(field, rows < 1 || rows > limit ? rows : columns, "a width of 1 ... 2147483647");
  }
  // A bank's element count must fit the extents a single array may have.
  if (rows * columns > limit || (rows * columns) > (std::numeric_limits<std::int64_t>::max() / experts) ||
      experts * rows * columns > (std::int64_t{1} << 40)) {
    // One expert's matrix is limited too: 65536 x 32768 is 2^31 elements and is refused even for a
    // single expert. 256 experts of 1536 x 6144 make 2,415,919,104 elements, well below the limit.
    throw ModelArchitectureError::outOfRange(field, experts, "an expert bank of at most 2^40 elements");
  }
}

const std::vector<ExpertProjection>& gatedProjections() {
  static const std::vector<ExpertProjection> p = {{"gate_proj", "gate_proj"}, {"up_proj", "up_proj"}, {"down_proj", "down_proj"}};
  return p;
}

void stackLayerExperts(WeightMap& weights, const std::string& prefix, const std::string& sourceKey,
                       const std::string& targetKey, int experts, const std::vector<ExpertProjection>& projections) {
  for (const auto& p : projections) {
    for (const char* suffix : {"weight", "scales", "biases"}) {
      // Expert 3 of w1 in layer 0 gives, for example,
      // "model.layers.0.block_sparse_moe.experts.3.w1.weight".
      auto key = [&](int e) { return prefix + sourceKey + "." + std::to_string(e) + "." + p.source + "." + suffix; };
      // Expert 0 decides whether the set exists. Tensors that are already stacked, or have no
      // scales or biases, are passed over without an error.
      if (weights.find(key(0)) == weights.end()) continue;
      std::vector<mx::Array> parts;
      parts.reserve(static_cast<std::size_t>(experts));
      for (int e = 0; e < experts; ++e) {
        auto it = weights.find(key(e));
        if (it == weights.end()) {
          // Thrown before this set's erasures, so its separate tensors are still in the map; sets
          // handled earlier are already stacked.
          throw ModelArchitectureError("Missing expert weight " + key(e) + " for the stacked " + prefix + targetKey + "." +
                                       p.target + "." + suffix);
        }
        parts.push_back(it->second);
      }
      for (int e = 0; e < experts; ++e) weights.erase(key(e));
      // Stacks along a new first axis: 8 tensors of [inner, hidden] become [8, inner, hidden]. The
      // position on that axis is the expert's number, which must match the router's index.
      weights.insert_or_assign(prefix + targetKey + "." + p.target + "." + suffix, mx::stack(parts, 0));
    }
  }
}

void decodeFp8Weights(WeightMap& weights, const StoredDtypes& storedDtypes) {
  for (const auto& [key, dtype] : storedDtypes) {
    auto weight = weights.find(key);
    if (dtype != "F8_E4M3" || weight == weights.end()) continue;
    // The grid is consulted only for its type. It stays in the map, because applyBlockScales still
    // has to multiply by it.
    auto grid = weights.find(key + "_scale_inv");
    const mx::Dtype target = grid != weights.end() && mx::isFloating(grid->second.dtype()) ? grid->second.dtype() : mx::bfloat16;
    weight->second = mx::fromFp8(weight->second, target);
  }
}

// Two passes: the first stores the scaled weights alone, the second moves over everything that is
// not a grid. With promote the result takes the common type of weight and grid, otherwise the
// weight's own.
WeightMap applyBlockScales(WeightMap weights, bool promote) {
  const std::string marker = "_scale_inv";
  WeightMap out;
  for (const auto& [key, value] : weights) {
    if (key.find("weight_scale_inv") == std::string::npos) continue;
    std::string weightKey = key;
    for (auto at = weightKey.find(marker); at != std::string::npos; at = weightKey.find(marker)) weightKey.erase(at, marker.size());
    auto weight = weights.find(weightKey);
    if (weight == weights.end()) continue;
    const mx::Dtype dtype = promote ? mx::promoteTypes(weight->second.dtype(), value.dtype()) : weight->second.dtype();
    out.insert_or_assign(weightKey, dequantizeBlocks(weight->second, value, dtype, weightKey));
  }
  // When no grid found its weight, the map goes back as it came, including any grid without a
  // partner.
  if (out.empty()) return weights;
  // Moving the values out is possible only now, since the first pass still had to look weights up.
  for (auto& [key, value] : weights) {
    if (key.find("weight_scale_inv") == std::string::npos) out.emplace(key, std::move(value));  // a scaled weight stays
  }
  return out;
}

mx::Array dequantizeBlocks(const mx::Array& weight, const mx::Array& scaleInv, mx::Dtype dtype, const std::string& name) {
  constexpr int block = 128;
  if (weight.ndim() != 2) {
    throw ModelArchitectureError(name + ": block-scaled weight must have 2 axes, got " + std::to_string(weight.ndim()));
  }
  if (!mx::isFloating(weight.dtype())) {
    throw ModelArchitectureError(name + ": block-scaled weight of type " + mx::toString(weight.dtype()) +
                                 " must be decoded to floats first");
  }
  const int m = weight.shape(0), n = weight.shape(1);
  // Rounds up, so a partial block at an edge has its own scale: a 200 x 128 weight has a 2 x 1
  // grid.
  const int mb = (m + block - 1) / block, nb = (n + block - 1) / block;
  if (scaleInv.ndim() != 2 || scaleInv.shape(0) != mb || scaleInv.shape(1) != nb) {
    std::string got;
    for (int d : scaleInv.shape()) got += (got.empty() ? "" : ", ") + std::to_string(d);
    throw ModelArchitectureError(name + ": weight_scale_inv of shape [" + got + "] for a weight of [" + std::to_string(m) +
                                 ", " + std::to_string(n) + "], expected [" + std::to_string(mb) + ", " +
                                 std::to_string(nb) + "]");
  }
  // Pads with zeros at the far ends up to whole blocks (200 rows get 56 more), since the reshape
  // below needs exact multiples of 128.
  auto w = mx::pad(mx::astype(weight, mx::float32), {{0, mb * block - m}, {0, nb * block - n}});
  w = mx::reshape(w, {mb, block, nb, block});
  // The axes of length 1 spread each scale over its block, so element (i, j) is multiplied by the
  // scale at (i / 128, j / 128) in integer division. Row 130 therefore uses grid row 1.
  auto s = mx::reshape(mx::astype(scaleInv, mx::float32), {mb, 1, nb, 1});
  w = mx::reshape(w * s, {mb * block, nb * block});
  // Cuts the padding off again. The product was formed in float32, so a narrower target type is
  // rounded to only once, here.
  return mx::astype(mx::slice(w, {0, 0}, {m, n}), dtype);
}

}  // namespace lm
