/*
 * Computes cross-entropy in one pass: it validates the arguments, tells class indices from
 * probabilities by shape, builds the loss per position, then applies weights and the reduction.
 */
#include "platform/mlx/nn/Losses.h"

#include "platform/mlx/Error.h"
#include "platform/mlx/Ops.h"
#include "platform/mlx/detail/OpsCommon.h"

namespace mx::nn::losses {

Array crossEntropy(const Array& logits, const Array& targets, const std::optional<Array>& weights,
                   int axis, float labelSmoothing, const std::string& reduction) {
  const char* op = "cross_entropy";
  // Written as a negated range test so that NaN, which fails both comparisons, is rejected too.
  if (!(labelSmoothing >= 0 && labelSmoothing < 1)) {
    throw Error::invalidArgument(op, "Label smoothing must be in [0, 1), got " +
                                         std::to_string(labelSmoothing) + ".");
  }
  const int ax = detail::normalizeAxis(axis, logits.ndim(), op);
  // For logits [2, 5, 10] along the last axis, targets of shape [2, 5] are class indices and [2,
  // 5, 10] are probabilities; other shapes throw.
  bool classes = targets.ndim() == logits.ndim() - 1;
  if (classes) {
    Shape expected = logits.shape();
    expected.erase(expected.begin() + ax);
    if (targets.shape() != expected) classes = false;
  }
  if (!classes && targets.shape() != logits.shape()) {
    throw Error::invalidArgument(op, "Targets shape " + detail::shapeString(targets.shape()) +
                                         " does not match logits shape " +
                                         detail::shapeString(logits.shape()) + ".");
  }
  Array z = subtract(logits, stopGradient(max(logits, ax, true)));
  Array score = classes ? squeeze(takeAlongAxis(z, expandDims(targets, ax), ax), ax)
                        : sum(multiply(z, targets), ax);
  Array lse = logsumexp(z, ax);
  // For logits [2, 0] and class 0, z is [0, -2], score 0 and lse about 0.127, which is the loss.
  // Smoothing of 0.1 subtracts 0.1 * (-1), giving about 0.227.
  Array loss = labelSmoothing > 0
                   ? subtract(subtract(lse, multiply(1.0f - labelSmoothing, score)),
                              multiply(labelSmoothing, mean(z, ax)))
                   : subtract(lse, score);
  if (weights) {
    if (weights->shape() != loss.shape()) {
      throw Error::invalidArgument(op, "Weights with shape " + detail::shapeString(weights->shape()) +
                                           " do not match the loss of shape " +
                                           detail::shapeString(loss.shape()) + ".");
    }
    loss = multiply(loss, *weights);
  }
  if (reduction == "none") return loss;
  // Divides by the number of losses, not by the sum of the weights: losses [2, 4] with weights [1,
  // 0] give 1.
  if (reduction == "mean") return mean(loss);
  if (reduction == "sum") return sum(loss);
  throw Error::invalidArgument(op, "Invalid reduction: " + reduction + ".");
}

}  // namespace mx::nn::losses
