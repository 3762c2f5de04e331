#pragma once
// Loss functions with MLX's definitions (nn.losses).

#include <optional>
#include <string>

#include "platform/mlx/Array.h"

namespace mx::nn::losses {

// Cross-entropy of `logits` along `axis` against class indices (the logits' shape without
// that axis) or probabilities (the logits' shape): logsumexp(z) − z[target] with
// z = logits − max(logits) (the max is a constant to gradients); with label smoothing ls,
// logsumexp(z) − (1 − ls)·z[target] − ls·mean(z). `weights` multiply the loss element-wise;
// reduction "none", "mean" or "sum". Bad shapes or arguments throw mx::Error
// ("[cross_entropy] ...").
Array crossEntropy(const Array& logits, const Array& targets,
                   const std::optional<Array>& weights = std::nullopt, int axis = -1,
                   float labelSmoothing = 0.0f, const std::string& reduction = "none");

}  // namespace mx::nn::losses
