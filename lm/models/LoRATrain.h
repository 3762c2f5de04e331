#pragma once
// Adapter training on plain text: padded token batches, Adam (or any optimiser) steps on the
// next-token cross-entropy, progress reports, validation at intervals and saving the adapter
// arrays as an "adapters.safetensors".
//
//   auto adapter = lm::LoRAContainer::fromModel(model, configuration);   // adapters in, rest frozen
//   mx::optimizers::Adam adam(1e-5f);
//   lm::LoRATrain::train(model, trainTexts, validTexts, adam, lm::LoRATrain::loss, tokenizer,
//                        {.iterations = 200, .adapterURL = folder / "adapters.safetensors"},
//                        [](const lm::LoRATrain::Progress& p) { ...; return lm::LoRATrain::ProgressDisposition::more; });
//
// Everything runs on the caller's thread; the model must not be used elsewhere meanwhile.
// Sequences longer than 2048 tokens are trained all the same, with a warning on standard
// error (never standard output, which may carry a protocol).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "lm/common/Tokenizer.h"
#include "lm/models/LLMModel.h"
#include "platform/mlx/Array.h"
#include "platform/mlx/optimizers/Optimizers.h"

namespace lm {

class LoRATrainError : public std::runtime_error {
 public:
  // "The training data holds no texts."
  static LoRATrainError emptyTrainingData();
  // "The validation data yields no tokens."
  static LoRATrainError noValidationTokens();
  // "<field> must be positive, got <value>."
  static LoRATrainError notPositive(const std::string& field, int value);

 private:
  using std::runtime_error::runtime_error;
};

// Batches of (inputs, targets, lengths) from texts. A training iterator reshuffles at the end
// of each pass and never ends; a validation one walks the texts once in their order. The
// tokenizer (and a given random generator) must outlive the iterator.
class LoRABatchIterator {
 public:
  LoRABatchIterator(std::vector<std::string> dataset, int batchSize, const Tokenizer& tokenizer, bool train,
                    std::mt19937_64* random = nullptr);
  // inputs and targets [count, L - 1] int32 (zero-padded), lengths [count] int32; nothing at the
  // end of a validation pass.
  std::optional<std::tuple<mx::Array, mx::Array, mx::Array>> next();

 private:
  std::vector<std::string> dataset_;
  int batchSize_;
  const Tokenizer& tokenizer_;
  bool train_;
  std::vector<std::size_t> indices_;
  std::size_t index_ = 0;
  std::mt19937_64* random_;
};

namespace LoRATrain {

struct Parameters {
  int batchSize = 4;
  int iterations = 1000;
  int stepsPerReport = 10;
  int stepsPerEval = 100;
  int validationBatches = 10;  // 0: the whole validation list
  int saveEvery = 100;
  std::optional<std::filesystem::path> adapterURL = std::nullopt;
};

struct TrainReport {
  int iteration;  // 0-based step index
  float trainingLoss;
  double iterationsPerSecond;
  double tokensPerSecond;
};
struct ValidationReport {
  int iteration;
  float validationLoss;
  double validationTime;  // seconds
};
struct SaveReport {
  int iteration;
  std::filesystem::path url;
};
using Progress = std::variant<TrainReport, ValidationReport, SaveReport>;
// "Iteration N: training loss L, iterations/sec I, Tokens/sec T" and the like (N = iteration + 1).
std::string description(const Progress& progress);

enum class ProgressDisposition { stop, more };

// (mean loss over the counted positions, token count); both arrays.
using LossFunction = std::function<std::pair<mx::Array, mx::Array>(LLMModel&, const mx::Array& inputs,
                                                                   const mx::Array& targets, const mx::Array& lengths)>;

// Cross-entropy of the model's float32 logits against the targets over the positions
// p < lengths[b], divided by their count.
std::pair<mx::Array, mx::Array> loss(LLMModel& model, const mx::Array& inputs, const mx::Array& targets,
                                     const mx::Array& lengths);

// Mean loss per token over batchCount batches (0: all). Throws LoRATrainError when the texts
// yield no counted token.
float evaluate(LLMModel& model, const std::vector<std::string>& dataset, const LossFunction& loss,
               const Tokenizer& tokenizer, int batchSize, int batchCount);

// Runs max(iterations, 1) optimiser steps (or until the callback answers stop). Throws
// LoRATrainError for an empty training list or non-positive intervals, and passes on a
// failure to save.
void train(LLMModel& model, const std::vector<std::string>& train, const std::vector<std::string>& validate,
           mx::optimizers::Optimizer& optimizer, const LossFunction& loss, const Tokenizer& tokenizer,
           const Parameters& parameters, const std::function<ProgressDisposition(const Progress&)>& progress);

// The model's trainable arrays by dotted path, written as a safetensors file (replacing it).
void saveLoRAWeights(LLMModel& model, const std::filesystem::path& url);

// Seeds the shuffling of training batches (otherwise seeded from the system's random source).
void seedShuffling(std::uint64_t seed);

}  // namespace LoRATrain
}  // namespace lm
