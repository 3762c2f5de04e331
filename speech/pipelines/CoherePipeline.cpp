/*
 * Drives an encoder-decoder speech model from raw samples to text. In transcribe, a padded mel
 * matrix goes to runEncoder, whose hidden states and valid frame count feed decodeCacheExternal;
 * the ids collected there become text in convertTokensToText. The decoder loop sends the prompt
 * and its own choices through the same path and swaps in the caches returned by each prediction,
 * so its steps must run in order. loadModels records the decoder variant beside the models because
 * the self mask's shape depends on it. Decoding state lives in locals; the pipeline itself holds
 * just the front end and the mutex taken by transcribe.
 */
#include "speech/pipelines/CoherePipeline.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>

#include "platform/text/Utf8.h"
#include "speech/infrastructure/AppLogger.h"
#include "speech/pipelines/detail/TextFiles.h"

namespace kelmora {

namespace fs = std::filesystem;
using coreml::MLDictionaryFeatureProvider;
using coreml::MLFeatureValue;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

namespace {

const AppLogger& logger() {
  static const AppLogger l("CoherePipeline");
  return l;
}

// Shape of one layer's key or value cache. The third dimension is the number of token positions,
// so the decoding loop may not run past maxSeqLen steps.
constexpr int cacheShape[4] = {1, CohereAsrConfig::numDecoderHeads, CohereAsrConfig::maxSeqLen, CohereAsrConfig::headDim};
// Mask value for positions the decoder must not attend to; open ones hold 0. It stays finite in
// float16, whose largest magnitude is 65504, so it survives in masks built with that type.
constexpr float blocked = -10000.0f;

// The steady clock keeps durations right when the system time is changed during a run.
double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// copyFrom gets a bare pointer without a length, so `values` must hold at least as many floats as
// the product of `shape`.
std::shared_ptr<MLMultiArray> filled(const std::vector<std::int64_t>& shape, MLMultiArrayDataType dtype,
                                     const std::vector<float>& values) {
  auto a = std::make_shared<MLMultiArray>(shape, dtype);
  a->copyFrom(values.data());
  return a;
}

// Writes a single element, so the shape has to multiply out to one: {1} for the feature length,
// {1, 1} for token and position ids.
std::shared_ptr<MLMultiArray> scalarInt(std::int32_t value, std::vector<std::int64_t> shape) {
  auto a = std::make_shared<MLMultiArray>(std::move(shape), MLMultiArrayDataType::int32);
  *static_cast<std::int32_t*>(a->dataPointer()) = value;
  return a;
}

// Folds a missing output, one of another type and an empty array value into nullptr, so that each
// caller needs one check and can throw an error that names what it lacked.
std::shared_ptr<MLMultiArray> arrayOutput(const coreml::MLFeatureProvider& out, const std::string& name) {
  auto value = out.featureValue(name);
  if (!value || value->type() != coreml::MLFeatureType::multiArray || !value->multiArrayValue()) return nullptr;
  return value->multiArrayValue();
}

}  // namespace

// The names are function-local statics, so the returned references stay valid after the call.
const std::string& CoherePipeline::compiledFileName(DecoderVariant variant) {
  static const std::string v2 = "cohere_decoder_cache_external_v2.mlmodelc";
  static const std::string v1 = "cohere_decoder_cache_external.mlmodelc";
  return variant == DecoderVariant::v2 ? v2 : v1;
}

bool CoherePipeline::usesStaticSelfMask(DecoderVariant variant) { return variant == DecoderVariant::v2; }

const std::string& CoherePipeline::caseName(DecoderVariant variant) {
  static const std::string v2 = "v2", v1 = "v1";
  return variant == DecoderVariant::v2 ? v2 : v1;
}

CoherePipeline::LoadedModels CoherePipeline::loadModels(const fs::path& encoderDir, const fs::path& decoderDir,
                                                        const fs::path& vocabDir, DecoderVariant decoderVariant,
                                                        coreml::MLComputeUnits computeUnits) {
  coreml::MLModelConfiguration configuration;
  configuration.computeUnits = computeUnits;
  const fs::path encoderPath = encoderDir / "cohere_encoder.mlmodelc";
  const fs::path decoderPath = decoderDir / compiledFileName(decoderVariant);
  // With an error code, a path that cannot be examined counts as absent instead of raising a
  // filesystem error. The check comes before the encoder is loaded, so a wrong decoder folder or
  // variant fails early.
  std::error_code ec;
  if (!fs::exists(decoderPath, ec))
    throw CohereAsrError::modelNotFound("Decoder not found at " + decoderPath.string() +
                                        " (variant: " + caseName(decoderVariant) + ").");
  LoadedModels models;
  // Must describe the decoder loaded below: transcribe picks the self mask's width from this
  // field, not from the model.
  models.decoderVariant = decoderVariant;
  logger().info("Loading encoder from " + encoderPath.string());
  models.encoder = coreml::MLModel::load(encoderPath, configuration);
  logger().info("Loading decoder from " + decoderPath.string());
  models.decoder = coreml::MLModel::load(decoderPath, configuration);
  // A decoder without cache inputs would load normally but could not be driven by
  // decodeCacheExternal, so it is turned away here.
  if (!models.decoder->modelDescription().inputDescriptionsByName.count("k_cache_0"))
    throw CohereAsrError::decodingFailed("Decoder at " + decoderPath.string() +
                                         " is not cache-external (missing k_cache_0).");
  models.vocabulary = loadVocabulary(vocabDir);
  return models;
}

CoherePipeline::Vocabulary CoherePipeline::loadVocabulary(const fs::path& vocabDir) {
  const auto json = nlohmann::json::parse(
      pipelines::detail::readFileCapped(vocabDir / "vocab.json", pipelines::detail::maxVocabularyBytes));
  if (!json.is_object()) throw CohereAsrError::modelNotFound("Invalid vocab.json format");
  // All values are checked before the first is stored, so a single non-string entry rejects the
  // whole file. Keys are treated more leniently: one that is no integer is passed over in the loop
  // below.
  for (const auto& [key, value] : json.items())
    if (!value.is_string()) throw CohereAsrError::modelNotFound("Invalid vocab.json format");
  Vocabulary vocabulary;
  for (const auto& [key, value] : json.items()) {
    auto id = pipelines::detail::parseIntegerKey(key);
    if (!id) continue;
    vocabulary[*id] = value.get<std::string>();
  }
  logger().info("Loaded vocabulary with " + std::to_string(vocabulary.size()) + " tokens");
  return vocabulary;
}

// Accepts exactly six characters, with hex digits in either case. "<0xE2>" gives 14, then 14 * 16
// + 2 = 226; anything else yields nullopt and is treated as ordinary text by the caller.
std::optional<std::uint8_t> CoherePipeline::parseByteFallback(const std::string& text) {
  if (text.size() != 6 || text.compare(0, 3, "<0x") != 0 || text[5] != '>') return std::nullopt;
  int value = 0;
  for (int i = 3; i < 5; ++i) {
    const char c = text[static_cast<std::size_t>(i)];
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return std::nullopt;
    value = value * 16 + digit;
  }
  return static_cast<std::uint8_t>(value);
}

std::string CoherePipeline::convertTokensToText(const std::vector<std::int32_t>& tokens, const Vocabulary& vocabulary) {
  if (tokens.empty()) return "";
  // `pending` collects raw bytes, since one character may be spread over several byte tokens and
  // cannot be decoded until its last byte is in. The tokens <0xE2> <0x96> <0x81>, for instance,
  // become the single character "▁".
  std::string result, pending;
  auto flush = [&] {
    result += utf8::repair(pending);
    pending.clear();
  };
  for (auto id : tokens) {
    // Skipped tokens do not flush, so bytes on either side of one still join into the same
    // sequence.
    if (id >= 0 && id <= CohereAsrConfig::SpecialTokens::startToken) continue;
    auto it = vocabulary.find(id);
    if (it == vocabulary.end() || it->second.empty()) continue;
    const std::string& text = it->second;
    if (text.rfind("<|", 0) == 0) continue;
    if (auto byte = parseByteFallback(text)) {
      pending += static_cast<char>(*byte);
      continue;
    }
    // Bytes gathered so far precede this text and have to be written first to keep the order.
    flush();
    result += text;
  }
  // The tokens may end in byte pieces, which no later text would flush. Word boundaries are
  // replaced after this, so a "▁" assembled from bytes turns into a space too, and trimming comes
  // last to remove a leading one.
  flush();
  return pipelines::detail::trimHorizontalSpace(pipelines::detail::replaceWordBoundaries(std::move(result)));
}

// Checked once here so that the other methods can use melExtractor_ without a null test. A front
// end with more bands than needed is accepted; runEncoder reads the lowest-numbered ones.
CoherePipeline::CoherePipeline(std::shared_ptr<const CohereMelSpectrogram> mel) : melExtractor_(std::move(mel)) {
  if (!melExtractor_) throw CohereAsrError::invalidInput("no mel front end given");
  if (melExtractor_->config().nMels < CohereAsrConfig::numMelBins)
    throw CohereAsrError::invalidInput("the mel front end gives " + std::to_string(melExtractor_->config().nMels) +
                                       " bands; the encoder needs " + std::to_string(CohereAsrConfig::numMelBins));
}

CoherePipeline::TranscriptionResult CoherePipeline::transcribe(const std::vector<float>& audio, const LoadedModels& models,
                                                               CohereAsrConfig::Language language, int maxNewTokens,
                                                               float repetitionPenalty, int noRepeatNgram) const {
  std::lock_guard lock(lock_);
  if (!models.encoder || !models.decoder) throw CohereAsrError::modelNotFound("models are not loaded");
  // Audio past the encoder's 3500 frames would be cut without a trace: refuse it instead.
  if (audio.size() > static_cast<std::size_t>(CohereAsrConfig::maxSamples))
    throw CohereAsrError::invalidInput("Audio longer than 35 s (560000 samples at 16 kHz) is not supported");
  // Started after the lock is taken, so totalSeconds leaves out the wait for another call but
  // includes the mel front end, which neither of the other two timings covers.
  const auto start = std::chrono::steady_clock::now();
  auto mel = melExtractor_->compute(audio);
  auto [paddedMel, featureLength] =
      CohereMelSpectrogram::padOrTruncate(std::move(mel.mel), mel.validFrames, CohereAsrConfig::encoderMelFrames);
  // padOrTruncate already caps the length from above, so just the lower end needs a test. It has
  // to happen here: encoderValidFrames would raise a zero length to one valid frame.
  if (featureLength < 1) throw CohereAsrError::invalidInput("Audio too short to extract mel features");

  TranscriptionResult result;
  const auto encoderStart = std::chrono::steady_clock::now();
  auto [hidden, validFrames] = runEncoder(paddedMel, featureLength, *models.encoder);
  result.encoderSeconds = secondsSince(encoderStart);

  const auto decoderStart = std::chrono::steady_clock::now();
  result.tokenIds = decodeCacheExternal(hidden, validFrames, language, maxNewTokens, repetitionPenalty, noRepeatNgram,
                                        *models.decoder, usesStaticSelfMask(models.decoderVariant));
  result.decoderSeconds = secondsSince(decoderStart);
  result.text = convertTokensToText(result.tokenIds, models.vocabulary);
  result.totalSeconds = secondsSince(start);
  return result;
}

// Scales the mel length to encoder frames, rounding up so that a partly covered frame still
// counts. With 1000 of 3500 mel frames and 400 encoder frames, 114.3 becomes 115. The result is
// held between 1 and encoderSeqLen; the products are formed in double, which avoids integer
// overflow.
int CoherePipeline::encoderValidFrames(int featureLength, int encoderSeqLen, int melFrames, int encoderFrames) {
  const double scaled = std::ceil(double(featureLength) * double(encoderFrames) / double(melFrames));
  return int(std::max(1.0, std::min(double(encoderSeqLen), scaled)));
}

std::pair<std::shared_ptr<MLMultiArray>, int> CoherePipeline::runEncoder(const std::vector<std::vector<float>>& paddedMel,
                                                                         int featureLength,
                                                                         const coreml::MLModel& encoder) const {
  constexpr int bands = CohereAsrConfig::numMelBins, frames = CohereAsrConfig::encoderMelFrames;
  auto features = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, bands, frames}, MLMultiArrayDataType::float32);
  float* dst = static_cast<float*>(features->dataPointer());
  // Band m occupies `frames` consecutive floats starting at m * frames. Both bounds matter: the
  // matrix may have more rows than the encoder takes, and a row longer than `frames` would run
  // into the next band.
  for (int m = 0; m < bands && m < int(paddedMel.size()); ++m) {
    const auto& row = paddedMel[static_cast<std::size_t>(m)];
    std::copy_n(row.begin(), std::min<std::size_t>(row.size(), frames), dst + static_cast<std::size_t>(m) * frames);
  }
  MLDictionaryFeatureProvider in({{"input_features", MLFeatureValue(features)},
                                  {"feature_length", MLFeatureValue(scalarInt(featureLength, {1}))}});
  auto out = encoder.prediction(in);
  auto hidden = arrayOutput(*out, "hidden_states");
  if (!hidden) throw CohereAsrError::encodingFailed("Encoder output missing 'hidden_states'");
  // The frame count is tested while still 64-bit, before it is narrowed to int and used to size
  // the cross-attention mask.
  if (hidden->shape().size() < 2 || hidden->shape()[1] < 1 || hidden->shape()[1] > (1 << 20))
    throw CohereAsrError::encodingFailed("Encoder output 'hidden_states' needs [1, frames, width] with 1 to 1048576 frames");
  const int s = int(hidden->shape()[1]);
  return {hidden, encoderValidFrames(featureLength, s, frames, CohereAsrConfig::encoderFrames)};
}

