/*
 * Normalises by one plus a stored weight and counts the parameters of a module tree. RMSNorm hands
 * its weight to a one-entry cache, which runs the addition again when a different array arrives;
 * rmsNormOnePlus() does the same sum uncached.
 */
#include "lm/common/GemmaNorm.h"

#include "platform/mlx/Fast.h"
#include "platform/mlx/Ops.h"
#include "platform/mlx/nn/Layers.h"

namespace lm::Gemma {

namespace {
mx::Array onePlus(const mx::Array& weight) { return mx::add(weight, 1.0); }
}  // namespace

mx::Array rmsNormOnePlus(const mx::Array& x, const mx::Array& weight, float eps) {
  return mx::fast::rmsNorm(x, onePlus(weight), eps);
}

mx::Array DerivedWeight::operator()(const mx::Array& weight) const {
  // Held through the derivation too, so concurrent callers can't see a new weight paired with an
  // old result.
  std::lock_guard<std::mutex> lock(mutex_);
  // The held handle keeps the array alive, so an equal descriptor is the same array.
  if (!weight_.valid() || weight_.descPtr() != weight.descPtr()) {
    weight_ = weight;
    derived_ = derive_(weight);
  }
  return derived_;
}

OnePlusWeight::OnePlusWeight() : DerivedWeight(onePlus) {}

RMSNorm::RMSNorm(int dimensions, float eps) : weight(mx::ones({dimensions})), eps(eps) { parameter("weight", weight); }

mx::Array RMSNorm::operator()(const mx::Array& x) const { return mx::fast::rmsNorm(x, onePlus_(weight), eps); }

}  // namespace lm::Gemma

namespace lm {

std::int64_t numParameters(mx::nn::Module& module) {
  std::int64_t total = 0;
  auto leaves = module.leafModules();
  // A module without children lists no leaves, so it is counted as its own leaf.
  if (leaves.empty()) leaves.push_back({"", &module});
  for (auto& [path, leaf] : leaves) {
    if (auto* q = dynamic_cast<mx::nn::QuantizedLinear*>(leaf)) {
      // One scale stands for a group of weights: 512 rows of 1024 in groups of 64 hold 512 x 16 =
      // 8192 scales, giving 524288.
      total += static_cast<std::int64_t>(q->scales.size()) * q->groupSize;
    } else if (auto* e = dynamic_cast<mx::nn::QuantizedEmbedding*>(leaf)) {
      total += static_cast<std::int64_t>(e->scales.size()) * e->groupSize;
    } else {
      for (auto& [name, array] : leaf->parameters()) total += static_cast<std::int64_t>(array.size());
    }
  }
  return total;
}

}  // namespace lm
