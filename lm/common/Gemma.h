#pragma once
// Numerical habits and weight and prompt handling the Gemma-family architectures share.

#include <string>

#include <nlohmann/json.hpp>

#include "lm/common/LanguageModel.h"
#include "platform/mlx/Array.h"

namespace lm::Gemma {

// The sum of the residual stream and a branch output. For a float16 first argument the sum
// is taken in float32, clipped to the float16 range [-65504, 65504] and returned as float16;
// any other type gives the plain sum.
mx::Array clipResidual(const mx::Array& x, const mx::Array& y);

// `value` as an evaluated 0-d array of `type`, rounded as astype(Array(value), type) rounds it:
// a product with it adds one node to a step's graph rather than two.
mx::Array constant(float value, mx::Dtype type);

// sqrt(hidden) computed in float32 and rounded to the nearest bfloat16 (sqrt(1152) gives 34):
// the embedding scale of the generations that carry it at bfloat16 precision.
float bfloat16RoundedSqrt(int hidden);

// The "text_config" object when the file has one, else the file's top level (a vision-language
// folder's configuration and a text model's look alike from there).
const nlohmann::json& textConfigurationObject(const nlohmann::json& file);

// The entries under `prefix` + "." with that prefix removed, when any name starts with it;
// otherwise the weights unchanged. Everything outside the subtree is dropped.
WeightMap subtree(WeightMap weights, const std::string& prefix);

// When `key` is present and has more than `rows` rows (its first axis), only the first `rows`.
void trimRows(WeightMap& weights, const std::string& key, int rows);

// "<prefix>weight", "<prefix>scales" and "<prefix>biases" trimmed to `rows` rows.
void trimQuantizedRows(WeightMap& weights, const std::string& prefix, int rows);

// Prompt preparation without prefill: the whole prompt goes through the first forward call
// of generation. An empty prompt (first axis 0) logs "Warning: Preparing with empty prompt
// tokens." to standard error and the journal (never standard output, which may carry a
// protocol) and becomes an empty int32 token array without mask.
PrepareResult prepareWithoutPrefill(const LMInput& input);

}  // namespace lm::Gemma
