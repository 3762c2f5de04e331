/*
 * Reads LoRA and DoRA adapters from a folder, or creates them on a model, and installs, merges or
 * removes them. Every change to a model's layers has two steps: choose picks sub-layers by block
 * and path and builds their replacements, then install swaps them in. The two Transform makers
 * decide what a replacement is, either a new adapter layer around a linear one or the fused or
 * reverted form of an existing adapter layer. The container's configuration drives each selection,
 * so load, fuse and unload pick by the same block count and keys.
 */
#include "lm/common/LoRAContainer.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <unordered_set>

#include "lm/common/LoRALinear.h"
#include "platform/mlx/IO.h"
#include "platform/mlx/Transforms.h"
#include "platform/mlx/nn/Layers.h"

namespace lm {

ModelAdapterError ModelAdapterError::unsupportedAdapterType(const std::string& type) {
  return ModelAdapterError(Kind::unsupportedAdapterType, "unsupportedAdapterType(\"" + type + "\")");
}
ModelAdapterError ModelAdapterError::incompatibleModelType() {
  return ModelAdapterError(Kind::incompatibleModelType, "incompatibleModelType");
}
ModelAdapterError ModelAdapterError::invalidAdapter(const std::string& problem) {
  return ModelAdapterError(Kind::invalidAdapter, "Invalid adapter: " + problem);
}

std::string toString(LoRAConfiguration::FineTuneType type) {
  return type == LoRAConfiguration::FineTuneType::dora ? "dora" : "lora";
}

LoRAConfiguration::LoRAParameters LoRAConfiguration::LoRAParameters::decode(const JsonReader& r) {
  LoRAParameters p;
  p.rank = r.require<int>("rank");
  p.scale = r.require<float>("scale");
  // Without keys, choose falls back to the model's own loraDefaultKeys().
  p.keys = r.optional<std::vector<std::string>>("keys");
  return p;
}

LoRAConfiguration LoRAConfiguration::decode(const JsonReader& r) {
  LoRAConfiguration c;
  c.numLayers = r.require<int>("num_layers");
  std::string type = r.require<std::string>("fine_tune_type");
  if (type == "lora") {
    c.fineTuneType = FineTuneType::lora;
  } else if (type == "dora") {
    c.fineTuneType = FineTuneType::dora;
  } else {
    auto path = r.codingPath();
    // The key is appended so that the error points at the field itself and not at the object
    // around it.
    path.push_back("fine_tune_type");
    throw DecodingError::dataCorrupted(path, "Cannot initialize FineTuneType from invalid String value " + type);
  }
  c.loraParameters = r.require<LoRAParameters>("lora_parameters");
  return c;
}

// The ordered JSON type keeps insertion order, so the fields are written in the order assigned
// here. Unset keys are omitted, which decode reads back as unset.
nlohmann::ordered_json LoRAConfiguration::encode() const {
  nlohmann::ordered_json parameters;
  parameters["rank"] = loraParameters.rank;
  parameters["scale"] = loraParameters.scale;
  if (loraParameters.keys) parameters["keys"] = *loraParameters.keys;
  nlohmann::ordered_json j;
  j["num_layers"] = numLayers;
  j["fine_tune_type"] = toString(fineTuneType);
  j["lora_parameters"] = parameters;
  return j;
}

// Decoding checks types but not ranges; this adds the ranges, with both ends allowed: ranks 1 and
// 65536 pass, 0 and 65537 do not. A scale of zero or below passes, while NaN and infinity are
// refused.
void checkAdapterConfiguration(const LoRAConfiguration& c) {
  if (c.numLayers < 0 || c.numLayers > 1000000) {
    throw ModelAdapterError::invalidAdapter("\"num_layers\" must be between 0 and 1000000, got " +
                                            std::to_string(c.numLayers) + ".");
  }
  if (c.loraParameters.rank < 1 || c.loraParameters.rank > 65536) {
    throw ModelAdapterError::invalidAdapter("\"rank\" must be between 1 and 65536, got " +
                                            std::to_string(c.loraParameters.rank) + ".");
  }
  if (!std::isfinite(c.loraParameters.scale)) {
    throw ModelAdapterError::invalidAdapter("\"scale\" must be a finite number.");
  }
}

namespace {

std::string shapeText(const mx::Shape& s) {
  std::string t = "(";
  for (std::size_t i = 0; i < s.size(); ++i) t += (i ? "," : "") + std::to_string(s[i]);
  return t + ")";
}

// An empty prefix adds no dot, so a path relative to the root stays valid.
std::string join(const std::string& a, const std::string& b) { return a.empty() ? b : a + "." + b; }

LoRAModel& loraModelOf(LanguageModel& model) {
  auto* m = dynamic_cast<LoRAModel*>(&model);
  if (!m) throw ModelAdapterError::incompatibleModelType();
  return *m;
}

// One sub-layer chosen for replacement.
struct Chosen {
  // Not owned: the pointer belongs to the model's module tree, so a Chosen must not outlive the
  // model.
  mx::nn::Module* block;
  std::string blockPath;  // in the model
  std::string keyPath;    // in the block
  std::shared_ptr<mx::nn::Linear> replacement;
};
using Transform = std::function<std::shared_ptr<mx::nn::Linear>(mx::nn::Module&)>;

// The last numLayers blocks, and for each sub-module whose path is one of the keys and that
// the transform takes, its replacement (nothing is changed yet).
std::vector<Chosen> choose(LanguageModel& model, const LoRAConfiguration& c, const Transform& transform) {
  LoRAModel& lora = loraModelOf(model);
  std::vector<mx::nn::Module*> blocks = lora.loraLayers();
  // Negative counts become 0 before the cast, since a negative int would otherwise turn into a
  // huge size_t. With 10 blocks and numLayers 4, n is 4 and the first 6 blocks are erased; with
  // numLayers 20, all 10 stay.
  const std::size_t n = std::min<std::size_t>(blocks.size(), static_cast<std::size_t>(std::max(c.numLayers, 0)));
  blocks.erase(blocks.begin(), blocks.end() - static_cast<std::ptrdiff_t>(n));
  const std::vector<std::string> keys = c.loraParameters.keys ? *c.loraParameters.keys : lora.loraDefaultKeys();
  const std::unordered_set<std::string> wanted(keys.begin(), keys.end());
  std::unordered_map<const mx::nn::Module*, std::string> paths;
  // loraLayers() gives bare pointers, so a block's path within the model is looked up by address.
  // load needs it to build full parameter names.
  for (auto& [p, m] : model.namedModules()) paths.emplace(m, p);
  std::vector<Chosen> out;
  for (mx::nn::Module* block : blocks) {
    for (auto& [keyPath, sub] : block->namedModules()) {
      // Keys must equal the whole path inside the block: "q_proj" does not match
      // "self_attn.q_proj". The empty path is the block itself and is not replaceable from within.
      if (keyPath.empty() || !wanted.count(keyPath)) continue;
      // A null result means the transform does not handle this kind of module, so the module stays
      // as it is. Replacements are only collected here, which keeps the tree unchanged while it is
      // being walked.
      if (auto r = transform(*sub)) out.push_back({block, paths[block], keyPath, std::move(r)});
    }
  }
  return out;
}

void install(const std::vector<Chosen>& chosen) {
  for (const auto& c : chosen) c.block->updateModule(c.keyPath, c.replacement);
}

Transform adapterLayers(const LoRAConfiguration& c) {
  // Copied into locals because the lambda captures by value and may outlive the configuration
  // reference.
  const int rank = c.loraParameters.rank;
  const float scale = c.loraParameters.scale;
  const bool dora = c.fineTuneType == LoRAConfiguration::FineTuneType::dora;
  return [=](mx::nn::Module& m) -> std::shared_ptr<mx::nn::Linear> {
    auto* linear = dynamic_cast<mx::nn::Linear*>(&m);
    if (!linear) return nullptr;
    return dora ? DoRALinear::from(*linear, rank, scale) : LoRALinear::from(*linear, rank, scale);
  };
}

// Modules that are not adapter layers give null, so fusing or unloading skips a selected linear
// layer that carries no adapter.
Transform adapterForms(bool fused) {
  return [=](mx::nn::Module& m) -> std::shared_ptr<mx::nn::Linear> {
    auto* layer = dynamic_cast<LoRALayer*>(&m);
    if (!layer) return nullptr;
    return fused ? layer->fused() : layer->reverted();
  };
}

}  // namespace

std::filesystem::path adapterFile(const std::filesystem::path& directory, const std::string& name) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // The folder is resolved first, links included, so that the parent comparison below compares two
  // fully resolved paths. Without that, a folder reached through a link would never match.
  const fs::path root = fs::canonical(directory, ec);
  if (ec || !fs::is_directory(root)) {
    throw ModelAdapterError::invalidAdapter("'" + directory.string() + "' is not a folder.");
  }
  const fs::path file = fs::canonical(root / name, ec);
  if (ec) throw ModelAdapterError::invalidAdapter("the folder '" + directory.string() + "' holds no \"" + name + "\".");
  // The resolved file must lie directly in the folder. With root /m/a, the name "../b.json"
  // resolves to /m/b.json, whose parent is /m, so it is refused; a file in a subfolder or a link
  // leading elsewhere is refused the same way.
  if (file.parent_path() != root || !fs::is_regular_file(file)) {
    throw ModelAdapterError::invalidAdapter("\"" + name + "\" in '" + directory.string() +
                                            "' is not a regular file inside the folder.");
  }
  return file;
}

