/*
 * Computes new parameter values from gradients with SGD, Adam and AdamW. The base class matches
 * gradients to parameters by path, advances a shared step counter and keeps a set of named state
 * arrays per path; each optimizer supplies the initial state and the rule for a single parameter.
 * A call counts the step first, creates missing state and then applies the rule, which stores its
 * new state as it goes. Parameters are not changed in place: new arrays are returned, and update
 * hands them to the model.
 */
#include "platform/mlx/optimizers/Optimizers.h"

#include <cmath>
#include <unordered_map>

#include "platform/mlx/Error.h"
#include "platform/mlx/Ops.h"

namespace mx::optimizers {

Optimizer::Optimizer(float learningRate)
    : step_(zeros({}, uint64)), learningRate_(Array(learningRate)) {}

void Optimizer::setLearningRate(float learningRate) { learningRate_ = Array(learningRate); }

Array Optimizer::learningRateAs(const Array& gradient) const {
  return astype(learningRate_, gradient.dtype());
}

nn::NamedArrays Optimizer::applyGradients(const nn::NamedArrays& gradients,
                                          const nn::NamedArrays& parameters) {
  std::unordered_map<std::string, const Array*> byPath;
  for (const auto& [path, p] : parameters) byPath.emplace(path, &p);
  // Counted before any rule runs, so Adam sees 1 on the first call; at 0 its bias correction would
  // divide by zero.
  step_ = add(step_, Array(1.0, uint64));
  nn::NamedArrays out;
  out.reserve(gradients.size());
  // Driven by the gradients: a parameter without one is absent from the result and gets no state.
  for (const auto& [path, g] : gradients) {
    auto it = byPath.find(path);
    if (it == byPath.end()) throw unusedParameter(path);
    const Array& p = *it->second;
    auto [slot, fresh] = slots_.try_emplace(path);
    if (fresh) initSingle(p, slot->second);
    out.emplace_back(path, applySingle(g, p, slot->second));
  }
  return out;
}

void Optimizer::update(nn::Module& model, const nn::NamedArrays& gradients) {
  nn::NamedArrays next = applyGradients(gradients, model.parameters());
  std::unordered_map<std::string, Array> map(next.begin(), next.end());
  model.update(map, nn::noUnusedKeys);
}

std::vector<Array> Optimizer::state() const {
  std::vector<Array> out{step_, learningRate_};
  for (const auto& [path, slots] : slots_) {
    for (const auto& [name, a] : slots) out.push_back(a);
  }
  return out;
}

SGD::SGD(float learningRate, float momentum, float weightDecay, float dampening, bool nesterov)
    : Optimizer(learningRate),
      momentum_(momentum),
      weightDecay_(weightDecay),
      dampening_(dampening),
      nesterov_(nesterov) {
  if (nesterov && (momentum <= 0 || dampening != 0)) {
    throw Error::invalidArgument("SGD", "Nesterov momentum requires a momentum and zero dampening.");
  }
}

void SGD::initSingle(const Array& parameter, Slots& state) { state["v"] = zerosLike(parameter); }

Array SGD::applySingle(const Array& gradient, const Array& parameter, Slots& state) {
  Array g = gradient;
  if (weightDecay_ != 0) g = add(g, multiply(weightDecay_, parameter));
  Array lr = learningRateAs(g);
  // Without momentum the velocity is neither read nor written.
  if (momentum_ <= 0) return subtract(parameter, multiply(lr, g));
  Array v = multiply(momentum_, state["v"]);
  // The stored velocity includes the new gradient. With momentum 0.9, a zero velocity and a
  // gradient of 1, v is 1, and the Nesterov update is 1 + 0.9 = 1.9.
  v = dampening_ > 0 ? add(v, multiply(1.0f - dampening_, g)) : add(v, g);
  state["v"] = v;
  Array update = nesterov_ ? add(g, multiply(momentum_, v)) : v;
  return subtract(parameter, multiply(lr, update));
}

Adam::Adam(float learningRate, std::array<float, 2> betas, float eps, bool biasCorrection)
    : Optimizer(learningRate), betas_(betas), eps_(eps), biasCorrection_(biasCorrection) {
  for (float b : betas) {
    if (!(b >= 0 && b < 1)) throw Error::invalidArgument("Adam", "Betas must be in [0, 1).");
  }
  if (!(eps >= 0)) throw Error::invalidArgument("Adam", "Epsilon must be non-negative.");
}

void Adam::initSingle(const Array& parameter, Slots& state) {
  state["m"] = zerosLike(parameter);
  state["v"] = zerosLike(parameter);
}

Array Adam::applySingle(const Array& gradient, const Array& parameter, Slots& state) {
  const float b1 = betas_[0], b2 = betas_[1];
  Array lr = learningRateAs(gradient);
  Array m = add(multiply(b1, state["m"]), multiply(1.0f - b1, gradient));
  Array v = add(multiply(b2, state["v"]), multiply(1.0f - b2, square(gradient)));
  state["m"] = m;
  state["v"] = v;
  if (!biasCorrection_) return subtract(parameter, divide(multiply(lr, m), add(sqrt(v), eps_)));
  Array t = astype(step(), gradient.dtype());
  // Averages that start at zero are too small at first, and this scales them up. At step 1 with b1
  // = 0.9, m is 0.1 of the gradient and c1 is lr / 0.1, so their product is lr times the gradient.
  Array c1 = divide(lr, subtract(1.0f, power(Array(b1, gradient.dtype()), t)));
  Array c2 = rsqrt(subtract(1.0f, power(Array(b2, gradient.dtype()), t)));
  return subtract(parameter, divide(multiply(c1, m), add(multiply(sqrt(v), c2), eps_)));
}

AdamW::AdamW(float learningRate, std::array<float, 2> betas, float eps, float weightDecay,
             bool biasCorrection)
    : Adam(learningRate, betas, eps, biasCorrection), weightDecay_(weightDecay) {}

Array AdamW::applySingle(const Array& gradient, const Array& parameter, Slots& state) {
  Array lr = learningRateAs(gradient);
  // Decay shrinks the parameter directly and stays out of the gradient averages: a rate of 0.01
  // and decay of 0.1 scale it by 0.999 before the Adam step.
  Array decayed = multiply(parameter, subtract(1.0f, multiply(lr, weightDecay_)));
  return Adam::applySingle(gradient, decayed, state);
}

}  // namespace mx::optimizers
