// One chunk through a Kokoro model: ids fitted to the model's input length, inputs from the
// array pool, one prediction, and the output cut to the predicted length.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

#include "speech/kokoro/KokoroSynthesizer.h"
#include "speech/kokoro/TTSError.h"
#include "speech/kokoro/TtsConstants.h"
#include "speech/kokoro/detail/SourceNoise.h"
#include "speech/synthesis-text/TtsJournal.h"

namespace kelmora {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

// Ids keep the order of the phonemes. Unknown phonemes are dropped rather than replaced, so the
// result can be shorter than the input or even empty, and synthesizeChunk refuses an empty list.
std::vector<std::int32_t> KokoroSynthesizer::phonemesToInputIds(const std::vector<std::string>& phonemes,
                                                                const std::unordered_map<std::string, std::int32_t>& vocabulary) {
  std::vector<std::int32_t> ids;
  ids.reserve(phonemes.size());
  for (const auto& phoneme : phonemes) {
    const auto it = vocabulary.find(phoneme);
    if (it == vocabulary.end()) {
      logger().warning("Missing phoneme in vocab: '" + phoneme + "'");
      continue;
    }
    ids.push_back(it->second);
  }
  return ids;
}

// Returns how many leading samples of the model output to keep. The result never exceeds
// `audioCount`, and synthesizeChunk relies on that when it copies without a further bounds check.
std::int64_t KokoroSynthesizer::predictedLength(std::int64_t audioCount, std::optional<double> predDurSum, Variant variant) {
  std::int64_t length = audioCount;
  if (predDurSum) {
    // The sum of predicted durations counts frames; multiplying by the samples per frame turns it
    // into a sample count.
    const double predicted = std::round(*predDurSum * static_cast<double>(TtsConstants::kokoroFrameSamples));
    // A non-finite or out-of-range prediction keeps the full length.
    if (std::isfinite(predicted) && predicted > 0 && predicted < static_cast<double>(std::numeric_limits<std::int64_t>::max()))
      length = std::min(length, static_cast<std::int64_t>(predicted));
  }
  if (variant == Variant::fiveSecond) {
    const std::int64_t guard = TtsConstants::shortVariantGuardFrameCount * TtsConstants::kokoroFrameSamples;
    const auto limit = static_cast<std::int64_t>(TtsConstants::shortVariantGuardThresholdSeconds *
                                                 static_cast<double>(TtsConstants::audioSampleRate));
    // Only the five-second variant loses a guard stretch at its end, and only for lengths strictly
    // between the guard and the limit. The lower bound keeps at least one sample after the
    // subtraction.
    if (length > guard && length < limit) length -= guard;
  }
  return length;
}

namespace {

// Tries 1 to 9 significant digits and stops at the first text that reads back as the same float; 9
// digits suffice for any finite one. 0.1f gives "0.1", and 1 gives "1.0" because a bare integer
// gets a fraction added. NaN never compares equal, so it runs through all precisions and still
// prints as "nan".
std::string shortestFloat(float value) {
  if (value == 0) return "0.0";
  char text[32];
  for (int precision = 1; precision <= 9; ++precision) {
    std::snprintf(text, sizeof text, "%.*g", precision, static_cast<double>(value));
    if (std::strtof(text, nullptr) == value) break;
  }
  std::string s = text;
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

// Gives the rented arrays back however the prediction ends.
struct Rented {
  // Each pointer stays null until its array is rented, so the destructor returns just what was
  // obtained when a later step throws.
  std::shared_ptr<MLMultiArray> refS, ids, mask, phases, noise;
  ~Rented() {
    auto& pool = KokoroSynthesizer::multiArrayPool();
    if (noise) pool.recycle(noise, false);
    // The phases array is recycled with the same flag value it was rented with; the other arrays
    // use false in both calls.
    if (phases) pool.recycle(phases, true);
    if (mask) pool.recycle(mask, false);
    if (ids) pool.recycle(ids, false);
    if (refS) pool.recycle(refS, false);
  }
};

}  // namespace

// Runs one prediction and returns its trimmed samples with the time it took. Too many ids are cut
// and too few are padded, so the model sees exactly `targetTokens` positions; an empty id list or
// an unusable "audio" output throws.
KokoroSynthesizer::ChunkAudio KokoroSynthesizer::synthesizeChunk(const Context& context, const TextChunk& chunk,
                                                                 const std::vector<std::int32_t>& inputIds, Variant variant,
                                                                 std::int64_t targetTokens,
                                                                 const std::vector<float>& referenceVector) {
  // Checked before the model is fetched and any array is rented, so a chunk without ids costs
  // neither.
  if (inputIds.empty()) {
    std::string words;
    for (const auto& w : chunk.words) words += (words.empty() ? "" : " ") + w;
    throw TTSError::processingFailed("No input IDs generated for chunk: " + words);
  }
  const auto loaded = model(context, variant);
  auto& pool = multiArrayPool();
  const auto t = targetTokens;
  const auto d = static_cast<std::int64_t>(referenceVector.size());

  // Declared before the feature provider and the output, so it is destroyed after them and the
  // arrays go back to the pool last.
  Rented arrays;
  arrays.refS = pool.rent({1, d}, MLMultiArrayDataType::float32, false);
  std::copy(referenceVector.begin(), referenceVector.end(), static_cast<float*>(arrays.refS->dataPointer()));

  const auto count = static_cast<std::int64_t>(inputIds.size());
  if (count > t)
    tts::journalWarning(logger(), "input_ids length (" + std::to_string(count) + ") exceeds targetTokens=" + std::to_string(t) +
                                      " for chunk '" + chunk.text + "' \u2014 truncating");
  else if (count < t)
    logger().debug("input_ids length (" + std::to_string(count) + ") below targetTokens=" + std::to_string(t) +
                   " for chunk '" + chunk.text + "' \u2014 padding with zeros");
  // With t = 124, 130 ids keep the first 124 and lose 6, while 40 ids are all kept and followed by
  // 84 zeros.
  const std::int64_t kept = std::min(count, t);

  arrays.ids = pool.rent({1, t}, MLMultiArrayDataType::int32, false);
  arrays.mask = pool.rent({1, t}, MLMultiArrayDataType::int32, false);
  arrays.phases = pool.rent({1, 9}, MLMultiArrayDataType::float32, true);
  // The noise input is passed only to models that declare it; the same flag later decides whether
  // it enters the input map.
  const bool wantsNoise = loaded->modelDescription().inputDescriptionsByName.count("source_noise") > 0;
  if (wantsNoise) {
    const std::int64_t n = sourceNoiseLength(variant);
    arrays.noise = pool.rent({1, n, 9}, MLMultiArrayDataType::float16, false);
    // The half-precision values are written through a 16-bit integer pointer. The count n * 9 must
    // match the rented shape {1, n, 9}.
    kokoro::detail::fillSourceNoise(static_cast<std::uint16_t*>(arrays.noise->dataPointer()), static_cast<std::size_t>(n * 9));
  }
  auto* ids = static_cast<std::int32_t*>(arrays.ids->dataPointer());
  auto* mask = static_cast<std::int32_t*>(arrays.mask->dataPointer());
  // Ids and mask are each cleared over the full length before the kept part is written, so nothing
  // a rented array held before can reach the model.
  std::fill_n(ids, t, 0);
  std::copy_n(inputIds.begin(), kept, ids);
  std::fill_n(mask, t, 0);
  // The mask is 1 for real ids and 0 for padding. It uses the same `kept` as the id copy, so the
  // two cannot disagree about where padding starts.
  std::fill_n(mask, kept, 1);
  // The phases are set to zero on every run, so this input adds no variation between calls. The 9
  // must match the rented shape.
  std::fill_n(static_cast<float*>(arrays.phases->dataPointer()), 9, 0.0f);

  std::map<std::string, coreml::MLFeatureValue> inputs = {
      {"input_ids", coreml::MLFeatureValue(arrays.ids)},
      {"attention_mask", coreml::MLFeatureValue(arrays.mask)},
      {"ref_s", coreml::MLFeatureValue(arrays.refS)},
      {"random_phases", coreml::MLFeatureValue(arrays.phases)},
  };
  if (wantsNoise) inputs["source_noise"] = coreml::MLFeatureValue(arrays.noise);
  auto provider = std::make_shared<coreml::MLDictionaryFeatureProvider>(std::move(inputs));

  // The interval covers the prediction and the wait for it, but not input preparation or output
  // copying. A steady clock keeps it correct when the system time changes.
  const auto start = std::chrono::steady_clock::now();
  const auto output = loaded->predictionAsync(provider).get();
  const double predictionTime = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  const auto audioValue = output ? output->featureValue("audio") : std::nullopt;
  const auto audio = audioValue ? audioValue->multiArrayValue() : nullptr;
  const bool audioType = audio && (audio->dataType() == MLMultiArrayDataType::float32 ||
                                   audio->dataType() == MLMultiArrayDataType::float16);
  // Both a missing output and an "audio" feature that is absent, empty or of another type end
  // here. The message lists the features that did arrive, which helps to spot a model with
  // different output names.
  if (!audio || audio->count() < 1 || !audioType) {
    std::string names;
    if (output)
      for (const auto& name : output->featureNames()) names += (names.empty() ? "\"" : ", \"") + name + "\"";
    throw TTSError::processingFailed("Failed to extract 'audio' output. Features: [" + names + "]");
  }

  std::optional<double> predDurSum;
  // `output` needs no null test here, since a null output has already thrown above. Without
  // "pred_dur" the sum stays unset and the full output length is the starting point; an empty
  // array sums to 0, which predictedLength also treats as no prediction.
  if (const auto durValue = output->featureValue("pred_dur"); durValue && durValue->multiArrayValue()) {
    const auto& dur = *durValue->multiArrayValue();
    float sum = 0;
    for (std::int64_t i = 0; i < dur.count(); ++i) sum += static_cast<float>(dur.valueAt(i));
    predDurSum = sum;
  }
  const std::int64_t length = predictedLength(audio->count(), predDurSum, variant);

  std::vector<float> samples(static_cast<std::size_t>(length));
  // The bulk copy reads memory directly, so it needs 32-bit floats with no gaps between elements.
  // Half-precision or strided output goes through `valueAt`, which converts element by element.
  if (audio->dataType() == MLMultiArrayDataType::float32 && audio->isContiguous()) {
    const auto* data = static_cast<const float*>(audio->dataPointer());
    std::copy_n(data, length, samples.begin());
  } else {
    for (std::int64_t i = 0; i < length; ++i) samples[static_cast<std::size_t>(i)] = static_cast<float>(audio->valueAt(i));
  }

  if (!samples.empty()) {
    const auto [lo, hi] = std::minmax_element(samples.begin(), samples.end());
    // A constant signal is only logged, and the samples are still returned; the caller gets no
    // error for it.
    if (*lo != *hi) {
      char text[96];
      std::snprintf(text, sizeof text, "Audio range: [%.4f, %.4f]", static_cast<double>(*lo), static_cast<double>(*hi));
      logger().info(text);
    } else {
      logger().warning("Prediction produced constant signal (min=max=" + shortestFloat(*lo) + ").");
    }
  }
  return {std::move(samples), predictionTime};
}

}  // namespace kelmora