namespace {
std::string readSmallFile(const std::filesystem::path& file, std::uintmax_t limit) {
  std::error_code ec;
  // The size is checked before anything is read, so an oversized file is never pulled into memory.
  // A file of exactly limit bytes is accepted.
  auto size = std::filesystem::file_size(file, ec);
  if (ec || size > limit) {
    throw ModelAdapterError::invalidAdapter("'" + file.string() + "' is unreadable or larger than " +
                                            std::to_string(limit) + " bytes.");
  }
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  if (!in) throw ModelAdapterError::invalidAdapter("'" + file.string() + "' cannot be read.");
  return s.str();
}

// Each tensor must be an adapter array of the configured kind with the configured rank.
void checkTensors(const std::unordered_map<std::string, mx::Array>& arrays, const LoRAConfiguration& c) {
  const int rank = c.loraParameters.rank;
  const bool dora = c.fineTuneType == LoRAConfiguration::FineTuneType::dora;
  std::vector<std::string> names;
  for (auto& [name, a] : arrays) names.push_back(name);
  // The map has no fixed order; sorting makes the same tensor be reported first on every run.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    const mx::Array& a = arrays.at(name);
    auto dot = name.rfind('.');
    // The part after the last dot tells the array's role: "layers.0.q_proj.lora_a" gives "lora_a".
    std::string key = dot == std::string::npos ? name : name.substr(dot + 1);
    auto refuse = [&](const std::string& why) {
      throw ModelAdapterError::invalidAdapter("tensor \"" + name + "\" " + why);
    };
    if (key != "lora_a" && key != "lora_b" && !(dora && key == "m")) {
      refuse("is not an array of a \"" + toString(c.fineTuneType) + "\" adapter.");
    }
    if (!mx::isFloating(a.dtype())) refuse("is not of a floating type.");
    // The dimension count is tested first, so shape(1) is read only on a two-dimensional array.
    // With rank 8, lora_a must be (in,8) and lora_b (8,out); in and out depend on the model and
    // are compared in load.
    if (key == "lora_a" && (a.ndim() != 2 || a.shape(1) != rank)) {
      refuse("has shape " + shapeText(a.shape()) + ", not (in," + std::to_string(rank) + ").");
    }
    if (key == "lora_b" && (a.ndim() != 2 || a.shape(0) != rank)) {
      refuse("has shape " + shapeText(a.shape()) + ", not (" + std::to_string(rank) + ",out).");
    }
    if (key == "m" && a.ndim() != 1) refuse("has shape " + shapeText(a.shape()) + ", not (out).");
  }
}

}  // namespace

