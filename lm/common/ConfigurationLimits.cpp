/*
 * Rejects a model configuration whose sizes are out of range before anything is built from it. The
 * first pass walks the whole JSON tree, recognizes sizes by their key names and checks each
 * against fixed bounds, then checks the largest matrix each object could describe. The second
 * pass, run only when a model directory is given, compares layer counts and vocab_size with what
 * the weight files hold. Both report a DecodingError carrying the path of the offending key, built
 * up as the recursion descends.
 */
#include "lm/common/ConfigurationLimits.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <exception>
#include <map>
#include <optional>
#include <vector>

#include "lm/common/JSONDecoder.h"
#include "lm/common/WeightLoading.h"
#include "platform/mlx/IO.h"

namespace lm {

namespace {

namespace fs = std::filesystem;
using namespace configuration_limits;

using Path = std::vector<std::string>;

// Only vocabulary and width matter after the bounds check, where checkObject multiplies them; the
// other kinds just go with their limits.
enum class SizeKind { vocabulary, layers, heads, width, positions, experts };

// Both limits are inclusive, and the noun completes the error message.
struct Bounds {
  SizeKind kind;
  std::int64_t least;
  std::int64_t most;
  const char* noun;
};

bool endsWith(const std::string& text, const char* suffix) {
  const std::string s(suffix);
  return text.size() >= s.size() && text.compare(text.size() - s.size(), s.size(), s) == 0;
}
bool has(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// What a key counts, by its name; none for a key that is no size.
std::optional<Bounds> boundsOf(const std::string& key) {
  std::string k = key;
  std::transform(k.begin(), k.end(), k.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The order of these tests decides keys that match several. "vocab_size" also ends in "_size",
  // so the vocabulary test must come before the width test to give it the right limit.
  if (has(k, "vocab")) return Bounds{SizeKind::vocabulary, 0, kMaxVocabulary, "tokens in a vocabulary"};
  if (endsWith(k, "layers") || k == "n_layer") return Bounds{SizeKind::layers, 0, kMaxLayers, "layers"};
  // Heads are the one kind with a least value of 1, so a count of zero is rejected.
  if (endsWith(k, "heads") || k == "n_head" || k == "n_head_kv")
    return Bounds{SizeKind::heads, 1, kMaxHeads, "attention heads"};
  if (endsWith(k, "_size") || endsWith(k, "_dim") || endsWith(k, "_dims") || endsWith(k, "_rank") || k == "dim" ||
      k == "d_model" || k == "n_embd")
    return Bounds{SizeKind::width, 0, kMaxWidth, "values in a width"};
  // Reached only by keys that are no width: "sliding_window" counts positions, but "window_size"
  // was already taken as a width.
  if (has(k, "position") || has(k, "window") || has(k, "context") || has(k, "seq_len") || k == "n_ctx")
    return Bounds{SizeKind::positions, 0, kMaxPositions, "positions"};
  if (has(k, "expert")) return Bounds{SizeKind::experts, 0, kMaxExperts, "experts"};
  return std::nullopt;
}

// A whole number as one; anything else (a fraction, a number beyond 64 bits) as the double.
std::string shown(double value) {
  // Below 9.0e15 a double holds whole numbers exactly and the cast cannot overflow. 4096.0 is
  // shown as "4096", 0.5 as "0.5" and 1e20 as "1e+20".
  if (std::abs(value) < 9.0e15 && value == std::trunc(value)) return std::to_string(static_cast<std::int64_t>(value));
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

// The numbers under one key (the value, or the numbers of its list), each within bounds;
// returns the largest.
std::optional<double> checkNumbers(const nlohmann::json& value, const Bounds& bounds, const Path& path) {
  std::optional<double> largest;
  auto one = [&](const nlohmann::json& number, const Path& at) {
    // Null, strings and nested values under a size key are passed over here, not rejected.
    if (!number.is_number()) return;
    const double v = number.get<double>();
    if (v < static_cast<double>(bounds.least) || v > static_cast<double>(bounds.most)) {
      throw DecodingError::dataCorrupted(at, shown(v) + " is outside " + std::to_string(bounds.least) + " to " +
                                                 std::to_string(bounds.most) + " " + bounds.noun);
    }
    largest = std::max(largest.value_or(v), v);
  };
  // Each element is checked under its own index: for [128, 256] a failure of the second is
  // reported at "1", and the result is 256.
  if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i) {
      Path at = path;
      at.push_back(std::to_string(i));
      one(value[i], at);
    }
  } else {
    one(value, path);
  }
  return largest;
}

// Declared ahead because checkValue and checkObject call each other.
void checkObject(const nlohmann::json& object, const Path& path);

// Plain values need no check here, since a number is judged by its key and only checkObject sees
// keys.
void checkValue(const nlohmann::json& value, const Path& path) {
  if (value.is_object()) {
    checkObject(value, path);
  } else if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i) {
      Path at = path;
      at.push_back(std::to_string(i));
      checkValue(value[i], at);
    }
  }
}

// Widths are gathered per object, so those of a nested object are never multiplied with those of
// its parent.
void checkObject(const nlohmann::json& object, const Path& path) {
  // The widths of this object, the vocabulary as one: the two largest make the largest matrix.
  std::optional<double> vocabulary;
  std::vector<std::pair<double, std::string>> widths;
  for (auto it = object.begin(); it != object.end(); ++it) {
    Path at = path;
    at.push_back(it.key());
    if (auto bounds = boundsOf(it.key())) {
      if (auto largest = checkNumbers(it.value(), *bounds, at)) {
        if (bounds->kind == SizeKind::vocabulary) {
          // Several vocabulary keys in one object count once, with the largest value, so two
          // vocabularies are never multiplied together.
          vocabulary = std::max(vocabulary.value_or(*largest), *largest);
        } else if (bounds->kind == SizeKind::width) {
          widths.emplace_back(*largest, it.key());
        }
      }
    }
    // Runs for size keys too, as their value may itself be an object or a list of objects.
    checkValue(it.value(), at);
  }
  // The empty name marks the vocabulary for the error path below.
  if (vocabulary) widths.emplace_back(*vocabulary, std::string());
  if (widths.size() < 2) return;
  std::sort(widths.begin(), widths.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  // No width is negative, so no other pair can exceed the product of the two largest. A vocabulary
  // of 32000 and a width of 4096 make 131072000 values.
  if (widths[0].first * widths[1].first > static_cast<double>(kMaxMatrixElements)) {
    // Named by the width (not the vocabulary) that takes the product over.
    Path at = path;
    at.push_back(widths[0].second.empty() ? widths[1].second : widths[0].second);
    throw DecodingError::dataCorrupted(at, shown(widths[0].first) + " x " + shown(widths[1].first) +
                                               " values is more than a matrix may hold");
  }
}

// Narrower than boundsOf: a key such as "num_decoder_layers" is held to the fixed limit but not
// compared with the weights.
bool isLayerCount(const std::string& key) {
  return key == "num_hidden_layers" || key == "num_layers" || key == "n_layer" || key == "n_layers";
}

// What the weights of a folder list: the layers their names number and the rows of the
// largest embedding (0 when none is found). None when the files cannot be listed or read.
struct WeightSizes {
  // Zero means no numbered layer was found, and checkAgainstWeights then skips the comparison.
  std::int64_t layers = 0;
  std::int64_t embeddingRows = 0;
};

std::optional<WeightSizes> weightSizes(const fs::path& modelDirectory) {
  WeightSizes sizes;
  try {
    for (const auto& file : weightFiles(modelDirectory)) {
      const auto tensors = mx::loadSafetensors(file).first;
      for (const auto& [name, array] : tensors) {
        std::vector<std::string> parts;
        // Splits the name at its dots, keeping empty parts, so "a..b" gives "a", "" and "b".
        for (std::size_t start = 0;;) {
          const auto dot = name.find('.', start);
          parts.push_back(name.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
          if (dot == std::string::npos) break;
          start = dot + 1;
        }
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
          const auto& p = parts[i];
          const auto& n = parts[i + 1];
          // The empty test is needed because all_of accepts an empty string, on which stoll would
          // throw. Nine digits at most keep the number well within range.
          if ((p == "layers" || p == "layer" || p == "h" || p == "blocks" || p == "block") && !n.empty() &&
              n.size() <= 9 && std::all_of(n.begin(), n.end(), [](unsigned char c) { return std::isdigit(c); })) {
            // Layers are numbered from zero, so "model.layers.31.mlp.weight" stands for 32 layers.
            sizes.layers = std::max<std::int64_t>(sizes.layers, std::stoll(n) + 1);
          }
        }
        if (parts.size() >= 2 && parts.back() == "weight" && array.ndim() == 2) {
          const auto& owner = parts[parts.size() - 2];
          // Position and patch embeddings are left out because their rows do not count tokens.
          const bool embedding = (has(owner, "embed") && !has(owner, "position") && !has(owner, "patch")) || owner == "wte";
          if (embedding) sizes.embeddingRows = std::max<std::int64_t>(sizes.embeddingRows, array.shape(0));
        }
      }
    }
  } catch (const std::exception&) {
    // Unreadable weights skip the comparison instead of failing the configuration here.
    return std::nullopt;
  }
  return sizes;
}

// Only numbers above what the weights hold are rejected. Objects at every depth are compared with
// the same totals, taken over all the weight files.
void checkAgainstWeights(const nlohmann::json& value, const WeightSizes& weights, const Path& path) {
  if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i) {
      Path at = path;
      at.push_back(std::to_string(i));
      checkAgainstWeights(value[i], weights, at);
    }
    return;
  }
  if (!value.is_object()) return;
  for (auto it = value.begin(); it != value.end(); ++it) {
    Path at = path;
    at.push_back(it.key());
    const nlohmann::json& v = it.value();
    if (v.is_number()) {
      const double n = v.get<double>();
      // With 32 layers in the weights, a count of 40 throws while 32 or 24 passes.
      if (isLayerCount(it.key()) && weights.layers > 0 && n > static_cast<double>(weights.layers)) {
        throw DecodingError::dataCorrupted(at, shown(n) + " layers, but the weights hold " +
                                                   std::to_string(weights.layers));
      }
      // An embedding may have more rows than the vocabulary: 32064 rows accept a vocab_size of
      // 32000.
      if (it.key() == "vocab_size" && weights.embeddingRows > 0 && n > static_cast<double>(weights.embeddingRows)) {
        throw DecodingError::dataCorrupted(at, shown(n) + " tokens, but the embedding holds " +
                                                   std::to_string(weights.embeddingRows) + " rows");
      }
    }
    checkAgainstWeights(v, weights, at);
  }
}

}  // namespace

void checkConfigurationSizes(const nlohmann::json& configuration) { checkValue(configuration, {}); }

void checkConfigurationSizes(const std::string& configurationBytes, const fs::path& modelDirectory) {
  nlohmann::json configuration;
  try {
    configuration = parseJson5(configurationBytes);
  } catch (const DecodingError&) {
    return;  // the decoder reports malformed text
  }
  // The fixed bounds come first, so an oversized configuration is refused before any weight file
  // is opened.
  checkConfigurationSizes(configuration);
  if (auto weights = weightSizes(modelDirectory)) checkAgainstWeights(configuration, *weights, {});
}

}  // namespace lm