// Opens the first encoderValid positions and blocks the padding behind them: length 5 with 3 valid
// gives 0, 0, 0, -10000, -10000. A count below zero or above the length is clamped, which keeps
// the fill inside the vector.
std::shared_ptr<MLMultiArray> CoherePipeline::buildCrossAttentionMask(int encoderSeqLen, int encoderValid,
                                                                      MLMultiArrayDataType dtype) {
  std::vector<float> values(static_cast<std::size_t>(encoderSeqLen), blocked);
  std::fill_n(values.begin(), std::min(encoderSeqLen, std::max(encoderValid, 0)), 0.0f);
  return filled({1, 1, 1, encoderSeqLen}, dtype, values);
}

// At step 2 the growing form is three zeros wide, whereas the static form keeps its full width,
// with positions 0 to 2 open and the rest blocked. Blocking is needed there because the mask also
// spans cache positions not yet written.
std::shared_ptr<MLMultiArray> CoherePipeline::buildSelfAttentionMask(int step, bool useStatic, MLMultiArrayDataType dtype) {
  if (!useStatic) return filled({1, 1, 1, step + 1}, dtype, std::vector<float>(static_cast<std::size_t>(step + 1), 0.0f));
  std::vector<float> values(CohereAsrConfig::maxSeqLen, blocked);
  std::fill_n(values.begin(), std::min(step + 1, CohereAsrConfig::maxSeqLen), 0.0f);
  return filled({1, 1, 1, CohereAsrConfig::maxSeqLen}, dtype, values);
}

