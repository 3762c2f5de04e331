#pragma once
// The keys of "config.json" that every architecture shares and that are read before the
// architecture is known: "model_type", the "quantization" block and "eos_token_id".
//
//   auto base = JSONDecoder::json5().decode<BaseConfiguration>(bytes);
//   auto perLayer = base.perLayerQuantization();   // handed to weight loading
//   if (auto q = perLayer ? perLayer->quantization("lm_head") : std::nullopt) { ... }
//
// Plain values: safe to copy and share between threads.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <variant>

#include <nlohmann/json.hpp>

#include "lm/common/JSONDecoder.h"
#include "lm/common/LenientValues.h"
#include "platform/mlx/Quantized.h"

namespace lm {

// How weights are quantized (the array library's modes); written in files as "affine",
// "mxfp4", "mxfp8" or "nvfp4" (mx::toString gives the name).
using QuantizationMode = mx::QuantizationMode;

// The mode a file names; none for any other text.
std::optional<QuantizationMode> parseQuantizationMode(const std::string& text);

struct BaseConfiguration {
  struct Quantization {
    std::int64_t groupSize = 0;  // "group_size": weights along a row sharing one scale
    std::int64_t bits = 0;       // "bits"
    std::optional<QuantizationMode> storedMode;  // "mode" as read; none when absent or null

    Quantization() = default;
    Quantization(std::int64_t groupSize, std::int64_t bits) : groupSize(groupSize), bits(bits) {}
    Quantization(std::int64_t groupSize, std::int64_t bits, std::optional<QuantizationMode> mode)
        : groupSize(groupSize), bits(bits), storedMode(mode) {}

    // The stored mode, or affine.
    QuantizationMode mode() const { return storedMode.value_or(QuantizationMode::affine); }
    std::tuple<std::int64_t, std::int64_t, QuantizationMode> asTuple() const {
      return {groupSize, bits, mode()};
    }

    static Quantization decode(const JsonReader& reader);
    nlohmann::json encode() const;
    bool operator==(const Quantization&) const = default;
  };

  // Either quantize a layer with these settings, or skip it.
  struct QuantizationOption {
    std::optional<Quantization> settings;  // none means skip
    static QuantizationOption quantize(Quantization q) { return {q}; }
    static QuantizationOption skip() { return {}; }
    bool isSkip() const { return !settings.has_value(); }
    bool operator==(const QuantizationOption&) const = default;
  };

  struct PerLayerQuantization {
    std::optional<Quantization> quantization;  // default for layers without an entry
    // Layer key path (for example "lm_head" or "model.embed_tokens") to its own option.
    std::map<std::string, QuantizationOption> perLayerQuantization;

    // The entry's settings (none for skip), or the default when the path has no entry.
    std::optional<Quantization> quantizationFor(const std::string& layer) const;
  };

  struct QuantizationContainer {
    Quantization quantization;
    PerLayerQuantization perLayerQuantization;

    static QuantizationContainer decode(const JsonReader& reader);
    nlohmann::json encode() const;
  };

  std::string modelType;                                       // "model_type", required
  std::optional<QuantizationContainer> quantizationContainer;  // "quantization"
  std::optional<IntOrIntArray> eosTokenIds;                    // "eos_token_id"

  std::optional<Quantization> quantization() const;
  std::optional<PerLayerQuantization> perLayerQuantization() const;

  static BaseConfiguration decode(const JsonReader& reader);
  nlohmann::json encode() const;
};

}  // namespace lm
