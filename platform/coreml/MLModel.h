#pragma once
// A loaded model, as the platform's MLModel: load a compiled ".mlmodelc" bundle, describe its
// inputs and outputs, and predict.
//
//   auto model = coreml::MLModel::load("Encoder.mlmodelc", {.computeUnits = MLComputeUnits::cpuOnly});
//   coreml::MLDictionaryFeatureProvider in({{"audio", coreml::MLFeatureValue(samples)}});
//   auto out = model->prediction(in);
//   auto encoded = out->featureValue("encoder")->multiArrayValue();
//
// Threads: a model may be used by several threads at once; each prediction runs on its own
// working buffers (kept between predictions and reused). Options and states passed to one
// prediction must not be shared with another prediction running at the same time.
//
// Every compute-unit choice runs on the CPU. Deliberate divergences:
//   - the bundle must hold "coremldata.bin" (callers rely on it); the description is read from
//     "model.mil" and "metadata.json";
//   - an operation the runtime lacks fails the load (naming every such operation), not a
//     prediction; programs with control flow (cond, while_loop) are not supported;
//   - a prediction whose work is about a millisecond or less runs wholly on the calling
//     thread; larger ones share their loops with the worker pool;
//   - fp16 operations compute in fp32 and round where values are cast to fp16 or leave the
//     model as fp16 arrays;
//   - a float input accepts float16, float32 and float64 arrays, an int32 input int32 and int8
//     arrays (converted on the way in);
//   - gather indices outside their axis read zeros; an lstm `clip` clips the cell state;
//   - a model folder may name a registered scripted function instead of a program (tests only,
//     see ScriptedModel.h).

#include <filesystem>
#include <future>
#include <memory>

#include "platform/coreml/MLFeatureProvider.h"
#include "platform/coreml/MLModelConfiguration.h"
#include "platform/coreml/MLModelDescription.h"
#include "platform/coreml/MLModelError.h"
#include "platform/coreml/MLMultiArray.h"
#include "platform/coreml/MLPredictionOptions.h"
#include "platform/coreml/MLState.h"

namespace coreml {

namespace detail {
class ModelRuntime;
}

class MLModel : public std::enable_shared_from_this<MLModel> {
 public:
  // Loads a compiled bundle folder. The bundle is untrusted: everything is checked here, and a
  // bad bundle throws MLModelError naming the bundle and the problem.
  static std::shared_ptr<MLModel> load(const std::filesystem::path& contentsOf,
                                       const MLModelConfiguration& configuration = {});
  // Compiles an uncompiled ML Program package (".mlpackage" folder, or a bare ".mlmodel"
  // model file) into a bundle in a private temporary folder (0700) and returns the
  // bundle's path, "<folder>/<package stem>.mlmodelc", ready for `load`; the caller may move
  // or remove it (and its folder). The package is untrusted like a bundle; a bad package, a
  // model that is not an ML program, or a bundle that is already compiled throws MLModelError.
  static std::filesystem::path compileModel(const std::filesystem::path& at);
  ~MLModel();

  const MLModelDescription& modelDescription() const { return description_; }
  const MLModelConfiguration& configuration() const { return configuration_; }

  // Runs one prediction. Inputs are bound by name; a missing input, a wrong element type or
  // a shape outside the declared constraints throws MLModelError.
  std::unique_ptr<MLFeatureProvider> prediction(const MLFeatureProvider& from,
                                                const MLPredictionOptions& options = {}) const;
  // The same for a stateful model, reading and updating `usingState`.
  std::unique_ptr<MLFeatureProvider> prediction(const MLFeatureProvider& from, MLState& usingState,
                                                const MLPredictionOptions& options = {}) const;
  // Asynchronous form: runs on its own thread; errors arrive through the future. The model,
  // the provider and the options are kept alive until the prediction ends.
  std::future<std::unique_ptr<MLFeatureProvider>> predictionAsync(
      std::shared_ptr<const MLFeatureProvider> from, MLPredictionOptions options = {}) const;
  // One prediction per provider of the batch; results in the batch's order, the first failure
  // throws. Items may run at the same time (not when the options carry output backings).
  std::unique_ptr<MLBatchProvider> predictions(const MLBatchProvider& fromBatch,
                                               const MLPredictionOptions& options = {}) const;

  // A fresh zero-filled state for a stateful model (one array per declared state).
  std::unique_ptr<MLState> makeState() const;

 private:
  MLModel() = default;
  std::unique_ptr<MLFeatureProvider> predict(const MLFeatureProvider& from, MLState* state,
                                             const MLPredictionOptions& options) const;

  MLModelConfiguration configuration_;
  MLModelDescription description_;
  std::unique_ptr<detail::ModelRuntime> runtime_;  // the planned program or scripted function
};

}  // namespace coreml