// An all-zero byte pattern is the value 0 in integer and IEEE float types alike, so contiguous
// storage can be cleared in one go. With gaps between elements, count times element size would not
// reach the last ones, hence the slower loop.
void CoherePipeline::zeroFill(MLMultiArray& array) {
  if (array.isContiguous()) {
    std::memset(array.dataPointer(), 0, static_cast<std::size_t>(array.count()) * coreml::bytesPerElement(array.dataType()));
    return;
  }
  for (std::int64_t i = 0; i < array.count(); ++i) array.setValue(0.0, i);
}

// Returns a separate flat copy, which the penalty and the n-gram rule can change without touching
// the model's output. An index into it equals a token id only if the logits cover a single
// position.
std::vector<float> CoherePipeline::copyLogitsFloat32(const MLMultiArray& logits) {
  std::vector<float> scores(static_cast<std::size_t>(logits.count()));
  logits.copyTo(scores.data());
  return scores;
}

void CoherePipeline::applyRepetitionPenalty(std::vector<float>& scores, const std::vector<std::int32_t>& history,
                                            float penalty) {
  if (penalty == 1.0f || history.empty()) return;
  // The set makes the penalty independent of how often an id occurred; it is applied once per
  // distinct id.
  const std::set<std::int32_t> seen(history.begin(), history.end());
  for (auto id : seen) {
    if (id < 0 || static_cast<std::size_t>(id) >= scores.size()) continue;
    float& s = scores[static_cast<std::size_t>(id)];
    // Dividing a negative score would raise it, so the sign decides the operation. With penalty
    // 1.1, 2.2 drops to 2.0 and -2.0 to -2.2.
    s = s >= 0 ? s / penalty : s * penalty;
  }
}

