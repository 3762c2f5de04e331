#pragma once
// Optimisers as MLX defines them: state arrays per trainable parameter, a step counter that
// is incremented before each update (the first update sees step 1) and the learning rate
// kept as an array.
//
//   mx::optimizers::Adam adam(1e-5f);
//   auto step = mx::nn::valueAndGrad(model, lossFunction);
//   auto [values, grads] = step({inputs, targets});
//   adam.update(model, grads);                    // only the leaves named in grads change
//   mx::eval(adam.state(), model.parameters(), values[0]);
//
// Not thread-safe: one user at a time, like the module it updates.

#include <array>
#include <map>
#include <string>
#include <vector>

#include "platform/mlx/Array.h"
#include "platform/mlx/nn/Module.h"

namespace mx::optimizers {

class Optimizer {
 public:
  explicit Optimizer(float learningRate);
  virtual ~Optimizer() = default;

  // model.update(applyGradients(gradients, model's parameters)); throws mx::Error when a
  // gradient names no parameter of the model.
  void update(nn::Module& model, const nn::NamedArrays& gradients);
  // The parameters named in `gradients` after one step (lazy); state is made on first use.
  nn::NamedArrays applyGradients(const nn::NamedArrays& gradients, const nn::NamedArrays& parameters);

  // Every state array (step, learning rate and the per-parameter moments), for eval.
  std::vector<Array> state() const;
  const Array& step() const { return step_; }
  const Array& learningRate() const { return learningRate_; }
  void setLearningRate(float learningRate);

 protected:
  using Slots = std::map<std::string, Array>;
  virtual void initSingle(const Array& parameter, Slots& state) = 0;
  virtual Array applySingle(const Array& gradient, const Array& parameter, Slots& state) = 0;
  // The learning rate in the gradient's dtype.
  Array learningRateAs(const Array& gradient) const;

 private:
  Array step_;
  Array learningRate_;
  std::map<std::string, Slots> slots_;
};

// w ← w − lr·(g + weightDecay·w), with optional momentum, dampening and Nesterov momentum.
class SGD : public Optimizer {
 public:
  explicit SGD(float learningRate, float momentum = 0.0f, float weightDecay = 0.0f,
               float dampening = 0.0f, bool nesterov = false);

 protected:
  void initSingle(const Array& parameter, Slots& state) override;
  Array applySingle(const Array& gradient, const Array& parameter, Slots& state) override;

 private:
  float momentum_, weightDecay_, dampening_;
  bool nesterov_;
};

// m ← β1·m + (1−β1)·g; v ← β2·v + (1−β2)·g²; w ← w − lr·m / (√v + eps), or with bias correction
// w ← w − (lr / (1−β1^t))·m / (√v / √(1−β2^t) + eps).
class Adam : public Optimizer {
 public:
  explicit Adam(float learningRate, std::array<float, 2> betas = {0.9f, 0.999f}, float eps = 1e-8f,
                bool biasCorrection = false);

 protected:
  void initSingle(const Array& parameter, Slots& state) override;
  Array applySingle(const Array& gradient, const Array& parameter, Slots& state) override;

 private:
  std::array<float, 2> betas_;
  float eps_;
  bool biasCorrection_;
};

// Adam on the decoupled-decayed weight w·(1 − lr·weightDecay).
class AdamW : public Adam {
 public:
  explicit AdamW(float learningRate, std::array<float, 2> betas = {0.9f, 0.999f},
                 float eps = 1e-8f, float weightDecay = 0.01f, bool biasCorrection = false);

 protected:
  Array applySingle(const Array& gradient, const Array& parameter, Slots& state) override;

 private:
  float weightDecay_;
};

}  // namespace mx::optimizers
