/*
 * Turns the requested length variants into a map of loaded, warmed-up Core ML models. The download
 * step derives a file name per variant, loads the files under a process-wide lock, maps the
 * returned names back to variants, and only then runs a prediction on each model. A missing model
 * ends the call with an exception, whereas a failing warm-up is logged and the model is still
 * returned. The lookups read the finished map and change nothing.
 */
#include "speech/kokoro/TtsModels.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <vector>

#include "speech/kokoro/KokoroSynthesizer.h"
#include "speech/kokoro/TTSError.h"
#include "speech/kokoro/detail/SourceNoise.h"
#include "speech/synthesis-text/TtsFiles.h"

namespace kelmora {

namespace fs = std::filesystem;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using Variant = ModelNames::TTS::Variant;

// Returns a reference to a function-local static, so it stays valid for the rest of the program.
// Whatever is not fiveSecond is labelled "15s".
const std::string& variantLabel(Variant variant) {
  static const std::string five = "5s", fifteen = "15s";
  return variant == Variant::fiveSecond ? five : fifteen;
}

std::set<Variant> TtsModels::availableVariants() const {
  std::set<Variant> variants;
  for (const auto& [variant, model] : kokoroModels) variants.insert(variant);
  return variants;
}

// The caller shares ownership, so a model stays alive after this object is gone for as long as the
// pointer is held.
std::shared_ptr<coreml::MLModel> TtsModels::model(Variant variant) const {
  const auto it = kokoroModels.find(variant);
  return it == kokoroModels.end() ? nullptr : it->second;
}

coreml::MLPredictionOptions TtsModels::optimizedPredictionOptions() {
  coreml::MLPredictionOptions options;
  options.outputBackings = {};
  return options;
}

fs::path TtsModels::cacheDirectoryURL() { return ttsCacheDirectory(); }
// Takes no account of a directory handed to download(); it follows the default cache folder alone.
fs::path TtsModels::kokoroDirectory() { return kokoroModelFolder(); }

const AppLogger& TtsModels::logger() {
  static const AppLogger instance("TtsModels");
  return instance;
}

namespace {

// Two loads of a missing variant would otherwise write the same repository files at once.
std::mutex& repositoryMutex() {
  // Built on first use and shared by the whole process; the language makes that first
  // initialisation thread-safe.
  static std::mutex mutex;
  return mutex;
}

// Sets every element of a new array to one value. The type must be int32 or float32: whatever is
// not int32 is written as four-byte floats, which would overrun an array of halves.
std::shared_ptr<MLMultiArray> filled(std::vector<std::int64_t> shape, MLMultiArrayDataType type, double value) {
  auto array = std::make_shared<MLMultiArray>(std::move(shape), type);
  const std::int64_t count = array->count();
  if (type == MLMultiArrayDataType::int32) {
    std::fill_n(static_cast<std::int32_t*>(array->dataPointer()), count, static_cast<std::int32_t>(value));
  } else {
    std::fill_n(static_cast<float*>(array->dataPointer()), count, static_cast<float>(value));
  }
  return array;
}

// Builds a placeholder input set shaped to fit the model and waits for one prediction. Standard
// exceptions end here as a warning, so one model's failure does not stop download() from returning
// the set.
void warmUpModel(const coreml::MLModel& model, Variant variant) {
  try {
    // The floor of 1 keeps both array shapes non-empty when a reported length is zero or negative.
    const std::int64_t n = std::max<std::int64_t>(KokoroSynthesizer::inferTokenLength(model), 1);
    const std::int64_t d = std::max<std::int64_t>(KokoroSynthesizer::refDim(model), 1);
    std::map<std::string, coreml::MLFeatureValue> inputs;
    inputs["input_ids"] = coreml::MLFeatureValue(filled({1, n}, MLMultiArrayDataType::int32, 0));
    inputs["attention_mask"] = coreml::MLFeatureValue(filled({1, n}, MLMultiArrayDataType::int32, 1));
    inputs["ref_s"] = coreml::MLFeatureValue(filled({1, d}, MLMultiArrayDataType::float32, 0));
    // {1, 9} is the fallback; a non-empty shape declared by the model replaces it, so the array
    // matches what the model expects.
    std::vector<std::int64_t> phases = {1, 9};
    const auto& described = model.modelDescription().inputDescriptionsByName;
    if (const auto it = described.find("random_phases");
        it != described.end() && it->second.multiArrayConstraint && !it->second.multiArrayConstraint->shape.empty())
      phases = it->second.multiArrayConstraint->shape;
    inputs["random_phases"] = coreml::MLFeatureValue(filled(phases, MLMultiArrayDataType::float32, 0));
    // Added only when the model declares this input. The buffer holds 1 * s * 9 halves, so the
    // fill count must stay s * 9 if the shape changes.
    if (described.count("source_noise")) {
      const std::int64_t s = KokoroSynthesizer::sourceNoiseLength(variant);
      auto noise = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, s, 9}, MLMultiArrayDataType::float16);
      kokoro::detail::fillSourceNoise(static_cast<std::uint16_t*>(noise->dataPointer()), static_cast<std::size_t>(s * 9));
      inputs["source_noise"] = coreml::MLFeatureValue(noise);
    }
    auto provider = std::make_shared<coreml::MLDictionaryFeatureProvider>(std::move(inputs));
    (void)model.predictionAsync(provider, TtsModels::optimizedPredictionOptions()).get();
  } catch (const std::exception& e) {
    TtsModels::logger().warning("Warm-up prediction failed for variant " + variantLabel(variant) + ": " + e.what());
  }
}

}  // namespace

