#pragma once
// Adapters on disk and on a model: the configuration of "adapter_config.json", a container of
// adapter arrays ("adapters.safetensors" or the trainable arrays of a model), and applying,
// fusing and removing them.
//
//   auto adapter = lm::LoRAContainer::fromDirectory(folder);   // untrusted: checked here
//   lm::load(model, adapter);          // adapter layers in the last numLayers blocks
//   auto logits = model(tokens, nullptr);
//   lm::unload(model, adapter);        // the plain layers again
//
// A folder is untrusted: both files must be regular files inside it (no link leaving it),
// the configuration's numbers must be sane, and every tensor must be an adapter array of the
// configured kind and rank. load() checks every array's key and shape against the layers it
// would put in before it changes the model, so a refused adapter leaves the model as it was.
// Applying, fusing and removing change the model's module tree and must not overlap any other
// use of the model (the model container serialises that).

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "lm/common/JSONDecoder.h"
#include "lm/common/LanguageModel.h"
#include "platform/mlx/Array.h"

namespace lm {

// Description texts mirror the Swift enumeration's cases; invalidAdapter names the problem.
class ModelAdapterError : public std::runtime_error {
 public:
  enum class Kind { unsupportedAdapterType, incompatibleModelType, invalidAdapter };
  // "unsupportedAdapterType(\"<type>\")"
  static ModelAdapterError unsupportedAdapterType(const std::string& type);
  // "incompatibleModelType"
  static ModelAdapterError incompatibleModelType();
  // "Invalid adapter: <problem>"
  static ModelAdapterError invalidAdapter(const std::string& problem);
  Kind kind() const { return kind_; }

 private:
  ModelAdapterError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
  Kind kind_;
};

struct LoRAConfiguration {
  enum class FineTuneType { lora, dora };
  struct LoRAParameters {
    int rank = 0;
    float scale = 0;
    std::optional<std::vector<std::string>> keys;
    static LoRAParameters decode(const JsonReader& reader);
  };

  int numLayers = 0;
  FineTuneType fineTuneType = FineTuneType::lora;
  LoRAParameters loraParameters;

  // "num_layers", "fine_tune_type" ("lora" or "dora"), "lora_parameters" {"rank", "scale",
  // optional "keys"}; other keys are ignored. Throws DecodingError.
  static LoRAConfiguration decode(const JsonReader& reader);
  // The same form, keys in that order; "keys" only when present.
  nlohmann::ordered_json encode() const;
};

// "lora" or "dora".
std::string toString(LoRAConfiguration::FineTuneType type);

class ModelAdapter {
 public:
  virtual ~ModelAdapter() = default;
  virtual void load(LanguageModel& into) const = 0;
  virtual void fuse(LanguageModel& with) const = 0;
  virtual void unload(LanguageModel& from) const = 0;
};

class LoRAContainer : public ModelAdapter {
 public:
  // Adapter arrays by full dotted key path ("model.layers.3.self_attn.q_proj.lora_a"); they
  // are evaluated here.
  LoRAContainer(LoRAConfiguration configuration, std::unordered_map<std::string, mx::Array> parameters);

  // Reads "adapter_config.json" and "adapters.safetensors". Throws ModelAdapterError
  // (invalidAdapter) for a bad folder, DecodingError for a configuration that does not decode,
  // mx::Error for a damaged weights file.
  static LoRAContainer fromDirectory(const std::filesystem::path& directory);
  // Freezes the model, puts new adapter layers in, and holds the (trainable) adapter arrays.
  static LoRAContainer fromModel(LanguageModel& model, const LoRAConfiguration& configuration);

  // Adapter layers in the chosen blocks, then the container's arrays into them.
  void load(LanguageModel& into) const override;
  // load, then every adapter layer of the chosen blocks replaced by its fused() form.
  void fuse(LanguageModel& with) const override;
  // Every adapter layer of the chosen blocks replaced by its reverted() form.
  void unload(LanguageModel& from) const override;

  const LoRAConfiguration& configuration() const { return configuration_; }
  const std::unordered_map<std::string, mx::Array>& parameters() const { return parameters_; }

 private:
  LoRAConfiguration configuration_;
  std::unordered_map<std::string, mx::Array> parameters_;
};

// The model's operations with an adapter.
void load(LanguageModel& model, const ModelAdapter& adapter);
void fuse(LanguageModel& model, const ModelAdapter& with);
void unload(LanguageModel& model, const ModelAdapter& adapter);
// Loads the adapter, runs the body, and unloads the adapter again in every case.
template <class Body>
auto perform(LanguageModel& model, const ModelAdapter& with, Body&& body) -> decltype(body()) {
  struct Unload {
    LanguageModel& m;
    const ModelAdapter& a;
    ~Unload() { a.unload(m); }
  } guard{model, with};
  with.load(model);
  return body();
}

// The regular file `name` inside `directory`, reached without leaving the folder (a link may
// point within it); anything else throws ModelAdapterError::invalidAdapter.
std::filesystem::path adapterFile(const std::filesystem::path& directory, const std::string& name);
// The decoded "adapter_config.json" document of the folder (at most 1 MiB).
nlohmann::json readAdapterConfigurationDocument(const std::filesystem::path& directory);

// Refused numbers in a configuration read from a folder: numLayers outside [0, 1000000],
// rank outside [1, 65536], a scale that is not finite. Throws ModelAdapterError.
void checkAdapterConfiguration(const LoRAConfiguration& configuration);

}  // namespace lm
