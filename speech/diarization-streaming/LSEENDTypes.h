/*
 * Carries data between the steps of LS-EEND inference. A descriptor pairs a model variant with its
 * two files, the metadata decoded from the second one gives the sizes and rates, and matrices of
 * logits and probabilities then travel inside the result and update records. Failures with an
 * LS-EEND meaning share one exception class and are told apart by its kind, while JSON errors keep
 * their own types. The records have public fields, so a matrix or metadata object stays consistent
 * only as long as whoever changes a field keeps the related ones in step.
 */
#pragma once
// The LS-EEND end-to-end diarizer's values: its errors, the frame-by-track matrix, the result
// records, and the model files with their metadata.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/coreml/MLModelConfiguration.h"
#include "speech/infrastructure/DownloadUtils.h"
#include "speech/infrastructure/ModelNames.h"

namespace kelmora {

// Instances come only from the static factories, since the constructor is private. Each factory
// ties a kind to its message prefix, so callers can branch on kind() and need not parse the text.
class LSEENDError : public std::runtime_error {
 public:
  enum class Kind { invalidMetadata, invalidMatrixShape, unsupportedAudio, modelPredictionFailed, missingFeature, invalidPath, modelLoadFailed };
  static LSEENDError invalidMetadata(const std::string& t) { return {Kind::invalidMetadata, "Invalid LS-EEND metadata: " + t}; }
  static LSEENDError invalidMatrixShape(const std::string& t) { return {Kind::invalidMatrixShape, "Invalid LS-EEND matrix shape: " + t}; }
  static LSEENDError unsupportedAudio(const std::string& t) { return {Kind::unsupportedAudio, "Unsupported LS-EEND audio input: " + t}; }
  static LSEENDError modelPredictionFailed(const std::string& t) {
    return {Kind::modelPredictionFailed, "LS-EEND CoreML prediction failed: " + t};
  }
  static LSEENDError missingFeature(const std::string& t) { return {Kind::missingFeature, "Missing CoreML feature: " + t}; }
  static LSEENDError invalidPath(const std::string& t) { return {Kind::invalidPath, "Invalid LS-EEND path: " + t}; }
  static LSEENDError modelLoadFailed(const std::string& t) { return {Kind::modelLoadFailed, "Failed to load LS-EEND model: " + t}; }

  Kind kind() const { return kind_; }
  std::string errorDescription() const { return what(); }

 private:
  // Not explicit on purpose of use: the factories return a braced pair, which would not compile
  // with an explicit constructor.
  LSEENDError(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}
  Kind kind_;
};

// Row-major frames × columns of 32-bit floats.
struct LSEENDMatrix {
  std::int64_t rows = 0;
  std::int64_t columns = 0;
  // Holds rows × columns values; element (r, c) sits at r × columns + c. With 3 columns, (1, 2) is
  // values[5].
  std::vector<float> values;

  LSEENDMatrix() = default;
  // Fails with invalidMatrixShape for negative sizes or a value count other than rows × columns.
  LSEENDMatrix(std::int64_t rows, std::int64_t columns, std::vector<float> values);
  static LSEENDMatrix zeros(std::int64_t rows, std::int64_t columns);
  static LSEENDMatrix empty(std::int64_t columns);

  // True for a matrix with a column count but no rows as well as for a default-constructed one.
  bool isEmpty() const { return rows == 0 || columns == 0 || values.empty(); }
  // No bounds check: a column past the end reads from the next row, and an index past the last
  // value is undefined behaviour.
  float operator()(std::int64_t row, std::int64_t column) const { return values[std::size_t(row * columns + column)]; }
  float& operator()(std::int64_t row, std::int64_t column) { return values[std::size_t(row * columns + column)]; }
  // The span borrows from values, so it dangles once the matrix is destroyed or values
  // reallocates. The row must lie in 0 to rows - 1.
  std::span<const float> row(std::int64_t r) const {
    return std::span<const float>(values).subspan(std::size_t(r * columns), std::size_t(columns));
  }
  // This and the following matrix operations are const and return new objects, so the receiver
  // keeps its contents.
  LSEENDMatrix prefixingColumns(std::int64_t n) const;
  std::vector<std::vector<float>> rowMajorRows() const;
  LSEENDMatrix appendingRows(const LSEENDMatrix& other) const;
  LSEENDMatrix droppingFirstRows(std::int64_t n) const;
  LSEENDMatrix slicingRows(std::int64_t start, std::int64_t end) const;
  LSEENDMatrix applyingSigmoid() const;

  // Shape counts too: two matrices without rows differ if their column counts differ. Floats are
  // compared exactly, so a matrix holding NaN is not equal even to its own copy.
  bool operator==(const LSEENDMatrix& o) const { return rows == o.rows && columns == o.columns && values == o.values; }