nlohmann::json readAdapterConfigurationDocument(const std::filesystem::path& directory) {
  // The limit is 1 << 20, or 1048576 bytes. The parsed document is returned undecoded, so fields
  // that LoRAConfiguration does not read are still there for the caller.
  return parseJson5(readSmallFile(adapterFile(directory, "adapter_config.json"), 1 << 20));
}

LoRAContainer::LoRAContainer(LoRAConfiguration configuration, std::unordered_map<std::string, mx::Array> parameters)
    : configuration_(std::move(configuration)), parameters_(std::move(parameters)) {
  std::vector<mx::Array> all;
  for (auto& [k, a] : parameters_) all.push_back(a);
  // MLX arrays are lazy; evaluating them here computes or reads their data once, at construction,
  // instead of at first use in a model.
  if (!all.empty()) mx::eval(all);
}

LoRAContainer LoRAContainer::fromDirectory(const std::filesystem::path& directory) {
  const nlohmann::json document = readAdapterConfigurationDocument(directory);
  // The weights file is located before the configuration is decoded, so a missing file is reported
  // ahead of a bad field. The configuration is range-checked before the weights are opened,
  // because checkTensors compares shapes with its rank.
  const auto weightsFile = adapterFile(directory, "adapters.safetensors");
  LoRAConfiguration configuration = JsonReader(document).decode<LoRAConfiguration>();
  checkAdapterConfiguration(configuration);
  auto loaded = mx::loadSafetensors(weightsFile);
  checkTensors(loaded.first, configuration);
  return LoRAContainer(std::move(configuration), std::move(loaded.first));
}

