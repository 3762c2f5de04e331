#pragma once
// Settings of one generation, as the generation runtime and the caches read them.

#include <cstdint>
#include <optional>

namespace lm {

struct GenerateParameters {
  std::optional<int> maxTokens;
  // The most positions a layer cache keeps; absent means unlimited.
  std::optional<std::int64_t> maxKVSize;
  // Cache quantization: with kvBits absent, caches are never quantized.
  std::optional<int> kvBits;
  int kvGroupSize = 64;
  int quantizedKVStart = 0;
  float temperature = 0.6f;
  float topP = 1.0f;
  int topK = 0;
  float minP = 0.0f;
  std::optional<float> repetitionPenalty;
  int repetitionContextSize = 20;
  std::optional<float> presencePenalty;
  int presenceContextSize = 20;
  std::optional<float> frequencyPenalty;
  int frequencyContextSize = 20;
  int prefillStepSize = 512;
};

}  // namespace lm