// Bans ids that would complete an n-gram already in `history`. With n = 3 and history 5 7 9 5 7,
// the last two ids match those at index 0, so the 9 that followed is banned. For n = 1 there is no
// prefix and every id seen is banned; n below 1 turns the rule off.
void CoherePipeline::applyNoRepeatNgram(std::vector<float>& scores, const std::vector<std::int32_t>& history, int n) {
  if (n < 1 || history.size() + 1 < static_cast<std::size_t>(n)) return;
  auto ban = [&](std::int32_t id) {
    if (id >= 0 && static_cast<std::size_t>(id) < scores.size()) scores[static_cast<std::size_t>(id)] = -1.0e9f;
  };
  if (n == 1) {
    for (auto id : history) ban(id);
    return;
  }
  const std::size_t h = history.size(), prefix = static_cast<std::size_t>(n - 1);
  if (h < static_cast<std::size_t>(n)) return;  // no complete n-gram yet
  // The bound keeps history[i + prefix] inside the history and stops before the closing prefix
  // would be compared with itself.
  for (std::size_t i = 0; i + static_cast<std::size_t>(n) <= h; ++i)
    if (std::equal(history.begin() + static_cast<std::ptrdiff_t>(i), history.begin() + static_cast<std::ptrdiff_t>(i + prefix),
                   history.end() - static_cast<std::ptrdiff_t>(prefix)))
      ban(history[i + prefix]);
}