 private:
  // Tag that selects the constructor below, which skips the shape check. Code using it must
  // already know that v holds r × c values, because element access relies on that.
  struct Unchecked {};
  LSEENDMatrix(Unchecked, std::int64_t r, std::int64_t c, std::vector<float> v) : rows(r), columns(c), values(std::move(v)) {}
};

struct LSEENDInferenceResult {
  LSEENDMatrix logits, probabilities, fullLogits, fullProbabilities;
  double frameHz = 0;
  double durationSeconds = 0;
};

struct LSEENDStreamingUpdate {
  // The regular and the preview matrices each have a start frame of their own, so row numbers of
  // one cannot be used for the other.
  std::int64_t startFrame = 0;
  LSEENDMatrix logits, probabilities;
  std::int64_t previewStartFrame = 0;
  LSEENDMatrix previewLogits, previewProbabilities;
  double frameHz = 0;
  double durationSeconds = 0;
  std::int64_t totalEmittedFrames = 0;
};

struct LSEENDStreamingProgress {
  std::int64_t chunkIndex = 0;
  double bufferSeconds = 0;
  std::int64_t numFramesEmitted = 0;
  std::int64_t totalFramesEmitted = 0;
  bool flush = false;

  // JSON with the five keys in this order; decoding needs every key.
  std::string toJSON() const;
  static LSEENDStreamingProgress fromJSON(const std::string& text);
  // Compares bufferSeconds exactly, with no tolerance for rounding.
  bool operator==(const LSEENDStreamingProgress&) const = default;
};

struct LSEENDStreamingSimulationResult {
  LSEENDInferenceResult result;
  std::vector<LSEENDStreamingProgress> updates;
};

// Shapes of the model's six recurrent state tensors.
struct LSEENDStateShapes {
  std::vector<std::int64_t> encRetKv, encRetScale, encConvCache, decRetKv, decRetScale, topBuffer;
};

struct LSEENDModelMetadata {
  // Largest element count of one state tensor, and of all of them together.
  static constexpr std::int64_t maxStateElements = std::int64_t(1) << 26;
  // 1,048,576. A product of three sizes at this limit is 2^60 and still fits a signed 64-bit
  // integer; a fourth factor could overflow, so element counts need a bound while they are being
  // multiplied.
  static constexpr std::int64_t maxDimension = std::int64_t(1) << 20;

  std::int64_t inputDim = 0, fullOutputDim = 0, realOutputDim = 0;
  std::int64_t encoderLayers = 0, decoderLayers = 0, encoderDim = 0, numHeads = 0, keyDim = 0, headDim = 0;
  std::int64_t encoderConvCacheLen = 0, topBufferLen = 0, convDelay = 0, maxNspks = 0;
  double frameHz = 0;
  std::int64_t targetSampleRate = 0;
  std::optional<std::string> computePrecision;
  LSEENDStateShapes stateShapes;
  // These may be absent. The resolved accessors below cover the same seven settings and return
  // plain integers, so code that needs a number should call them instead of unwrapping the
  // optionals.
  std::optional<std::int64_t> sampleRate, winLength, hopLength, nFFT, nMels, contextRecp, subsampling;
  std::optional<std::string> featType;

  // Decodes a metadata file's JSON (json errors pass unchanged), then checks that its sizes
  // fit together and stay within bounds (invalidMetadata).
  static LSEENDModelMetadata decode(const std::string& json);
  static LSEENDModelMetadata load(const std::filesystem::path& file);
  void validate() const;

  std::int64_t resolvedSampleRate() const;
  std::int64_t resolvedWinLength() const;
  std::int64_t resolvedHopLength() const;
  std::int64_t resolvedFFTSize() const;
  std::int64_t resolvedMelCount() const;
  std::int64_t resolvedContextRecp() const;
  std::int64_t resolvedSubsampling() const;
  double streamingLatencySeconds() const;
};

struct LSEENDModelDescriptor {
  ModelNames::LSEEND::Variant variant;
  std::filesystem::path modelURL;
  std::filesystem::path metadataURL;

  // Only stores the paths; it does not touch the disk, so a descriptor says nothing about whether
  // the files exist.
  LSEENDModelDescriptor(ModelNames::LSEEND::Variant variant, std::filesystem::path modelURL, std::filesystem::path metadataURL)
      : variant(variant), modelURL(std::move(modelURL)), metadataURL(std::move(metadataURL)) {}

  // The variant's two files in the cache, fetching the repository when one is missing; after
  // a download a file still missing fails with modelLoadFailed naming it.
  static LSEENDModelDescriptor loadFromHuggingFace(ModelNames::LSEEND::Variant variant,
                                                   const std::optional<std::filesystem::path>& cacheDirectory,
                                                   coreml::MLComputeUnits computeUnits,
                                                   const DownloadUtils::ProgressHandler& progressHandler = {});
};

}  // namespace kelmora
