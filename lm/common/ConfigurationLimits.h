#pragma once
// The sizes a model folder's "config.json" implies, checked before any layer or buffer is
// built from it: a configuration is outside input, and a count a million times too large
// would otherwise build a million layers.
//
//   checkConfigurationSizes(configBytes, folder);   // throws DecodingError at the key
//
// The check goes by key names, at every depth (a "text_config" or "vision_config" too), so a
// family added later is covered without a list of its own:
//   vocabulary   a key naming "vocab"                               0 .. 4194304
//   layers       ending in "layers", or "n_layer"                   0 .. 1024
//   heads        ending in "heads", or "n_head", "n_head_kv"        1 .. 1024
//   widths       ending in "_size", "_dim", "_dims", "_rank", or
//                "dim", "d_model", "n_embd"                         0 .. 262144
//   positions    naming "position", "window", "context", "seq_len",
//                or "n_ctx"                                         0 .. 16777216
//   experts      naming "expert"                                    0 .. 4096
// A number of a list under such a key is held to the same bounds. Within one object, the
// two largest widths (the vocabulary counted as one) must not multiply to more than 2^34
// elements, the largest matrix any family builds from them. Then, against the tensors the
// folder's weights list (read from the file headers only): a layer count ("num_hidden_layers",
// "num_layers", "n_layer", "n_layers") may not exceed the layers the tensor names number
// ("...layers.<i>...", "h.<i>", "blocks.<i>"), and "vocab_size" may not exceed the rows of
// the largest embedding tensor. A folder whose weights cannot be listed is left to the weight
// loader, which reports that itself.
//
// The error is DecodingError::dataCorrupted at the key's coding path ("text_config.vocab_size",
// a list element by its index), which the model factory reports as
// "Failed to parse config.json for model '<name>': Invalid data at '<key>'".

#include <cstdint>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace lm {

namespace configuration_limits {
inline constexpr std::int64_t kMaxVocabulary = std::int64_t{1} << 22;
inline constexpr std::int64_t kMaxLayers = 1024;
inline constexpr std::int64_t kMaxHeads = 1024;
inline constexpr std::int64_t kMaxWidth = std::int64_t{1} << 18;
inline constexpr std::int64_t kMaxPositions = std::int64_t{1} << 24;
inline constexpr std::int64_t kMaxExperts = 4096;
inline constexpr std::int64_t kMaxMatrixElements = std::int64_t{1} << 34;
}  // namespace configuration_limits

// The caps alone, on a parsed configuration.
void checkConfigurationSizes(const nlohmann::json& configuration);
// The caps, then the configuration against the weights of `modelDirectory`. Malformed text
// is left to the decoder (nothing is thrown for it here).
void checkConfigurationSizes(const std::string& configurationBytes, const std::filesystem::path& modelDirectory);

}  // namespace lm
