/*
 * Holds the data side of the diarizer: a row-major float matrix, JSON progress records, the
 * model's metadata and the lookup of its files. Metadata flows from load() through decode() to
 * validate(), so what these two return has passed the checks. Optional fields stay unset, and the
 * resolved methods supply a default or derive the value from other fields when asked. The
 * descriptor only names paths, after making sure that the required files exist.
 */
#include "speech/diarization-streaming/LSEENDTypes.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <type_traits>

#include "speech/infrastructure/AppLogger.h"
#include "speech/infrastructure/MLModelConfigurationUtils.h"
#include "speech/infrastructure/SystemInfo.h"

namespace kelmora {

namespace fs = std::filesystem;

// --- Matrix ---

LSEENDMatrix::LSEENDMatrix(std::int64_t r, std::int64_t c, std::vector<float> v) : rows(r), columns(c), values(std::move(v)) {
  // v has already been moved into values, so the checks read the member. Negative sizes are
  // refused first because two of them would multiply to a positive count.
  if (r < 0 || c < 0) throw LSEENDError::invalidMatrixShape("Negative dimensions are not supported.");
  if (std::int64_t(values.size()) != r * c)
    throw LSEENDError::invalidMatrixShape("Expected " + std::to_string(r * c) + " values, received " +
                                          std::to_string(values.size()) + ".");
}

// A zero dimension is kept in the shape while the value list stays empty.
LSEENDMatrix LSEENDMatrix::zeros(std::int64_t r, std::int64_t c) {
  return LSEENDMatrix(Unchecked{}, r, c, r * c > 0 ? std::vector<float>(std::size_t(r * c), 0.0f) : std::vector<float>{});
}

LSEENDMatrix LSEENDMatrix::empty(std::int64_t c) { return LSEENDMatrix(Unchecked{}, 0, c, {}); }

// n is clamped to 0 and the column count. For a 2 x 3 matrix {1, 2, 3, 4, 5, 6} and n = 2 the
// result is {1, 2, 4, 5}; n = 9 gives a plain copy.
LSEENDMatrix LSEENDMatrix::prefixingColumns(std::int64_t n) const {
  const std::int64_t k = std::min(std::max<std::int64_t>(n, 0), columns);
  if (k == columns) return *this;
  if (rows < 1) return LSEENDMatrix(Unchecked{}, 0, k, {});
  std::vector<float> v;
  v.reserve(std::size_t(rows * k));
  for (std::int64_t r = 0; r < rows; ++r) v.insert(v.end(), values.begin() + r * columns, values.begin() + r * columns + k);
  return LSEENDMatrix(Unchecked{}, rows, k, std::move(v));
}

std::vector<std::vector<float>> LSEENDMatrix::rowMajorRows() const {
  std::vector<std::vector<float>> out;
  if (rows <= 0 || columns <= 0) return out;
  for (std::int64_t r = 0; r < rows; ++r) out.emplace_back(values.begin() + r * columns, values.begin() + (r + 1) * columns);
  return out;
}

// An empty side yields the other one unchanged, which lets callers start from empty(c) and
// accumulate. Otherwise both sides must have the same number of columns, as the result takes that
// of this matrix.
LSEENDMatrix LSEENDMatrix::appendingRows(const LSEENDMatrix& other) const {
  if (other.isEmpty()) return *this;
  if (isEmpty()) return other;
  std::vector<float> v = values;
  v.insert(v.end(), other.values.begin(), other.values.end());
  return LSEENDMatrix(Unchecked{}, rows + other.rows, columns, std::move(v));
}

// Dropping more rows than there are leaves 0 rows but keeps the column count; zero or a negative n
// returns a copy.
LSEENDMatrix LSEENDMatrix::droppingFirstRows(std::int64_t n) const {
  const std::int64_t k = std::min(n, rows);
  if (k <= 0) return *this;
  return LSEENDMatrix(Unchecked{}, rows - k, columns, std::vector<float>(values.begin() + k * columns, values.end()));
}

// The range is half open and clamped to the matrix. With 5 rows, slicing from -2 to 3 returns rows
// 0, 1 and 2, while a reversed range returns no rows and keeps the columns.
LSEENDMatrix LSEENDMatrix::slicingRows(std::int64_t start, std::int64_t end) const {
  const std::int64_t lower = std::max<std::int64_t>(0, std::min(start, rows)), upper = std::min(end, rows);
  if (lower >= upper) return LSEENDMatrix(Unchecked{}, 0, columns, {});
  return LSEENDMatrix(Unchecked{}, upper - lower, columns,
                      std::vector<float>(values.begin() + lower * columns, values.begin() + upper * columns));
}

LSEENDMatrix LSEENDMatrix::applyingSigmoid() const {
  LSEENDMatrix out = *this;
  // Finite logits cannot produce NaN: for -100 the exponential overflows to infinity and the
  // result is 0, while a logit of 0 gives 0.5.
  for (float& x : out.values) x = 1.0f / (1.0f + std::exp(-x));
  return out;
}

// --- Progress records ---

std::string LSEENDStreamingProgress::toJSON() const {
  // ordered_json writes the keys in the order they are inserted, so the text has a fixed layout.
  nlohmann::ordered_json j;
  j["chunkIndex"] = chunkIndex;
  j["bufferSeconds"] = bufferSeconds;
  j["numFramesEmitted"] = numFramesEmitted;
  j["totalFramesEmitted"] = totalFramesEmitted;
  j["flush"] = flush;
  return j.dump();
}

// Each key is required: at() throws for a missing one. Additional keys are ignored.
LSEENDStreamingProgress LSEENDStreamingProgress::fromJSON(const std::string& text) {
  const auto j = nlohmann::json::parse(text);
  LSEENDStreamingProgress p;
  p.chunkIndex = j.at("chunkIndex").get<std::int64_t>();
  p.bufferSeconds = j.at("bufferSeconds").get<double>();
  p.numFramesEmitted = j.at("numFramesEmitted").get<std::int64_t>();
  p.totalFramesEmitted = j.at("totalFramesEmitted").get<std::int64_t>();
  p.flush = j.at("flush").get<bool>();
  return p;
}

// --- Metadata ---

namespace {

// A whole number of the file: a fraction or a number beyond 64 bits is refused here, since
// converting it to an integer would be undefined.
std::int64_t wholeNumber(const nlohmann::json& v, const std::string& key) {
  // is_number_integer is also true for unsigned values, hence the second test: 9223372036854775808
  // parses as unsigned and would not fit. A number written as 8000.0 is a float to the parser and
  // is refused too.
  if (!v.is_number_integer() || (v.is_number_unsigned() && v.get<std::uint64_t>() > std::uint64_t(INT64_MAX)))
    throw LSEENDError::invalidMetadata(key + " must be a whole number");
  return v.get<std::int64_t>();
}

// A missing key and an explicit null both mean not given, and the resolved methods then take over.
// A present value of the wrong type throws.
template <class T>
std::optional<T> optionalKey(const nlohmann::json& j, const char* key) {
  if (!j.contains(key) || j.at(key).is_null()) return std::nullopt;
  if constexpr (std::is_same_v<T, std::int64_t>) return wholeNumber(j.at(key), key);
  else return j.at(key).get<T>();
}

// An empty array passes here and is refused later by validate().
std::vector<std::int64_t> shapeKey(const nlohmann::json& shapes, const char* key) {
  const auto& shape = shapes.at(key);
  if (!shape.is_array()) throw LSEENDError::invalidMetadata(std::string(key) + " must be an array");
  std::vector<std::int64_t> out;
  for (const auto& d : shape) out.push_back(wholeNumber(d, key));
  return out;
}

}  // namespace

LSEENDModelMetadata LSEENDModelMetadata::decode(const std::string& text) {
  const auto j = nlohmann::json::parse(text);
  LSEENDModelMetadata m;
  auto integer = [&](const char* key) { return wholeNumber(j.at(key), key); };
  m.inputDim = integer("input_dim");
  m.fullOutputDim = integer("full_output_dim");
  m.realOutputDim = integer("real_output_dim");
  m.encoderLayers = integer("encoder_layers");
  m.decoderLayers = integer("decoder_layers");
  m.encoderDim = integer("encoder_dim");
  m.numHeads = integer("num_heads");
  m.keyDim = integer("key_dim");
  m.headDim = integer("head_dim");
  m.encoderConvCacheLen = integer("encoder_conv_cache_len");
  m.topBufferLen = integer("top_buffer_len");
  m.convDelay = integer("conv_delay");
  m.maxNspks = integer("max_nspks");
  m.frameHz = j.at("frame_hz").get<double>();
  m.targetSampleRate = integer("target_sample_rate");
  m.computePrecision = optionalKey<std::string>(j, "compute_precision");
  const auto& shapes = j.at("state_shapes");
  // The initialiser goes by position, so the shapes must follow the order in which the struct
  // declares them.
  m.stateShapes = {shapeKey(shapes, "enc_ret_kv"), shapeKey(shapes, "enc_ret_scale"), shapeKey(shapes, "enc_conv_cache"),
                   shapeKey(shapes, "dec_ret_kv"), shapeKey(shapes, "dec_ret_scale"), shapeKey(shapes, "top_buffer")};
  m.sampleRate = optionalKey<std::int64_t>(j, "sample_rate");
  m.winLength = optionalKey<std::int64_t>(j, "win_length");
  m.hopLength = optionalKey<std::int64_t>(j, "hop_length");
  m.nFFT = optionalKey<std::int64_t>(j, "n_fft");
  m.nMels = optionalKey<std::int64_t>(j, "n_mels");
  m.contextRecp = optionalKey<std::int64_t>(j, "context_recp");
  m.subsampling = optionalKey<std::int64_t>(j, "subsampling");
  m.featType = optionalKey<std::string>(j, "feat_type");
  // Runs last because its checks compare fields with one another, including derived ones.
  m.validate();
  return m;
}

LSEENDModelMetadata LSEENDModelMetadata::load(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw LSEENDError::invalidPath("Cannot read metadata file " + file.string());
  // One byte more than the limit is requested, which tells a file of exactly 1048576 bytes,
  // accepted, from a longer one without reading the rest.
  constexpr std::streamsize cap = 1 << 20;
  std::string text(std::size_t(cap) + 1, '\0');
  in.read(text.data(), cap + 1);
  if (in.gcount() > cap) throw LSEENDError::invalidMetadata("metadata file larger than 1 MiB");
  text.resize(std::size_t(in.gcount()));
  return decode(text);
}

// bad() throws, so each check may rely on those before it. Sizes are bounded before they are
// multiplied or used to derive others.
void LSEENDModelMetadata::validate() const {
  auto bad = [](const std::string& why) { throw LSEENDError::invalidMetadata(why); };
  auto inRange = [](std::int64_t v) { return v >= 1 && v <= maxDimension; };
  if (fullOutputDim != maxNspks) bad("full_output_dim must equal max_nspks");
  // At least one real track means max_nspks is 3 or more, so cropping the two outer columns always
  // leaves something.
  if (realOutputDim != maxNspks - 2 || realOutputDim < 1) bad("real_output_dim must be max_nspks - 2 and at least 1");
  if (!inRange(maxNspks) || !inRange(inputDim)) bad("input_dim and max_nspks must lie between 1 and 2^20");
  if (convDelay < 0 || convDelay > maxDimension) bad("conv_delay out of range");
  if (!(std::isfinite(frameHz) && frameHz > 0 && frameHz <= 1e6)) bad("frame_hz must be positive and finite");
  if (!inRange(targetSampleRate) || (sampleRate && !inRange(*sampleRate))) bad("sample rate out of range");
  for (const auto* v : {&winLength, &hopLength, &nFFT, &nMels, &subsampling})
    if (*v && !inRange(**v)) bad("feature sizes must lie between 1 and 2^20");
  if (contextRecp && (*contextRecp < 0 || *contextRecp > maxDimension)) bad("context_recp out of range");
  if (resolvedFFTSize() < resolvedWinLength()) bad("n_fft is smaller than win_length");
  // This also catches derived values that do not fit. With neither n_mels nor context_recp given,
  // an input_dim of 400 resolves to 23 mels and a context of 8, and 23 x 17 = 391 is refused.
  if (inputDim != resolvedMelCount() * (2 * resolvedContextRecp() + 1))
    bad("input_dim must equal n_mels x (2 x context_recp + 1)");
  std::int64_t total = 0;
  for (const auto* shape : {&stateShapes.encRetKv, &stateShapes.encRetScale, &stateShapes.encConvCache, &stateShapes.decRetKv,
                            &stateShapes.decRetScale, &stateShapes.topBuffer}) {
    if (shape->empty() || shape->size() > 8) bad("a state shape needs 1 to 8 dimensions");
    std::int64_t n = 1;
    for (auto d : *shape) {
      // Dividing the limit by d tests the product before it is computed, so n cannot overflow. The
      // limit then applies again to the sum over all six tensors.
      if (d < 1 || d > maxStateElements || n > maxStateElements / d) bad("state shape too large");
      n *= d;
    }
    total += n;
    if (total > maxStateElements) bad("state shapes too large");
  }
}

std::int64_t LSEENDModelMetadata::resolvedSampleRate() const { return sampleRate.value_or(targetSampleRate); }
std::int64_t LSEENDModelMetadata::resolvedWinLength() const { return winLength.value_or(200); }
std::int64_t LSEENDModelMetadata::resolvedHopLength() const { return hopLength.value_or(80); }

// Without n_fft this takes the smallest power of two that holds the window: 200 samples give 256.
std::int64_t LSEENDModelMetadata::resolvedFFTSize() const {
  if (nFFT) return *nFFT;
  std::int64_t n = 1;
  while (n < resolvedWinLength() && n < (std::int64_t(1) << 40)) n *= 2;
  return n;
}

// Solves input_dim = mels x (2 x context + 1) for the context, assuming 23 mels if none are given.
// For 345 values, 345 / 23 - 1 = 14, and half of that is 7.
std::int64_t LSEENDModelMetadata::resolvedContextRecp() const {
  if (contextRecp) return *contextRecp;
  const std::int64_t m = nMels ? std::max<std::int64_t>(*nMels, 1) : 23;
  const std::int64_t q = inputDim / m - 1;
  return q > -2 ? q / 2 : 0;
}

// The inverse of the context derivation: 400 values with a context of 2 give 400 / 5 = 80 mels.
// With neither value known, the context is first estimated from 23 mels.
std::int64_t LSEENDModelMetadata::resolvedMelCount() const {
  if (nMels) return *nMels;
  const std::int64_t c = contextRecp ? *contextRecp : (inputDim > -23 ? (inputDim / 23 - 1) / 2 : 0);
  return std::max<std::int64_t>(1, inputDim / (2 * std::max<std::int64_t>(c, 0) + 1));
}

std::int64_t LSEENDModelMetadata::resolvedSubsampling() const {
  if (subsampling) return *subsampling;
  // frame_hz x hop divides the sample rate into hops per model frame: 10 x 80 = 800, and 8000 /
  // 800 = 10. The range test keeps llround within 64 bits, and the lower bounds of 1 avoid a
  // division by zero and a step of 0.
  const double product = frameHz * double(resolvedHopLength());
  const auto h = std::isfinite(product) && std::fabs(product) < 9e18 ? std::int64_t(std::llround(product)) : std::int64_t(1);
  return std::max<std::int64_t>(1, resolvedSampleRate() / std::max<std::int64_t>(h, 1));
}

// Adds the right context, half an FFT window and the model's delay, all in samples. With a context
// of 7, hop 80, FFT 256, delay 9, subsampling 10 and 8000 Hz this is 560 + 128 + 7200 = 7888
// samples, or 0.986 seconds.
double LSEENDModelMetadata::streamingLatencySeconds() const {
  const std::int64_t samples = resolvedContextRecp() * resolvedHopLength() + resolvedFFTSize() / 2 +
                               convDelay * resolvedSubsampling() * resolvedHopLength();
  return double(samples) / double(std::max<std::int64_t>(resolvedSampleRate(), 1));
}

// --- Descriptor ---

LSEENDModelDescriptor LSEENDModelDescriptor::loadFromHuggingFace(ModelNames::LSEEND::Variant variant,
                                                                 const std::optional<fs::path>& cacheDirectory,
                                                                 coreml::MLComputeUnits,
                                                                 const DownloadUtils::ProgressHandler& progressHandler) {
  static const AppLogger logger("LSEENDModelDescriptor");
  SystemInfo::logOnce(logger);
  const fs::path base = cacheDirectory ? *cacheDirectory : MLModelConfigurationUtils::defaultModelsDirectory(std::nullopt);
  fs::create_directories(base);
  const fs::path repoFolder = base / "ls-eend";
  const std::string stem = ModelNames::LSEEND::stem(variant);
  // This only composes paths, so it can be built before the files exist.
  const LSEENDModelDescriptor descriptor(variant, repoFolder / ModelNames::LSEEND::modelFile(variant),
                                         repoFolder / ModelNames::LSEEND::configFile(variant));
  auto missing = [&]() -> std::optional<std::string> {
    for (const auto& name : ModelNames::getRequiredModelNames(Repo::lseend, stem)) {
      std::error_code ec;
      // The error_code overload does not throw, so a path that cannot be examined counts as
      // missing.
      if (!fs::exists(repoFolder / name, ec)) return name;
    }
    return std::nullopt;
  };
  if (!missing()) return descriptor;
  logger.info("Models not found in cache at " + repoFolder.string());
  // The download is given base, not repoFolder, and has to place the files in the ls-eend folder
  // beneath it. The second check turns an incomplete result into an error that names the first
  // absent file.
  DownloadUtils::downloadRepo(Repo::lseend, base, stem, progressHandler);
  if (const auto name = missing()) throw LSEENDError::modelLoadFailed("missing " + *name + " after the download");
  return descriptor;
}

}  // namespace kelmora
