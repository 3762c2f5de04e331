/*
 * Recognises speech by chaining three models over one fixed window and reading text from the final
 * scores. Both transcribe overloads take the mutex and hand their samples to run, which passes
 * named features from preprocessor to encoder to decoder and gives the logits to decodeGreedy.
 * That last step is static and works on its arguments alone, so it needs no lock. load fetches the
 * model files before opening them.
 */
#include "speech/pipelines/CtcZhCnManager.h"

#include <algorithm>
#include <limits>

#include "speech/infrastructure/AudioConverter.h"
#include "speech/pipelines/detail/TextFiles.h"
#include "speech/recognition/ASRError.h"

namespace kelmora {

using coreml::MLDictionaryFeatureProvider;
using coreml::MLFeatureValue;
using coreml::MLMultiArray;

namespace {

// Returns the whole feature value, not the array inside, so one model's output can be passed
// straight on as the next one's input. A present result holds a non-null array, which run relies
// on when it dereferences the logits.
std::optional<MLFeatureValue> arrayFeature(const coreml::MLFeatureProvider& out, const std::string& name) {
  auto value = out.featureValue(name);
  if (!value || value->type() != coreml::MLFeatureType::multiArray || !value->multiArrayValue()) return std::nullopt;
  return value;
}

}  // namespace

// maxAudioSamples becomes the second dimension of the preprocessor's input, so it must suit the
// model supplied.
CtcZhCnManager::CtcZhCnManager(ParakeetLanguageModels models, std::int64_t maxAudioSamples, std::int64_t sampleRate)
    : models_(std::move(models)), maxAudioSamples_(maxAudioSamples), sampleRate_(sampleRate) {}

CtcZhCnManager CtcZhCnManager::load(bool useInt8Encoder, const std::optional<coreml::MLModelConfiguration>& configuration,
                                    const ParakeetLanguageModels::ProgressHandler& progressHandler,
                                    const std::optional<std::filesystem::path>& folder) {
  const auto& description = CtcZhCnConfig::description();
  // The encoder choice has to be the same in both calls, so that the encoder opened is the one
  // fetched. The progress handler also goes to both and may report on either phase.
  const auto target = ParakeetLanguageModels::download(description, folder, useInt8Encoder, false, false, progressHandler);
  auto models = ParakeetLanguageModels::load(description, target, useInt8Encoder, configuration, progressHandler);
  // The mutex member makes this class neither copyable nor movable, so the object has to be built
  // directly in the return statement; returning a named local would not compile.
  return CtcZhCnManager(std::move(models), defaultMaxAudioSamples, defaultSampleRate);
}

std::string CtcZhCnManager::transcribe(const std::vector<float>& audio, std::optional<std::int64_t> audioLength) {
  std::lock_guard lock(lock_);
  return run(audio, audioLength.value_or(static_cast<std::int64_t>(audio.size())));
}

std::string CtcZhCnManager::transcribe(const std::filesystem::path& audioURL) {
  std::lock_guard lock(lock_);
  // Reading and resampling happen under the lock too, so a long file delays other callers before
  // its recognition begins.
  const AudioConverter converter{static_cast<double>(sampleRate_)};
  const auto samples = converter.resampleAudioFile(audioURL);
  return run(samples, static_cast<std::int64_t>(samples.size()));
}

// Expects the caller to hold lock_. The mutex is not recursive, so the overloads share this method
// instead of calling each other.
std::string CtcZhCnManager::run(const std::vector<float>& audio, std::int64_t validLength) {
  // The model sees one window; audio past it would vanish from the text without a trace.
  if (static_cast<std::int64_t>(audio.size()) > maxAudioSamples_)
    throw ASRError::processingFailed("Audio longer than " + std::to_string(maxAudioSamples_ / sampleRate_) + " s (" +
                                     std::to_string(maxAudioSamples_) + " samples) is not supported");
  auto signal = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, maxAudioSamples_},
                                               coreml::MLMultiArrayDataType::float32);
  std::copy(audio.begin(), audio.end(), static_cast<float*>(signal->dataPointer()));
  // The signal array always has the full window's size, so this length tells the model where the
  // audio ends. It is clamped before narrowing to 32 bits: in a 240000-sample window, 300000
  // becomes 240000 and -5 becomes 0.
  auto length = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1}, coreml::MLMultiArrayDataType::int32);
  *static_cast<std::int32_t*>(length->dataPointer()) = std::int32_t(std::clamp<std::int64_t>(validLength, 0, maxAudioSamples_));

  auto pre = models_.preprocessor->prediction(
      MLDictionaryFeatureProvider({{"audio_signal", MLFeatureValue(signal)}, {"audio_length", MLFeatureValue(length)}}));
  auto mel = arrayFeature(*pre, "mel");
  auto melLength = arrayFeature(*pre, "mel_length");
  if (!mel || !melLength) throw ASRError::processingFailed("Failed to extract mel or mel_length from preprocessor output");
  // Names change between stages: the preprocessor's "mel" enters as "audio_signal" and its
  // "mel_length" as "length".
  auto encoded = models_.encoder->prediction(MLDictionaryFeatureProvider({{"audio_signal", *mel}, {"length", *melLength}}));
  auto encoderOutput = arrayFeature(*encoded, "encoder_output");
  if (!encoderOutput) throw ASRError::processingFailed("Failed to extract encoder_output from encoder");
  auto decoded = models_.decoder->prediction(MLDictionaryFeatureProvider({{"encoder_output", *encoderOutput}}));
  auto logits = arrayFeature(*decoded, "ctc_logits");
  if (!logits) throw ASRError::processingFailed("Failed to extract ctc_logits from decoder");
  return decodeGreedy(*logits->multiArrayValue(), models_.blankId, models_.vocabulary);
}

