/*
 * Fine-tunes a model's trainable parameters on a list of texts. train() draws padded batches from
 * an endless shuffled iterator, computes loss and gradients, lets the optimizer update the model
 * and, at set intervals, reports, validates through evaluate() and saves the weights. After each
 * of these the caller's progress callback decides whether training goes on. Iterators made without
 * a generator of their own share one process-wide generator, so seeding has to come before they
 * are built.
 */
#include "lm/models/LoRATrain.h"

#include <algorithm>
#include <chrono>
#include <numeric>
#include <sstream>
#include <unordered_map>

#include "lm/models/LoRAData.h"
#include "platform/log/SystemLog.h"
#include "platform/mlx/IO.h"
#include "platform/mlx/Ops.h"
#include "platform/mlx/Transforms.h"
#include "platform/mlx/nn/Losses.h"
#include "platform/mlx/nn/ValueAndGrad.h"

namespace lm {

LoRATrainError LoRATrainError::emptyTrainingData() { return LoRATrainError("The training data holds no texts."); }
LoRATrainError LoRATrainError::noValidationTokens() { return LoRATrainError("The validation data yields no tokens."); }
LoRATrainError LoRATrainError::notPositive(const std::string& field, int value) {
  return LoRATrainError(field + " must be positive, got " + std::to_string(value) + ".");
}

namespace {
std::mt19937_64& shuffling() {
  static std::mt19937_64 generator{std::random_device{}()};
  return generator;
}
}  // namespace

// A generator passed in is kept by pointer and used again at each reshuffle in next(), so it has
// to outlive the iterator. Without train the indices stay in data set order.
LoRABatchIterator::LoRABatchIterator(std::vector<std::string> dataset, int batchSize, const Tokenizer& tokenizer,
                                     bool train, std::mt19937_64* random)
    : dataset_(std::move(dataset)), batchSize_(batchSize), tokenizer_(tokenizer), train_(train),
      indices_(dataset_.size()), random_(random ? random : &shuffling()) {
  std::iota(indices_.begin(), indices_.end(), 0);
  if (train_) std::shuffle(indices_.begin(), indices_.end(), *random_);
}

std::optional<std::tuple<mx::Array, mx::Array, mx::Array>> LoRABatchIterator::next() {
  // Every index is used once before a reshuffle. Ten texts in batches of 4 give 4, 4 and 2; the
  // short last batch is not filled from the next round.
  if (index_ >= indices_.size()) {
    if (!train_) return std::nullopt;
    std::shuffle(indices_.begin(), indices_.end(), *random_);
    index_ = 0;
  }
  const std::size_t end = std::min(indices_.size(), index_ + static_cast<std::size_t>(batchSize_));
  std::vector<std::vector<TokenId>> batch;
  for (std::size_t i = index_; i < end; ++i) batch.push_back(tokenizer_.encode(dataset_[indices_[i]], true));
  std::vector<std::int32_t> lengths;
  std::size_t longest = 0;
  for (auto& b : batch) {
    lengths.push_back(static_cast<std::int32_t>(b.size()));
    longest = std::max(longest, b.size());
  }
  if (longest > 2048) {
    const std::string warning =
        "[WARNING] Some sequences are longer than 2048 tokens.\nConsider pre-splitting your data to save memory.";
    platformlog::journalWrite(platformlog::Priority::warning, "lm", "LoRATrain", warning);
    platformlog::writeStandardError(warning + "\n");
  }
  const int count = static_cast<int>(batch.size()), width = static_cast<int>(longest);
  std::vector<std::int32_t> flat(static_cast<std::size_t>(count) * longest, 0);
  for (int r = 0; r < count; ++r) std::copy(batch[r].begin(), batch[r].end(), flat.begin() + static_cast<std::ptrdiff_t>(r * longest));
  index_ = end;
  mx::Array all(flat.data(), flat.size(), {count, width}, mx::int32);
  // Inputs and targets are the same rows shifted by one token: at width 5, inputs take columns 0
  // to 3 and targets 1 to 4. The max and min keep the bounds valid when width is 0.
  const int cut = std::max(width - 1, 0);
  mx::Array inputs = mx::slice(all, {0, 0}, {count, cut});
  mx::Array targets = mx::slice(all, {0, std::min(1, width)}, {count, width});
  mx::Array lens(lengths.data(), lengths.size(), {count}, mx::int32);
  return std::make_tuple(inputs, targets, lens);
}

namespace LoRATrain {

void seedShuffling(std::uint64_t seed) { shuffling().seed(seed); }

std::string description(const Progress& progress) {
  std::ostringstream s;
  if (auto* t = std::get_if<TrainReport>(&progress)) {
    s << "Iteration " << t->iteration + 1 << ": training loss " << t->trainingLoss << ", iterations/sec "
      << t->iterationsPerSecond << ", Tokens/sec " << t->tokensPerSecond;
  } else if (auto* v = std::get_if<ValidationReport>(&progress)) {
    s << "Iteration " << v->iteration + 1 << ": validation loss " << v->validationLoss << ", validation time "
      << v->validationTime << "s";
  } else {
    const auto& sv = std::get<SaveReport>(progress);
    s << "Iteration " << sv.iteration + 1 << ": saved weights to " << percentEncodedPath(sv.url);
  }
  return s.str();
}

std::pair<mx::Array, mx::Array> loss(LLMModel& model, const mx::Array& inputs, const mx::Array& targets,
                                     const mx::Array& lengths) {
  mx::Array logits = mx::astype(model(inputs, nullptr), mx::float32);  // [B, T, vocabulary]
  const int t = inputs.shape(1);
  mx::Array mask = mx::less(mx::expandDims(mx::arange(0, t, 1, mx::int32), 0), mx::expandDims(lengths, 1));
  mx::Array count = mx::sum(mask);
  mx::Array ce = mx::multiply(mx::nn::losses::crossEntropy(logits, targets), mask);
  return {mx::divide(mx::sum(ce), count), count};
}

float evaluate(LLMModel& model, const std::vector<std::string>& dataset, const LossFunction& lossFn,
               const Tokenizer& tokenizer, int batchSize, int batchCount) {
  LoRABatchIterator batches(dataset, batchSize, tokenizer, false);
  double total = 0;
  std::int64_t tokens = 0;
  int seen = 0;
  while (auto batch = batches.next()) {
    auto& [inputs, targets, lengths] = *batch;
    auto [l, n] = lossFn(model, inputs, targets, lengths);
    mx::eval(l, n);
    const auto count = n.item<std::int64_t>();
    // A batch of single-token texts has no positions and a loss of 0 / 0, which is NaN; skipping
    // it keeps that out of total. Weighting by count gives the mean per token: losses 2.0 over 30
    // tokens and 1.0 over 10 give 70 / 40 = 1.75, not 1.5.
    if (count > 0) total += static_cast<double>(l.item<float>()) * static_cast<double>(count);
    tokens += count;
    if (batchCount != 0 && ++seen >= batchCount) break;
  }
  if (tokens == 0) throw LoRATrainError::noValidationTokens();
  return static_cast<float>(total / static_cast<double>(tokens));
}

void saveLoRAWeights(LLMModel& model, const std::filesystem::path& url) {
  auto trainable = model.trainableParameters();
  mx::saveSafetensors(url, std::unordered_map<std::string, mx::Array>(trainable.begin(), trainable.end()));
}

void train(LLMModel& model, const std::vector<std::string>& trainTexts, const std::vector<std::string>& validate,
           mx::optimizers::Optimizer& optimizer, const LossFunction& lossFn, const Tokenizer& tokenizer,
           const Parameters& p, const std::function<ProgressDisposition(const Progress&)>& progress) {
  if (trainTexts.empty()) throw LoRATrainError::emptyTrainingData();
  if (p.batchSize <= 0) throw LoRATrainError::notPositive("batchSize", p.batchSize);
  // The step counts are divisors in the loop below, so zero has to be refused here; saveEvery
  // matters just when there is a path to save to.
  if (p.stepsPerReport <= 0) throw LoRATrainError::notPositive("stepsPerReport", p.stepsPerReport);
  if (p.stepsPerEval <= 0) throw LoRATrainError::notPositive("stepsPerEval", p.stepsPerEval);
  if (p.adapterURL && p.saveEvery <= 0) throw LoRATrainError::notPositive("saveEvery", p.saveEvery);

  // The loss is placed first because the gradient is taken of the first value; the token count
  // comes along as a plain result.
  auto lossAndGrad = mx::nn::valueAndGrad(model, [&](const std::vector<mx::Array>& a) {
    auto [l, n] = lossFn(model, a[0], a[1], a[2]);
    return std::vector<mx::Array>{l, n};
  });
  using Clock = std::chrono::steady_clock;
  auto start = Clock::now();
  auto seconds = [](Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); };
  std::vector<float> losses;
  std::int64_t tokens = 0;
  LoRABatchIterator batches(trainTexts, p.batchSize, tokenizer, true);
  for (int iteration = 0;; ++iteration) {
    // A training iterator reshuffles instead of ending, so the optional holds a batch every time;
    // an empty data set was refused above.
    auto [inputs, targets, lengths] = *batches.next();
    auto [values, grads] = lossAndGrad({inputs, targets, lengths});
    optimizer.update(model, grads);
    // MLX is lazy: the update has so far just extended a graph. Evaluating the optimizer state,
    // the new parameters and both results together runs the step; leaving the state or parameters
    // out would let their graph grow into later iterations.
    std::vector<mx::Array> toEvaluate = optimizer.state();
    for (auto& [path, a] : model.trainableParameters()) toEvaluate.push_back(a);
    toEvaluate.push_back(values[0]);
    toEvaluate.push_back(values[1]);
    mx::eval(toEvaluate);
    losses.push_back(values[0].item<float>());
    tokens += values[1].item<std::int64_t>();

    if ((iteration + 1) % p.stepsPerReport == 0) {
      const float trainingLoss = std::accumulate(losses.begin(), losses.end(), 0.0f) / static_cast<float>(losses.size());
      const double elapsed = seconds(start);
      TrainReport report{iteration, trainingLoss, p.stepsPerReport / elapsed, static_cast<double>(tokens) / elapsed};
      if (progress(report) == ProgressDisposition::stop) return;
      losses.clear();
      tokens = 0;
      start = Clock::now();
    }
    // Validation also runs after the very first step, so validate has to yield tokens or
    // evaluate() throws there. With stepsPerEval 200 the next runs follow steps 200 and 400.
    if (iteration == 0 || (iteration + 1) % p.stepsPerEval == 0) {
      const auto began = Clock::now();
      const float validationLoss = evaluate(model, validate, lossFn, tokenizer, p.batchSize, p.validationBatches);
      if (progress(ValidationReport{iteration, validationLoss, seconds(began)}) == ProgressDisposition::stop) return;
      start = Clock::now();
    }
    // A stop returned by the report or validation callback in this same iteration leaves before
    // this point, so a save that was due is not made.
    if (p.adapterURL && (iteration + 1) % p.saveEvery == 0) {
      saveLoRAWeights(model, *p.adapterURL);
      if (progress(SaveReport{iteration, *p.adapterURL}) == ProgressDisposition::stop) return;
      start = Clock::now();
    }
    // Tested after the work, so one step runs even with iterations 0. There is no closing save:
    // 250 iterations with saveEvery 100 write after steps 100 and 200.
    if (iteration + 1 >= p.iterations) return;
  }
}

}  // namespace LoRATrain
}  // namespace lm
