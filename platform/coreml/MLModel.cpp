/*
 * Loads a bundle into a runtime plus its description, then sends every form of prediction through
 * predict(). That method checks the state against the description before the runtime does the
 * work. The asynchronous and batch forms call the stateless overload, so a model with declared
 * states refuses them with stateRequired. States come from makeState() and stay tied to the model
 * object that made them.
 */
#include "platform/coreml/MLModel.h"

#include <new>
#include <system_error>
#include <thread>

#include "platform/coreml/detail/ModelRuntime.h"
#include "platform/coreml/detail/PackageCompiler.h"
#include "platform/tasks/WorkerPool.h"

namespace coreml {

std::filesystem::path MLModel::compileModel(const std::filesystem::path& at) { return detail::compilePackage(at); }

std::shared_ptr<MLModel> MLModel::load(const std::filesystem::path& contentsOf,
                                       const MLModelConfiguration& configuration) {
  std::error_code ec;
  // With the error code overloads a path that cannot be examined counts as absent, so the caller
  // gets an MLModelError and not a filesystem_error.
  if (!std::filesystem::is_directory(contentsOf, ec)) throw MLModelError::bundleNotFound(contentsOf.string());
  if (!std::filesystem::is_regular_file(contentsOf / "coremldata.bin", ec))
    throw MLModelError::missingCompiledDescription(contentsOf.string());
  // The constructor is private, so make_shared cannot reach it. The shared_ptr is also what makes
  // shared_from_this() work in predictionAsync.
  std::shared_ptr<MLModel> model(new MLModel());
  model->configuration_ = configuration;
  try {
    // Fills description_ through the reference as well as returning the runtime.
    model->runtime_ = detail::loadRuntime(contentsOf, configuration, model->description_);
  } catch (const std::bad_alloc&) {
    throw MLModelError::malformedBundle(contentsOf.string(), "not enough memory for its constants");
  }
  return model;
}

// Defined here because the header only forward-declares ModelRuntime, and unique_ptr needs the
// complete type to delete it.
MLModel::~MLModel() = default;

std::unique_ptr<MLFeatureProvider> MLModel::prediction(const MLFeatureProvider& from,
                                                       const MLPredictionOptions& options) const {
  return predict(from, nullptr, options);
}

std::unique_ptr<MLFeatureProvider> MLModel::prediction(const MLFeatureProvider& from, MLState& usingState,
                                                       const MLPredictionOptions& options) const {
  return predict(from, &usingState, options);
}

std::unique_ptr<MLFeatureProvider> MLModel::predict(const MLFeatureProvider& from, MLState* state,
                                                    const MLPredictionOptions& options) const {
  std::map<std::string, std::shared_ptr<MLMultiArray>>* buffers = nullptr;
  if (!description_.stateDescriptionsByName.empty()) {
    if (state == nullptr) throw MLModelError::stateRequired();
    // Ownership is compared by address, so a state from a second load of the same bundle is
    // refused too. The error names the first declared state, merely to identify the model's
    // states.
    if (state->owner_ != this) throw MLModelError::stateFromOtherModel(description_.stateDescriptionsByName.begin()->first);
    buffers = &state->buffers_;
  }
  return std::make_unique<MLDictionaryFeatureProvider>(runtime_->predict(from, state, buffers, options));
}

std::future<std::unique_ptr<MLFeatureProvider>> MLModel::predictionAsync(
    std::shared_ptr<const MLFeatureProvider> from, MLPredictionOptions options) const {
  // Holding a shared pointer to the model keeps it alive even if the caller drops its own while
  // the prediction runs.
  auto self = shared_from_this();
  // Its own thread, not the shared pool: a caller on a pool thread that waits on the future
  // must not be able to starve the prediction.
  return std::async(std::launch::async, [self, from = std::move(from), options = std::move(options)] {
    return self->prediction(*from, options);
  });
}

std::unique_ptr<MLBatchProvider> MLModel::predictions(const MLBatchProvider& fromBatch,
                                                      const MLPredictionOptions& options) const {
  const auto n = fromBatch.count();
  std::vector<std::shared_ptr<const MLFeatureProvider>> results(static_cast<std::size_t>(n));
  std::vector<std::shared_ptr<const MLFeatureProvider>> inputs(static_cast<std::size_t>(n));
  // All inputs are fetched on the calling thread first, so a provider's features() is never called
  // in parallel here, and a failing fetch stops the batch before any prediction starts.
  for (std::int64_t i = 0; i < n; ++i) inputs[static_cast<std::size_t>(i)] = fromBatch.features(i);
  auto run = [&](std::size_t begin, std::size_t end) {
    // Each index writes only its own preallocated slot, which keeps the batch order and needs no
    // lock.
    for (std::size_t i = begin; i < end; ++i) results[i] = prediction(*inputs[i], options);
  };
  // Items run side by side unless they would share output backings; the first failure is thrown.
  if (options.outputBackings.empty() && n > 1) tasks::parallelFor(0, static_cast<std::size_t>(n), 1, run);
  else run(0, static_cast<std::size_t>(n));
  return std::make_unique<MLArrayBatchProvider>(std::move(results));
}

std::unique_ptr<MLState> MLModel::makeState() const {
  std::map<std::string, std::shared_ptr<MLMultiArray>> buffers;
  for (const auto& [name, d] : description_.stateDescriptionsByName) {
    // value() throws if a state description carries no constraint. A model without states gets a
    // state with no buffers.
    const auto& c = d.stateConstraint.value();
    buffers[name] = std::make_shared<MLMultiArray>(c.bufferShape, c.dataType);
  }
  return std::unique_ptr<MLState>(new MLState(this, std::move(buffers)));
}

}  // namespace coreml