// Greedy decoding, one token per prediction. It returns on the end token (not included in the
// result), at maxNewTokens, or when the positions run out. encoderHidden needs at least two
// dimensions, which runEncoder has verified.
std::vector<std::int32_t> CoherePipeline::decodeCacheExternal(const std::shared_ptr<MLMultiArray>& encoderHidden,
                                                              int encoderValid, CohereAsrConfig::Language language,
                                                              int maxNewTokens, float repetitionPenalty,
                                                              int noRepeatNgram, const coreml::MLModel& decoder,
                                                              bool useStaticSelfMask) const {
  // Caches and both masks share one element type, read from the decoder's own description of
  // k_cache_0; float16 applies when the description gives none.
  MLMultiArrayDataType d = MLMultiArrayDataType::float16;
  const auto& inputs = decoder.modelDescription().inputDescriptionsByName;
  if (auto it = inputs.find("k_cache_0"); it != inputs.end() && it->second.type == coreml::MLFeatureType::multiArray &&
                                          it->second.multiArrayConstraint)
    d = it->second.multiArrayConstraint->dataType;

  const auto prompt = CohereAsrConfig::promptSequence(language);
  const int p = int(prompt.size());
  // At most maxNewTokens come back; with none allowed the decoder is not run at all.
  if (maxNewTokens < 1) return {};
  // Bounds the steps, prompt included, so that position ids stay within the cache. With a prompt
  // of 10 and 200 new tokens allowed, the limit is 108: steps 0 to 107 run, and steps 9 to 107
  // yield at most 99 tokens.
  const int limit = std::min(p + maxNewTokens, CohereAsrConfig::maxSeqLen);

  constexpr int layers = CohereAsrConfig::numDecoderLayers;
  const std::vector<std::int64_t> shape(std::begin(cacheShape), std::end(cacheShape));
  std::vector<std::shared_ptr<MLMultiArray>> keys, values;
  for (int i = 0; i < layers; ++i) {
    keys.push_back(std::make_shared<MLMultiArray>(shape, d));
    values.push_back(std::make_shared<MLMultiArray>(shape, d));
  }
  const int s = int(encoderHidden->shape()[1]);
  // Built once, because the encoder output is the same for every step; the self mask changes with
  // the step and is rebuilt inside the loop.
  const auto crossMask = buildCrossAttentionMask(s, encoderValid, d);

  std::vector<std::int32_t> history, generated;
  std::int32_t current = prompt[0];
  for (int step = 0;; ++step) {
    std::map<std::string, MLFeatureValue> features{
        {"input_ids", MLFeatureValue(scalarInt(current, {1, 1}))},
        {"position_ids", MLFeatureValue(scalarInt(step, {1, 1}))},
        {"encoder_hidden_states", MLFeatureValue(encoderHidden)},
        {"cross_attention_mask", MLFeatureValue(crossMask)},
        {"attention_mask", MLFeatureValue(buildSelfAttentionMask(step, useStaticSelfMask, d))}};
    for (int i = 0; i < layers; ++i) {
      features.emplace("k_cache_" + std::to_string(i), MLFeatureValue(keys[static_cast<std::size_t>(i)]));
      features.emplace("v_cache_" + std::to_string(i), MLFeatureValue(values[static_cast<std::size_t>(i)]));
    }
    auto out = decoder.prediction(MLDictionaryFeatureProvider(std::move(features)));
    auto logits = arrayOutput(*out, "logits");
    if (!logits) throw CohereAsrError::decodingFailed("Decoder output missing 'logits'");
    auto scores = copyLogitsFloat32(*logits);
    if (scores.empty()) throw CohereAsrError::decodingFailed("Decoder output 'logits' is empty");
    applyRepetitionPenalty(scores, history, repetitionPenalty);
    applyNoRepeatNgram(scores, history, noRepeatNgram);
    // Among equal scores max_element returns the first, so ties go to the lowest id.
    const auto g = static_cast<std::int32_t>(std::max_element(scores.begin(), scores.end()) - scores.begin());
    // Prompt ids enter the history as well, so the repetition penalty and the n-gram rule take
    // them into account.
    history.push_back(current);
    // Predictions made while earlier prompt tokens are fed serve just to fill the caches. The one
    // after the last prompt token, at step p - 1, is the first that counts.
    if (step >= p - 1) {
      if (g == CohereAsrConfig::SpecialTokens::eosToken) return generated;
      generated.push_back(g);
      if (int(generated.size()) >= maxNewTokens) return generated;
    }
    // The returned arrays replace the inputs for the next step; reusing the old ones would lose
    // the position just processed. On a return above, this is skipped because no further
    // prediction follows.
    for (int i = 0; i < layers; ++i) {
      auto k = arrayOutput(*out, "k_cache_" + std::to_string(i) + "_out");
      auto v = arrayOutput(*out, "v_cache_" + std::to_string(i) + "_out");
      if (!k || !v) throw CohereAsrError::decodingFailed("Missing updated cache for layer " + std::to_string(i));
      keys[static_cast<std::size_t>(i)] = std::move(k);
      values[static_cast<std::size_t>(i)] = std::move(v);
    }
    if (step + 1 == limit) return generated;
    // The known prompt token overrides the model's choice until the prompt is used up; from then
    // on each choice becomes the next input.
    current = step + 1 < p ? prompt[static_cast<std::size_t>(step + 1)] : g;
  }
}

}  // namespace kelmora
