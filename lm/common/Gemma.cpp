/*
 * Stateless helpers for loading and running a model. While loading, one configuration object is
 * picked, the weight map is narrowed to a subtree and its tables are cut to a row count. While
 * running, the helpers prepare the prompt and keep half-precision sums finite.
 */
#include "lm/common/Gemma.h"

#include <cmath>

#include "platform/log/SystemLog.h"
#include "platform/mlx/Ops.h"

namespace lm::Gemma {

mx::Array clipResidual(const mx::Array& x, const mx::Array& y) {
  if (x.dtype() != mx::float16) return mx::add(x, y);
  constexpr float kBound = 65504.0f;  // the largest finite float16 magnitude
  // In float16, 60000 + 10000 would already be infinity; in float32 the 70000 survives to be
  // clipped to 65504.
  auto sum = mx::add(x.astype(mx::float32), y.astype(mx::float32));
  return mx::clip(sum, mx::ScalarOrArray(-kBound), mx::ScalarOrArray(kBound)).astype(mx::float16);
}

mx::Array constant(float value, mx::Dtype type) {
  // Exact in double; from there the conversion goes through float as astype's does.
  return mx::Array(static_cast<double>(value), type);
}

float bfloat16RoundedSqrt(int hidden) {
  // sqrt(1152) is about 33.94, and bfloat16 steps by 0.25 between 32 and 64, hence 34.
  const float root = std::sqrt(static_cast<float>(hidden));
  return mx::astype(mx::astype(mx::full({1}, root), mx::bfloat16), mx::float32).toVector<float>()[0];
}

const nlohmann::json& textConfigurationObject(const nlohmann::json& file) {
  // The result refers into `file`, which must outlive it.
  if (file.is_object() && file.contains("text_config")) return file.at("text_config");
  return file;
}

WeightMap subtree(WeightMap weights, const std::string& prefix) {
  // The dot keeps the prefix "model" from matching "model_extra.weight".
  const std::string head = prefix + ".";
  bool found = false;
  for (const auto& [name, array] : weights) {
    if (name.compare(0, head.size(), head) == 0) {
      found = true;
      break;
    }
  }
  if (!found) return weights;
  WeightMap out;
  for (auto& [name, array] : weights) {
    if (name.compare(0, head.size(), head) == 0) out.emplace(name.substr(head.size()), array);
  }
  return out;
}

void trimRows(WeightMap& weights, const std::string& key, int rows) {
  auto it = weights.find(key);
  // A scalar has no first axis to cut, and a table that is already short enough keeps its array.
  if (it == weights.end() || it->second.ndim() == 0 || it->second.shape(0) <= rows) return;
  mx::Shape start(static_cast<std::size_t>(it->second.ndim()), 0);
  mx::Shape stop = it->second.shape();
  stop[0] = rows;
  it->second = mx::slice(it->second, start, stop);
}

void trimQuantizedRows(WeightMap& weights, const std::string& prefix, int rows) {
  // The prefix is joined as it stands, so it must bring its own trailing dot, unlike in subtree().
  // Absent entries are skipped.
  for (const char* suffix : {"weight", "scales", "biases"}) trimRows(weights, prefix + suffix, rows);
}

PrepareResult prepareWithoutPrefill(const LMInput& input) {
  const mx::Array& tokens = input.text.tokens;
  if (tokens.ndim() > 0 && tokens.shape(0) == 0) {
    const std::string warning = "Warning: Preparing with empty prompt tokens.";
    platformlog::journalWrite(platformlog::Priority::warning, "lm", "Gemma", warning);
    platformlog::writeStandardError(warning + "\n");
    return LMInput::Text{mx::zeros({0}, mx::int32), std::nullopt};
  }
  return input.text;
}

}  // namespace lm::Gemma