LoRAContainer LoRAContainer::fromModel(LanguageModel& model, const LoRAConfiguration& configuration) {
  // Called for its exception: an incompatible model is refused before freeze changes it.
  loraModelOf(model);
  // Freezing must come before the install. The existing parameters are then out of training, and
  // what trainableParameters returns below comes from the new adapter layers. The model keeps
  // those layers after this returns.
  model.freeze();
  install(choose(model, configuration, adapterLayers(configuration)));
  auto trainable = model.trainableParameters();
  return LoRAContainer(configuration, {trainable.begin(), trainable.end()});
}

void LoRAContainer::load(LanguageModel& into) const {
  // Nothing in the model changes until install below, so an adapter that does not fit is refused
  // with the model's layers still in place.
  std::vector<Chosen> chosen = choose(into, configuration_, adapterLayers(configuration_));
  // The parameters the model will have once the adapter layers are in.
  std::unordered_map<std::string, mx::Shape> shapes;
  for (auto& [path, a] : into.parameters()) shapes[path] = a.shape();
  for (const auto& c : chosen) {
    // Names are built as the adapted model will list them: block "model.layers.3", key path
    // "self_attn.q_proj" and parameter "lora_a" give "model.layers.3.self_attn.q_proj.lora_a".
    for (auto& [key, a] : c.replacement->parameters()) shapes[join(join(c.blockPath, c.keyPath), key)] = a.shape();
  }
  std::vector<std::string> names;
  for (auto& [name, a] : parameters_) names.push_back(name);
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    auto it = shapes.find(name);
    if (it == shapes.end()) {
      throw ModelAdapterError::invalidAdapter("\"" + name + "\" names no parameter of the adapted model.");
    }
    const mx::Shape& got = parameters_.at(name).shape();
    if (got != it->second) {
      throw ModelAdapterError::invalidAdapter("\"" + name + "\" has shape " + shapeText(got) +
                                              " where the adapted model has " + shapeText(it->second) + ".");
    }
  }
  install(chosen);
  // The update must follow the install, since the adapter parameters do not exist in the model
  // before it. An adapter parameter that the container holds no array for keeps the value its
  // layer was built with.
  into.update(parameters_, mx::nn::noUnusedKeys);
}

void LoRAContainer::fuse(LanguageModel& with) const {
  loraModelOf(with);
  load(with);
  // The selection is made anew because load has replaced the modules. Default keys still find
  // them, as each replacement is itself a Linear.
  install(choose(with, configuration_, adapterForms(true)));
}

void LoRAContainer::unload(LanguageModel& from) const {
  // A model without LoRA support is left alone here, whereas load and fuse throw for it.
  if (!dynamic_cast<LoRAModel*>(&from)) return;
  // Only layers this configuration selects are reverted: a container with numLayers 4 leaves
  // adapters in earlier blocks installed.
  install(choose(from, configuration_, adapterForms(false)));
}

void load(LanguageModel& model, const ModelAdapter& adapter) { adapter.load(model); }
void fuse(LanguageModel& model, const ModelAdapter& with) { with.fuse(model); }
void unload(LanguageModel& model, const ModelAdapter& adapter) { adapter.unload(model); }

}  // namespace lm
