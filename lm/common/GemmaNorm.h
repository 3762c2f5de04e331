#pragma once
// The Gemma family's RMS norm, which scales by one plus its weight (a zero weight is the
// identity scale), and a parameter count that counts quantized layers by the weights they
// stand for.

#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>

#include "platform/mlx/Array.h"
#include "platform/mlx/nn/Module.h"

namespace lm::Gemma {

// rmsNorm(x, 1 + weight, eps) over the last axis.
mx::Array rmsNormOnePlus(const mx::Array& x, const mx::Array& weight, float eps);

// derive(weight) made once per weight array instead of on every call, so a decode step does
// not rebuild what only the weights decide. Another array in the weight's place (weights loaded
// or assigned, a training step's stand-in) gets a result of its own, so values and gradients
// are those of the per-call form.
class DerivedWeight {
 public:
  explicit DerivedWeight(std::function<mx::Array(const mx::Array&)> derive) : derive_(std::move(derive)) {}
  mx::Array operator()(const mx::Array& weight) const;

 private:
  std::function<mx::Array(const mx::Array&)> derive_;
  mutable std::mutex mutex_;
  mutable mx::Array weight_, derived_;  // the array last seen and what it gave
};

// 1 + weight in the weight's own type: one node per norm and step rather than two.
class OnePlusWeight : public DerivedWeight {
 public:
  OnePlusWeight();
};

class RMSNorm : public mx::nn::Module {
 public:
  RMSNorm(int dimensions, float eps);
  // rmsNorm(x, 1 + weight, eps); the stored weight is never changed.
  mx::Array operator()(const mx::Array& x) const;
  std::string name() const override { return "Gemma.RMSNorm"; }
  mx::Array weight;  // [dimensions], ones until loaded
  float eps;

 private:
  OnePlusWeight onePlus_;
};

}  // namespace lm::Gemma

namespace lm {

// The number of weights of a module tree: a quantized linear or embedding leaf counts
// scales x group size; any other leaf the elements of all its parameters.
std::int64_t numParameters(mx::nn::Module& module);

}  // namespace lm