TtsModels TtsModels::download(const std::optional<std::set<Variant>>& variants, const std::string& /*from*/,
                              const std::optional<fs::path>& directory, coreml::MLComputeUnits computeUnits,
                              const DownloadUtils::ProgressHandler& progressHandler) {
  const fs::path base = directory ? *directory : cacheDirectoryURL();
  const fs::path modelsFolder = base / TtsConstants::defaultModelsSubdirectory;

  // An explicit set is sorted by file name, so load and log order do not depend on the enum's
  // order.
  std::vector<Variant> order;
  if (variants && !variants->empty()) {
    order.assign(variants->begin(), variants->end());
    std::sort(order.begin(), order.end(), [](Variant a, Variant b) {
      return ModelNames::TTS::fileName(a) < ModelNames::TTS::fileName(b);
    });
  } else {
    order = {Variant::fiveSecond, Variant::fifteenSecond};
  }
  std::vector<std::string> names;
  for (Variant v : order) names.push_back(ModelNames::TTS::fileName(v));
  // A single requested variant passes its file name as the hint; with two there is no one name to
  // give, so it stays empty.
  const std::optional<std::string> hint = order.size() == 1 ? std::optional<std::string>(names.front()) : std::nullopt;

  std::map<std::string, std::shared_ptr<coreml::MLModel>> loaded;
  {
    // The lock covers this block alone, so the slower warm-up below does not hold up another
    // caller's load.
    std::lock_guard lock(repositoryMutex());
    // Deletes the repository folder and tries once more when the first attempt fails.
    loaded = DownloadUtils::loadModels(Repo::kokoro, names, modelsFolder, computeUnits, hint, progressHandler);
  }

  ModelMap models;
  for (Variant v : order) {
    // A null model counts as missing too. This loop finishes before any warm-up starts, so no
    // prediction is spent on an incomplete set.
    const auto it = loaded.find(ModelNames::TTS::fileName(v));
    if (it == loaded.end() || !it->second) throw TTSError::modelNotFound(ModelNames::TTS::fileName(v));
    models[v] = it->second;
  }

  std::map<Variant, double> seconds;
  for (const auto& [variant, model] : models) {
    // The steady clock is immune to changes of the system time; the span includes building the
    // inputs.
    const auto start = std::chrono::steady_clock::now();
    warmUpModel(*model, variant);
    seconds[variant] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  for (Variant v : order) {
    const auto it = seconds.find(v);
    if (it == seconds.end()) continue;
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", it->second);
    logger().info("Warm-up completed for " + variantLabel(v) + " in " + text + "s");
  }
  return TtsModels(std::move(models));
}

}  // namespace kelmora