std::string CtcZhCnManager::decodeGreedy(const MLMultiArray& logits, std::int64_t blankId,
                                         const std::map<std::int64_t, std::string>& vocabulary) {
  const auto& shape = logits.shape();
  if (shape.size() < 3)
    throw ASRError::processingFailed("ctc_logits has " + std::to_string(shape.size()) +
                                     " dimensions; [1, frames, vocabulary] was expected");
  // An empty batch counts as zero frames and gives an empty text.
  const std::int64_t frames = shape[0] < 1 ? 0 : shape[1], width = shape[2];
  // Batch 0 only: [0, t, v] sits at t × width + v of the row-major copy (extra trailing
  // dimensions, if any, count from the first element of each).
  std::int64_t inner = 1;
  // For shape [1, 10, 50, 2] this is 2, so frame 3, id 7 is read at (3 * 50 + 7) * 2 = 314.
  for (std::size_t d = 3; d < shape.size(); ++d) inner *= shape[d];
  std::vector<float> values(static_cast<std::size_t>(logits.count()));
  logits.copyTo(values.data());
  std::string text;
  std::int64_t previous = -1;
  for (std::int64_t t = 0; t < frames; ++t) {
    std::int64_t best = 0;
    float bestValue = -std::numeric_limits<float>::infinity();
    for (std::int64_t v = 0; v < width; ++v) {
      const float value = values[static_cast<std::size_t>((t * width + v) * inner)];
      // The strict comparison keeps the lowest id when scores are equal.
      if (value > bestValue) {
        bestValue = value;
        best = v;
      }
    }
    // With blank 0, the frames 5 5 0 5 give id 5 twice: the repeat is dropped, but the blank
    // between separates the later one.
    if (best != blankId && (t == 0 || best != previous))
      if (auto it = vocabulary.find(best); it != vocabulary.end()) text += it->second;
    // Updated for blanks and ids without a vocabulary entry as well; otherwise a character spoken
    // twice would collapse into one.
    previous = best;
  }
  // Boundaries are replaced first, so that a space arising at either end is trimmed too.
  return pipelines::detail::trimWhitespaceAndNewlines(pipelines::detail::replaceWordBoundaries(std::move(text)));
}

}  // namespace kelmora
