/*
 * Reads and writes the shared configuration keys, including a quantization block that mixes global
 * settings with per-layer entries in one JSON object. Decoding splits that block into a default
 * and a map of layer options, which quantizationFor later consults; encoding merges them back into
 * the flat form.
 */
#include "lm/common/BaseConfiguration.h"

#include <array>

namespace lm {

std::optional<QuantizationMode> parseQuantizationMode(const std::string& text) {
  if (text == "affine") return QuantizationMode::affine;
  if (text == "mxfp4") return QuantizationMode::mxfp4;
  if (text == "mxfp8") return QuantizationMode::mxfp8;
  if (text == "nvfp4") return QuantizationMode::nvfp4;
  return std::nullopt;
}

namespace {

// Unlike parseQuantizationMode, an unknown name is an error here, reported with the JSON path
// where it was found.
QuantizationMode decodeMode(const JsonReader& reader) {
  auto text = reader.asString();
  auto mode = parseQuantizationMode(text);
  if (!mode) {
    throw DecodingError::dataCorrupted(
        reader.codingPath(), "Cannot initialize QuantizationMode from invalid String value " + text);
  }
  return *mode;
}

}  // namespace

BaseConfiguration::Quantization BaseConfiguration::Quantization::decode(const JsonReader& reader) {
  Quantization q;
  q.groupSize = reader.require<std::int64_t>("group_size");
  q.bits = reader.require<std::int64_t>("bits");
  // A null mode counts as absent, so storedMode stays empty and mode() falls back to affine.
  if (reader.contains("mode") && !reader["mode"].isNull()) q.storedMode = decodeMode(reader["mode"]);
  return q;
}

nlohmann::json BaseConfiguration::Quantization::encode() const {
  nlohmann::json out = nlohmann::json::object();
  out["group_size"] = groupSize;
  out["bits"] = bits;
  // Writes the stored mode rather than mode(), so settings read without a mode are written without
  // one.
  if (storedMode) out["mode"] = mx::toString(*storedMode);
  return out;
}

std::optional<BaseConfiguration::Quantization>
BaseConfiguration::PerLayerQuantization::quantizationFor(const std::string& layer) const {
  auto it = perLayerQuantization.find(layer);
  // An entry wins even when it means skip: its empty settings are returned and the default is not
  // consulted. Callers therefore get none both for a skipped layer and for a missing default.
  if (it != perLayerQuantization.end()) return it->second.settings;
  return quantization;
}

BaseConfiguration::QuantizationContainer BaseConfiguration::QuantizationContainer::decode(
    const JsonReader& reader) {
  // These keys describe the block itself. Any key not listed here is taken as a layer path, so a
  // new global key must be added or it would be decoded as a layer entry.
  static const std::array<const char*, 6> reserved = {"group_size", "bits", "mode",
                                                      "quant_method", "linear_class",
                                                      "quantization_mode"};
  QuantizationContainer container;
  // The same object is decoded as the global settings first, so group_size and bits are required
  // even when every layer has its own entry.
  container.quantization = reader.decode<Quantization>();
  container.perLayerQuantization.quantization = container.quantization;
  for (const auto& key : reader.keys()) {
    bool isReserved = false;
    for (const char* r : reserved) isReserved = isReserved || key == r;
    if (isReserved) continue;
    auto entry = reader[key];
    if (entry.value().is_boolean()) {
      // false skips the layer; true means "as the global settings", the same as no entry.
      if (!entry.asBool()) container.perLayerQuantization.perLayerQuantization[key] = QuantizationOption::skip();
      continue;
    }
    // An entry stands alone: it needs its own group_size and bits, and a missing mode is not
    // inherited from the global settings.
    container.perLayerQuantization.perLayerQuantization[key] =
        QuantizationOption::quantize(entry.decode<Quantization>());
  }
  return container;
}

nlohmann::json BaseConfiguration::QuantizationContainer::encode() const {
  nlohmann::json out = quantization.encode();
  for (const auto& [key, option] : perLayerQuantization.perLayerQuantization) {
    // Skip is written as false, which decode turns back into skip. Entries that were true left no
    // trace in the map and are not written, nor are reserved keys other than the size, bits and
    // mode.
    out[key] = option.isSkip() ? nlohmann::json(false) : option.settings->encode();
  }
  return out;
}

std::optional<BaseConfiguration::Quantization> BaseConfiguration::quantization() const {
  if (!quantizationContainer) return std::nullopt;
  return quantizationContainer->quantization;
}

std::optional<BaseConfiguration::PerLayerQuantization> BaseConfiguration::perLayerQuantization() const {
  if (!quantizationContainer) return std::nullopt;
  return quantizationContainer->perLayerQuantization;
}

BaseConfiguration BaseConfiguration::decode(const JsonReader& reader) {
  // Only the model type is mandatory; a file without a quantization block leaves the container
  // empty, and both accessors above then return none.
  BaseConfiguration config;
  config.modelType = reader.require<std::string>("model_type");
  config.quantizationContainer = reader.optional<QuantizationContainer>("quantization");
  config.eosTokenIds = reader.optional<IntOrIntArray>("eos_token_id");
  return config;
}

nlohmann::json BaseConfiguration::encode() const {
  nlohmann::json out = nlohmann::json::object();
  out["model_type"] = modelType;
  if (quantizationContainer) out["quantization"] = quantizationContainer->encode();
  if (eosTokenIds) out["eos_token_id"] = eosTokenIds->encode();
  return out;
}

}  // namespace lm
