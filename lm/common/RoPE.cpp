/*
 * Turns token positions into rotations of the features, with several layer classes that differ in
 * how they choose their frequencies. initializeRope picks a class from the type named in the
 * scaling settings; the table-based classes check their settings and work out a frequency table
 * once, in the constructor, and each call hands it to mx::fast::rope with the starting offset. The
 * plain and the dynamic layer pass a base instead, since rope takes one or the other. A table
 * entry divides the position, so a larger entry turns more slowly. applyRotaryPosition supplies
 * the offset from a cache.
 */
#include "lm/common/RoPE.h"

#include "lm/common/Attention.h"

#include <algorithm>
#include <cmath>

#include "platform/mlx/Fast.h"
#include "platform/mlx/Ops.h"
#include "platform/mlx/Replay.h"

namespace lm {

namespace {

// The largest single-precision value below pi, and twice that.
constexpr float kPi = 3.1415925f;
constexpr float kTwoPi = 2.0f * kPi;

// Missing settings, a missing key and a value that does not convert to a number all give the
// fallback, so a mistyped entry raises no error here.
float readFloat(const std::optional<RopeScalingConfig>& config, const std::string& key, float fallback) {
  if (!config) return fallback;
  auto it = config->find(key);
  if (it == config->end()) return fallback;
  return it->second.asFloat().value_or(fallback);
}

std::optional<std::int64_t> readInt(const std::optional<RopeScalingConfig>& config, const std::string& key) {
  if (!config) return std::nullopt;
  auto it = config->find(key);
  if (it == config->end()) return std::nullopt;
  return it->second.asInt();
}

std::optional<std::vector<float>> readFloats(const std::optional<RopeScalingConfig>& config, const std::string& key) {
  if (!config) return std::nullopt;
  auto it = config->find(key);
  if (it == config->end()) return std::nullopt;
  return it->second.asFloats();
}

// base^(2i / dims) for i < count, in float32.
std::vector<float> geometric(float base, int dims, int count) {
  std::vector<float> out(static_cast<std::size_t>(std::max(count, 0)));
  for (int i = 0; i < count; ++i) {
    // With base 10000 and dims 8 the entries are 1, 10, 100 and 1000.
    out[static_cast<std::size_t>(i)] = std::pow(base, static_cast<float>(2 * i) / static_cast<float>(dims));
  }
  return out;
}

mx::Array freqArray(const std::vector<float>& f) {
  return mx::Array(f.data(), f.size(), {static_cast<std::int32_t>(f.size())}, mx::float32);
}

// x with its first `dims` features of the last axis multiplied by `s` (a new array).
mx::Array scaleLeading(const mx::Array& x, int dims, float s) {
  const int d = x.shape(-1);
  if (dims >= d) return mx::multiply(x, s);
  auto parts = mx::split(x, mx::Shape{dims}, -1);
  return mx::concatenate({mx::multiply(parts[0], s), parts[1]}, -1);
}

}  // namespace

RopeConfigurationError RopeConfigurationError::unsupportedType(const std::string& type) {
  return RopeConfigurationError("Unsupported RoPE type: " + type);
}
RopeConfigurationError RopeConfigurationError::longropeRequires(const std::string& key) {
  return RopeConfigurationError("longrope requires " + key);
}
RopeConfigurationError RopeConfigurationError::llama3RequiresScalingConfig() {
  return RopeConfigurationError("Llama3RoPE requires scaling_config");
}
RopeConfigurationError RopeConfigurationError::oddDimensions(const std::string& layer, int dims) {
  return RopeConfigurationError(layer + " requires an even number of dimensions, got " + std::to_string(dims));
}
RopeConfigurationError RopeConfigurationError::mropeSection() {
  return RopeConfigurationError("mrope_section must hold three integers");
}
RopeConfigurationError RopeConfigurationError::longFactorSize(std::size_t got, int expected) {
  return RopeConfigurationError("long_factor must hold " + std::to_string(expected) + " values or one, got " +
                                std::to_string(got));
}

mx::Array RoPE::operator()(const mx::Array& x, int offset) const {
  return mx::fast::rope(x, dims, traditional, base, scale, offset);
}
mx::Array RoPE::operator()(const mx::Array& x, const mx::Array& offset) const {
  return mx::fast::rope(x, dims, traditional, base, scale, offset);
}

Llama3RoPE::Llama3RoPE(int dims, int maxPositionEmbeddings, bool traditional, float base,
                       const std::optional<RopeScalingConfig>& config)
    : dims(dims), maxPositionEmbeddings(maxPositionEmbeddings), traditional(traditional) {
  if (!config) throw RopeConfigurationError::llama3RequiresScalingConfig();
  const float factor = readFloat(config, "factor", 1.0f);
  const float lowFreqFactor = readFloat(config, "low_freq_factor", 1.0f);
  const float highFreqFactor = readFloat(config, "high_freq_factor", 4.0f);
  const float oldContext = readFloat(config, "original_max_position_embeddings", 8192.0f);
  // Wavelengths are counted in positions. With the defaults the two limits are 8192 and 2048: up
  // to 2048 an entry stays as it is, beyond 8192 it is multiplied by factor, and in between it is
  // blended.
  const float lowFreqWavelen = oldContext / lowFreqFactor;
  const float highFreqWavelen = oldContext / highFreqFactor;
  freqs = geometric(base, dims, dims / 2);
  for (auto& f : freqs) {
    const float wavelen = kTwoPi * f;
    float scaled = wavelen > lowFreqWavelen ? f * factor : f;
    if (highFreqWavelen < wavelen && wavelen < lowFreqWavelen) {
      // smooth runs from 0 at the long end to 1 at the short end. With factor 8 and the default
      // limits, a wavelength of 4096 gives (2 - 1) / 3 = 1/3, the divisor is (2/3) / 8 + 1/3 =
      // 0.417, and the entry grows 2.4 times, between the 1 and 8 of the two ends.
      const float smooth = (oldContext / wavelen - lowFreqFactor) / (highFreqFactor - lowFreqFactor);
      scaled = scaled / ((1.0f - smooth) / factor + smooth);
    }
    f = scaled;
  }
}

mx::Array Llama3RoPE::operator()(const mx::Array& x, int offset) const {
  return mx::fast::rope(x, dims, traditional, std::nullopt, 1.0f, offset, freqArray(freqs));
}
mx::Array Llama3RoPE::operator()(const mx::Array& x, const mx::Array& offset) const {
  return mx::fast::rope(x, dims, traditional, std::nullopt, 1.0f, offset, freqArray(freqs));
}

ProportionalRoPE::ProportionalRoPE(int dims, bool traditional, float base,
                                   const std::optional<RopeScalingConfig>& config)
    : dims(dims), traditional(traditional) {
  const float factor = readFloat(config, "factor", 1.0f);
  const float partial = readFloat(config, "partial_rotary_factor", 1.0f);
  // Worked out in double and bounded before the cast, as converting a value that does not fit into
  // int is undefined; the bound of 1e9 also leaves room for the doubling.
  const double half = static_cast<double>(partial) * dims * 0.5;
  if (!std::isfinite(half) || std::fabs(half) > 1e9) {
    throw RopeConfigurationError("partial_rotary_factor gives no finite rotated share");
  }
  // Cut to whole pairs: dims 10 with a share of 0.5 gives 2.5, so 2 pairs or 4 features.
  rotatedDims = 2 * static_cast<int>(std::trunc(half));
  if (rotatedDims > dims) throw RopeConfigurationError("partial_rotary_factor rotates more than dims features");
  // A share of zero or less leaves the table empty, and apply() then returns its input unchanged.
  if (rotatedDims > 0) {
    // The exponent divides by dims, not by rotatedDims, so the rotated pairs keep the frequencies
    // they would have if all of dims were rotated, apart from factor.
    freqs = geometric(base, dims, rotatedDims / 2);
    for (auto& f : freqs) f *= factor;
  }
}

// One body serves the integer and the array offset. The rotated features are the front parts of
// the two halves of dims: with dims 8 and rotatedDims 4 these are 0, 1 and 4, 5, which are joined,
// rotated as 4 features and put back in place, while 2, 3 and 6, 7 pass through.
template <class Offset>
mx::Array ProportionalRoPE::apply(const mx::Array& x, const Offset& offset) const {
  if (rotatedDims <= 0) return x;
  const int d = x.shape(-1);
  mx::Array head = x;
  std::optional<mx::Array> tail;
  if (dims < d) {
    auto parts = mx::split(x, mx::Shape{dims}, -1);
    head = parts[0];
    tail = parts[1];
  }
  auto halves = mx::split(head, mx::Shape{dims / 2}, -1);
  auto left = mx::split(halves[0], mx::Shape{rotatedDims / 2}, -1);
  auto right = mx::split(halves[1], mx::Shape{rotatedDims / 2}, -1);
  auto rotated = mx::fast::rope(mx::concatenate({left[0], right[0]}, -1), rotatedDims, traditional, std::nullopt,
                                1.0f, offset, freqArray(freqs));
  auto r = mx::split(rotated, mx::Shape{rotatedDims / 2}, -1);
  // This order restores the layout of the input: rotated front and untouched back of the first
  // half, then the same for the second. When all of dims is rotated, the untouched parts are
  // empty.
  std::vector<mx::Array> pieces{r[0], left[1], r[1], right[1]};
  if (tail) pieces.push_back(*tail);
  return mx::concatenate(pieces, -1);
}

mx::Array ProportionalRoPE::operator()(const mx::Array& x, int offset) const { return apply(x, offset); }
mx::Array ProportionalRoPE::operator()(const mx::Array& x, const mx::Array& offset) const { return apply(x, offset); }

YarnRoPE::YarnRoPE(int dimensions, bool traditional, int /*maxPositionEmbeddings*/, float base, float scalingFactor,
                   int originalMaxPositionEmbeddings, float betaFast, float betaSlow, float mscaleValue,
                   float mscaleAllDim)
    : dimensions(dimensions), traditional(traditional) {
  if (dimensions % 2 != 0) throw RopeConfigurationError::oddDimensions("YarnRoPE", dimensions);
  // Grows slowly with the scale: 32 with an m of 1 gives 0.1 * ln 32 + 1 = 1.35, while an m of 0
  // gives 1. The ratio of two such values is what the input is multiplied by before the rotation.
  auto getMscale = [&](float scale, float m) {
    return scale <= 1.0f ? 1.0f : 0.1f * m * std::log(scale) + 1.0f;
  };
  mscale = scalingFactor > 1.0f ? getMscale(scalingFactor, mscaleValue) / getMscale(scalingFactor, mscaleAllDim) : 1.0f;
  // Solves for the pair index whose wavelength fits beta times into the original context. With 64
  // dimensions, base 10000 and 4096 positions, beta 32 gives 10.5 and beta 1 gives 22.5.
  auto correction = [&](float beta) {
    return static_cast<float>(dimensions) *
           std::log(static_cast<float>(originalMaxPositionEmbeddings) / (beta * kTwoPi)) / (2.0f * std::log(base));
  };
  const float cFast = correction(betaFast);
  const float cSlow = correction(betaSlow);
  // A base of 1, whose logarithm is 0, is caught here; casting such a result to int would be
  // undefined.
  if (!std::isfinite(cFast) || !std::isfinite(cSlow)) {
    throw RopeConfigurationError("YarnRoPE settings give no finite correction range");
  }
  // Rounded outwards and kept within the dimensions: 10.5 and 22.5 become 10 and 23.
  const int low = std::max(static_cast<int>(std::floor(cFast)), 0);
  const int high = std::min(static_cast<int>(std::ceil(cSlow)), dimensions - 1);
  // Keeps the ramp from dividing by zero when both ends meet.
  const float highPrime = high == low ? static_cast<float>(high) + 0.001f : static_cast<float>(high);
  const int half = dimensions / 2;
  auto extra = geometric(base, dimensions, half);
  freqs.resize(static_cast<std::size_t>(half));
  for (int j = 0; j < half; ++j) {
    const float fe = extra[static_cast<std::size_t>(j)];
    const float fi = scalingFactor * fe;
    const float ramp =
        std::clamp((static_cast<float>(j) - static_cast<float>(low)) / (highPrime - static_cast<float>(low)), 0.0f,
                   1.0f);
    const float mask = 1.0f - ramp;
    // The blend is harmonic, because the reciprocals of the entries are what turns the features.
    // Up to low the mask is 1 and the result is fe; from high on it is 0 and the result is fi.
    // With a factor of 4, an fe of 10 and a mask of 0.5 it is 40 * 10 / (20 + 5) = 16.
    freqs[static_cast<std::size_t>(j)] = fi * fe / (fi * mask + fe * (1.0f - mask));
  }
}

mx::Array YarnRoPE::operator()(const mx::Array& x, int offset) const {
  auto input = mscale != 1.0f ? scaleLeading(x, dimensions, mscale) : x;
  return mx::fast::rope(input, dimensions, traditional, std::nullopt, 1.0f, offset, freqArray(freqs));
}
mx::Array YarnRoPE::operator()(const mx::Array& x, const mx::Array& offset) const {
  auto input = mscale != 1.0f ? scaleLeading(x, dimensions, mscale) : x;
  return mx::fast::rope(input, dimensions, traditional, std::nullopt, 1.0f, offset, freqArray(freqs));
}

SuScaledRoPE::SuScaledRoPE(int dimensions, float base, int maxPositionEmbeddings, int originalMaxPositionEmbeddings,
                           const std::vector<float>& /*shortFactor*/, const std::vector<float>& longFactor,
                           std::optional<float> /*shortMScale*/, std::optional<float> longMScale)
    : dimensions(dimensions), originalMaxPositionEmbeddings(originalMaxPositionEmbeddings) {
  if (dimensions % 2 != 0) throw RopeConfigurationError::oddDimensions("SuScaledRoPE", dimensions);
  const int half = dimensions / 2;
  // One factor per rotated pair, or a single one for every pair.
  const bool single = longFactor.size() == 1;
  if (!single && longFactor.size() != static_cast<std::size_t>(half)) {
    throw RopeConfigurationError::longFactorSize(longFactor.size(), half);
  }
  freqs = geometric(base, dimensions, half);
  for (int j = 0; j < half; ++j) freqs[static_cast<std::size_t>(j)] *= longFactor[single ? 0 : static_cast<std::size_t>(j)];
  if (longMScale) {
    scale = *longMScale;
  } else {
    // Without a given scale it follows from the ratio of the lengths: 131072 over 4096 is 32, and
    // sqrt(1 + ln 32 / ln 4096) = 1.19. A model no longer than the original gets 1.
    const float r = static_cast<float>(maxPositionEmbeddings) / static_cast<float>(originalMaxPositionEmbeddings);
    scale = r < 1.0f ? 1.0f
                     : std::sqrt(1.0f + std::log(r) / std::log(static_cast<float>(originalMaxPositionEmbeddings)));
  }
}

mx::Array SuScaledRoPE::operator()(const mx::Array& x, int offset) const {
  return mx::fast::rope(scaleLeading(x, dimensions, scale), dimensions, false, std::nullopt, 1.0f, offset,
                        freqArray(freqs));
}
mx::Array SuScaledRoPE::operator()(const mx::Array& x, const mx::Array& offset) const {
  return mx::fast::rope(scaleLeading(x, dimensions, scale), dimensions, false, std::nullopt, 1.0f, offset,
                        freqArray(freqs));
}

DynamicNTKScalingRoPE::DynamicNTKScalingRoPE(int dims, int maxPositionEmbeddings, bool traditional, float base,
                                             float scale)
    : dims(dims), maxPositionEmbeddings(maxPositionEmbeddings), traditional(traditional), base(base), scale(scale) {
  // The exponent in baseFor is dims / (dims - 2), which 2 dimensions would make infinite.
  if (dims <= 2) {
    throw RopeConfigurationError("DynamicNTKScalingRoPE requires more than 2 dimensions, got " + std::to_string(dims));
  }
  if (maxPositionEmbeddings < 1) {  // the base grows with the length over it
    throw RopeConfigurationError("DynamicNTKScalingRoPE requires max_position_embeddings of at least 1, got " +
                                 std::to_string(maxPositionEmbeddings));
  }
}

// n is the length reached once the tokens of the call are counted in. Growth is 1 at the limit, so
// the base does not jump there. With scale 1, 64 dimensions and 4096 positions over a limit of
// 2048, growth is 2 and the base is multiplied by 2^(64/62) = 2.05.
float DynamicNTKScalingRoPE::baseFor(std::int64_t n) const {
  if (n <= maxPositionEmbeddings) return base;
  const float d = static_cast<float>(dims);
  const float growth = scale * static_cast<float>(n) / static_cast<float>(maxPositionEmbeddings) - (scale - 1.0f);
  return base * std::pow(growth, d / (d - 2.0f));
}

mx::Array DynamicNTKScalingRoPE::operator()(const mx::Array& x, int offset) const {
  const std::int64_t n = static_cast<std::int64_t>(offset) + x.shape(-2);
  return mx::fast::rope(x, dims, traditional, baseFor(n), scale, offset);
}

// Unlike the other layers, this one has to read the offsets as a number, which forces their
// evaluation here. An empty offset array counts as 0, since there is no maximum to take.
mx::Array DynamicNTKScalingRoPE::operator()(const mx::Array& x, const mx::Array& offset) const {
  // The base follows the furthest sequence of the batch.
  const auto largest = offset.size() == 0 ? std::int64_t{0} : mx::max(mx::astype(offset, mx::int64)).item<std::int64_t>();
  return mx::fast::rope(x, dims, traditional, baseFor(largest + x.shape(-2)), scale, offset);
}

NegatedTableRoPE::NegatedTableRoPE(int dims, float theta) : dims(dims) {
  if (dims % 2 != 0) throw RopeConfigurationError::oddDimensions("NegatedTableRoPE", dims);
  const int half = dims / 2;
  const float step = static_cast<float>(std::log(static_cast<double>(theta)) / static_cast<double>(half));
  freqs.resize(static_cast<std::size_t>(half));
  // The minus sign turns the features the other way round. With theta 10000 and dims 4, step is ln
  // 100 and the entries are -1 and -100.
  for (int i = 0; i < half; ++i) freqs[static_cast<std::size_t>(i)] = -std::exp(static_cast<float>(i) * step);
}

mx::Array NegatedTableRoPE::operator()(const mx::Array& x, int offset) const {
  return mx::fast::rope(x, dims, false, std::nullopt, 1.0f, offset, freqArray(freqs));
}
mx::Array NegatedTableRoPE::operator()(const mx::Array& x, const mx::Array& offset) const {
  return mx::fast::rope(x, dims, false, std::nullopt, 1.0f, offset, freqArray(freqs));
}

// Casting a null cache gives null, so a call without a cache takes the lower path.
mx::Array applyRotaryPosition(const RopeLayer& rope, const mx::Array& x, const KVCache* cache) {
  if (const auto* positioned = dynamic_cast<const BatchPositionedKVCache*>(cache)) {
    mx::refuseReplay();
    return rope(x, positioned->batchOffsets());
  }
  // The offset as an array (the integer form makes the same one-element vector), read from the
  // cache again when the step is replayed.
  return rope(x, cacheOffsetArray(cache));
}

const std::vector<std::string>& yarnTypes() {
  static const std::vector<std::string> types = {"yarn", "deepseek_yarn", "telechat3-yarn"};
  return types;
}

std::shared_ptr<RopeLayer> initializeRope(int dims, float base, bool traditional,
                                          const std::optional<RopeScalingConfig>& scalingConfig,
                                          std::optional<int> maxPositionEmbeddings) {
  std::string ropeType = "default";
  if (scalingConfig && !scalingConfig->empty()) {
    auto typeIt = scalingConfig->find("type");
    // "type" wins when both names are present. A value that is not a string leaves the type at
    // default.
    if (typeIt == scalingConfig->end()) typeIt = scalingConfig->find("rope_type");
    if (typeIt != scalingConfig->end()) {
      if (const auto* s = typeIt->second.stringValue()) ropeType = *s;
    }
  }
  if (ropeType == "default") return std::make_shared<RoPE>(dims, traditional, base, 1.0f);
  // From here on the type came out of scalingConfig, so the settings are present and are used
  // without another test.
  if (ropeType == "linear") {
    const float factor = readFloat(scalingConfig, "factor", 1.0f);
    const bool hasFactor = scalingConfig->count("factor") && scalingConfig->at("factor").asFloat();
    // Positions are divided by the factor: 4 gives a scale of 0.25.
    return std::make_shared<RoPE>(dims, traditional, base, hasFactor ? 1.0f / factor : 1.0f);
  }
  if (ropeType == "proportional") return std::make_shared<ProportionalRoPE>(dims, traditional, base, scalingConfig);
  if (ropeType == "llama3") {
    return std::make_shared<Llama3RoPE>(dims, maxPositionEmbeddings.value_or(2048), traditional, base, scalingConfig);
  }
  const auto& yarn = yarnTypes();
  if (std::find(yarn.begin(), yarn.end(), ropeType) != yarn.end()) {
    const float factor = readFloat(scalingConfig, "factor", 32.0f);
    const auto original = readInt(scalingConfig, "original_max_position_embeddings").value_or(4096);
    return std::make_shared<YarnRoPE>(dims, traditional, maxPositionEmbeddings.value_or(2048), base, factor,
                                      static_cast<int>(original), readFloat(scalingConfig, "beta_fast", 32.0f),
                                      readFloat(scalingConfig, "beta_slow", 1.0f),
                                      readFloat(scalingConfig, "mscale", 1.0f),
                                      readFloat(scalingConfig, "mscale_all_dim", 0.0f));
  }
  if (ropeType == "longrope") {
    auto original = readInt(scalingConfig, "original_max_position_embeddings");
    if (!original) throw RopeConfigurationError::longropeRequires("original_max_position_embeddings");
    if (*original < 1) throw RopeConfigurationError("original_max_position_embeddings must be positive");
    auto shortFactor = readFloats(scalingConfig, "short_factor");
    if (!shortFactor) throw RopeConfigurationError::longropeRequires("short_factor");
    auto longFactor = readFloats(scalingConfig, "long_factor");
    if (!longFactor) throw RopeConfigurationError::longropeRequires("long_factor");
    return std::make_shared<SuScaledRoPE>(dims, base, maxPositionEmbeddings.value_or(131072),
                                          static_cast<int>(*original), *shortFactor, *longFactor);
  }
  if (ropeType == "mrope") {
    auto it = scalingConfig->find("mrope_section");
    if (it != scalingConfig->end()) {
      const auto& section = it->second;
      // The section is checked for form only: the layer built below does not use it, and a missing
      // one is accepted.
      if (section.kind() == StringOrNumber::Case::int_ ||
          (section.kind() == StringOrNumber::Case::ints && section.asInts()->size() != 3)) {
        throw RopeConfigurationError::mropeSection();
      }
    }
    return std::make_shared<RoPE>(dims, traditional, base, 1.0f);
  }
  throw RopeConfigurationError::unsupportedType(ropeType);
}

}  // namespace lm
