/*
 * Transcribes audio samples or a mel spectrogram with an audio encoder and a stateful decoder.
 * transcribeMel drives the path: encodeAudio produces feature rows, these replace the audio
 * placeholders in the embedded prompt, generate picks tokens greedily, and decodeTokens turns them
 * into text. The loaded models and the mel extractor are shared state guarded by lock_, so
 * transcriptions run one at a time and a model swap waits for the current one. Models must be set
 * before the first transcription, or it throws.
 */
#include "speech/pipelines/Qwen3AsrManager.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "platform/text/Utf8.h"
#include "speech/pipelines/detail/Journal.h"
#include "speech/pipelines/detail/TextFiles.h"

namespace kelmora {

using coreml::MLDictionaryFeatureProvider;
using coreml::MLFeatureValue;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using pipelines::detail::format;
using platformlog::Priority;
namespace cfg = Qwen3AsrConfig;

namespace {

constexpr const char* category = "Qwen3AsrManager";
void log(Priority priority, const std::string& message) { pipelines::detail::journal(priority, category, message); }

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// encodeAudio fills its array only partly and generate leaves the step mask unwritten, so both
// rely on a new array holding zeros.
std::shared_ptr<MLMultiArray> floatArray(std::vector<std::int64_t> shape) {
  return std::make_shared<MLMultiArray>(std::move(shape), MLMultiArrayDataType::float32);
}

// Gives null for a missing output, one of another type or one without an array, so each caller can
// raise the error that fits its model.
std::shared_ptr<MLMultiArray> arrayOutput(const coreml::MLFeatureProvider& out, const std::string& name) {
  auto value = out.featureValue(name);
  if (!value || value->type() != coreml::MLFeatureType::multiArray || !value->multiArrayValue()) return nullptr;
  return value->multiArrayValue();
}

// The byte-level alphabet: the byte each of the 256 characters stands for (-1: none).
const std::vector<int>& byteOfCharacter() {
  static const std::vector<int> table = [] {
    // 188 bytes stand for themselves and the other 68 take the characters from 256 up in byte
    // order, hence 256 + 68 = 324 slots. Space (32) is the 33rd of those, so it is written as
    // character 288. Slots such as 32 or 173 keep -1, as no byte is written with them.
    std::vector<int> t(324, -1);
    int next = 256;
    for (int b = 0; b < 256; ++b) {
      const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
      t[static_cast<std::size_t>(printable ? b : next++)] = b;
    }
    return t;
  }();
  return table;
}

// Index of the largest of the first `count` scores (the lowest index among equals).
std::int32_t argmax(const MLMultiArray& logits, std::vector<float>& scratch) {
  // Sized for the whole output because copyTo writes all of it. The caller keeps the buffer
  // between steps, which avoids a new allocation per token.
  scratch.resize(static_cast<std::size_t>(logits.count()));
  logits.copyTo(scratch.data());
  // Values past the vocabulary are ignored. The output must hold at least vocabSize scores, which
  // checkedLogits confirms before calling.
  const auto end = scratch.begin() + cfg::vocabSize;
  return static_cast<std::int32_t>(std::max_element(scratch.begin(), end) - scratch.begin());
}

}  // namespace

// --- Qwen3RoPE ---

Qwen3RoPE::Qwen3RoPE() {
  // Frequencies fall geometrically with k: k = 0 gives 1, and k = headDim / 4 gives 1 /
  // sqrt(1000000) = 0.001. They are computed in double and narrowed once.
  invFreq.resize(headDim / 2);
  for (int k = 0; k < headDim / 2; ++k)
    invFreq[static_cast<std::size_t>(k)] = float(1.0 / std::pow(cfg::ropeTheta, double(2 * k) / double(headDim)));
  // Both tables are flat, one row of headDim values per position, so position p starts at p *
  // headDim.
  cosTable.resize(static_cast<std::size_t>(maxPosition) * headDim);
  sinTable.resize(cosTable.size());
  for (int p = 0; p < maxPosition; ++p) {
    float* c = cosTable.data() + static_cast<std::size_t>(p) * headDim;
    float* s = sinTable.data() + static_cast<std::size_t>(p) * headDim;
    for (int k = 0; k < headDim / 2; ++k) {
      const float angle = float(p) * invFreq[static_cast<std::size_t>(k)];
      // Each value is written to both halves of the row. Position 0 gives a row of ones for cosine
      // and zeros for sine.
      c[k] = c[k + headDim / 2] = std::cos(angle);
      s[k] = s[k + headDim / 2] = std::sin(angle);
    }
  }
}

void Qwen3RoPE::fill(std::int64_t position, float* cosPtr, float* sinPtr) const {
  // Positions within the table are copied; others, negative ones included, are computed below with
  // the same float formula, so values do not jump at the table's edge. Both buffers must have room
  // for headDim floats.
  if (position >= 0 && position < maxPosition) {
    std::copy_n(cosTable.data() + position * headDim, headDim, cosPtr);
    std::copy_n(sinTable.data() + position * headDim, headDim, sinPtr);
    return;
  }
  for (int k = 0; k < headDim / 2; ++k) {
    const float angle = invFreq[static_cast<std::size_t>(k)] * float(position);
    cosPtr[k] = cosPtr[k + headDim / 2] = std::cos(angle);
    sinPtr[k] = sinPtr[k + headDim / 2] = std::sin(angle);
  }
}

std::pair<std::vector<float>, std::vector<float>> Qwen3RoPE::computeRange(std::int64_t startPosition, std::int64_t count) const {
  // A negative count gives two empty vectors. The second is sized from the first, so the
  // declaration order matters.
  std::vector<float> c(static_cast<std::size_t>(std::max<std::int64_t>(count, 0)) * headDim),
      s(c.size());
  for (std::int64_t i = 0; i < count; ++i) fill(startPosition + i, c.data() + i * headDim, s.data() + i * headDim);
  return {std::move(c), std::move(s)};
}

std::pair<std::vector<float>, std::vector<float>> Qwen3RoPE::compute(std::int64_t position) const {
  return computeRange(position, 1);
}

// --- Qwen3AsrManager ---

void Qwen3AsrManager::loadModels(const std::filesystem::path& from, coreml::MLComputeUnits computeUnits) {
  auto loaded = Qwen3AsrModels::load(from, computeUnits);  // outside the lock: a failure keeps the old set
  setModels(std::move(loaded));
  log(Priority::info, "Qwen3-ASR models (2-model pipeline) loaded successfully");
}

void Qwen3AsrManager::setModels(Qwen3AsrModels models) {
  // Waits for a running transcription to finish, since that one uses models_ throughout.
  std::lock_guard lock(lock_);
  models_ = std::move(models);
}

std::string Qwen3AsrManager::transcribe(const std::vector<float>& audioSamples, const std::optional<std::string>& language,
                                        std::int64_t maxNewTokens) {
  // Held from here on because the mel extractor is shared as well. The work then goes to
  // transcribeMel and not to the mel overload, which would take lock_ again.
  std::lock_guard lock(lock_);
  auto mel = melExtractor_.compute(audioSamples);
  if (mel.empty()) throw Qwen3AsrError::generationFailed("Audio too short to extract mel spectrogram");
  return transcribeMel(mel, language, maxNewTokens);
}

std::string Qwen3AsrManager::transcribe(const std::vector<float>& audioSamples, std::optional<cfg::Language> language,
                                        std::int64_t maxNewTokens) {
  // Passes the language on by its English name, which languageFrom maps back to the same value.
  // The typed optional also selects the string overload, and that one takes the lock.
  std::optional<std::string> text;
  if (language) text = cfg::englishName(*language);
  return transcribe(audioSamples, text, maxNewTokens);
}

std::string Qwen3AsrManager::transcribe(const std::vector<std::vector<float>>& melSpectrogram,
                                        const std::optional<std::string>& language, std::int64_t maxNewTokens) {
  std::lock_guard lock(lock_);
  return transcribeMel(melSpectrogram, language, maxNewTokens);
}

std::string Qwen3AsrManager::transcribeMel(const std::vector<std::vector<float>>& mel,
                                           const std::optional<std::string>& languageText, std::int64_t maxNewTokens) {
  // The caller must already hold lock_; this method reads models_ without taking it.
  if (!models_) throw Qwen3AsrError::generationFailed("Models not loaded");
  const auto start = std::chrono::steady_clock::now();
  std::optional<cfg::Language> language;
  // An unrecognised language is logged and not thrown: the prompt is then built without an
  // instruction, as if none had been given.
  if (languageText) {
    language = cfg::languageFrom(*languageText);
    if (!language) log(Priority::error, format("Unknown language '%s', using automatic detection", languageText->c_str()));
  }
  const auto audioStart = std::chrono::steady_clock::now();
  std::int64_t frames = 0;
  // Must come before the prompt, because the frame count decides how many placeholders the prompt
  // gets.
  const auto audio = encodeAudio(mel, frames);
  const double audioSeconds = secondsSince(audioStart);

  const auto prompt = cfg::buildPromptTokens(frames, language);
  const auto promptLength = static_cast<std::int64_t>(prompt.size());
  const auto embedStart = std::chrono::steady_clock::now();
  // One flat row of hiddenSize values per prompt id, in prompt order.
  auto rows = models_->embeddingWeights->embeddings(prompt);
  const std::size_t width = cfg::hiddenSize;
  std::int64_t frame = 0;
  // Overwrites the placeholder rows with audio rows in order. The direct copy needs
  // encoderOutputDim and hiddenSize to be equal, both 1024 here. Without a language the first
  // placeholder has index 9, so frame 0 lands at offset 9 * 1024 = 9216.
  for (std::size_t i = 0; i < prompt.size() && frame < frames; ++i)
    if (prompt[i] == cfg::audioTokenId) {
      std::copy_n(audio.data() + static_cast<std::size_t>(frame) * width, width, rows.data() + i * width);
      ++frame;
    }
  const double embedSeconds = secondsSince(embedStart);

  const auto genStart = std::chrono::steady_clock::now();
  const auto tokens = generate(rows, promptLength, maxNewTokens);
  const double genSeconds = secondsSince(genStart);
  auto text = decodeTokens(tokens, models_->vocabulary);
  log(Priority::debug, format("Timing: audio=%.2fs embed=%.2fs gen=%.2fs total=%.2fs prompt=%ld decoded=%ld", audioSeconds,
                              embedSeconds, genSeconds, secondsSince(start), long(promptLength), long(tokens.size())));
  return text;
}

std::vector<float> Qwen3AsrManager::encodeAudio(const std::vector<std::vector<float>>& mel, std::int64_t& frames) const {
  frames = 0;
  std::vector<float> out;
  // Empty input yields no rows and zero frames, so the prompt holds the audio start and end
  // markers with nothing between them.
  if (mel.empty() || mel[0].empty()) return out;
  // The first band's length sets the frame count for all bands.
  const auto t = static_cast<std::int64_t>(mel[0].size());
  const std::int64_t bands = cfg::numMelBins, window = cfg::melWindowSize, width = cfg::encoderOutputDim;
  // Each window is encoded on its own, without overlap: 250 mel frames become windows of 100, 100
  // and 50.
  for (std::int64_t s = 0; s < t; s += window) {
    const std::int64_t w = std::min(t, s + window) - s;
    // The encoder is given a full window each time, so a short last one is padded. A new array per
    // window keeps the previous window's values out of that padding.
    auto input = floatArray({1, bands, window});
    float* dst = static_cast<float*>(input->dataPointer());
    // The bounds also cover missing bands and rows shorter than the first; their cells keep the
    // array's initial values.
    for (std::int64_t m = 0; m < bands && m < std::int64_t(mel.size()); ++m) {
      const auto& row = mel[static_cast<std::size_t>(m)];
      for (std::int64_t i = 0; i < w && s + i < std::int64_t(row.size()); ++i) dst[m * window + i] = row[static_cast<std::size_t>(s + i)];
    }
    auto result = models_->audioEncoder->prediction(MLDictionaryFeatureProvider({{"mel_input", MLFeatureValue(input)}}));
    auto features = arrayOutput(*result, "audio_features");
    if (!features) throw Qwen3AsrError::encoderFailed("No audio_features output");
    // A short window counts one output frame per started group of 8 mel frames: 50 gives (50 + 7)
    // / 8 = 7. With two full windows before it, 250 mel frames give 13 + 13 + 7 = 33.
    const std::int64_t produced = w == window ? cfg::outputFramesPerWindow : (w + cfg::convDownsampleFactor - 1) / cfg::convDownsampleFactor;
    // Checked first because the insert below reads produced * width values and would otherwise run
    // past the end of the copy.
    if (features->count() < produced * width)
      throw Qwen3AsrError::encoderFailed("audio_features holds " + std::to_string(features->count()) + " values; " +
                                         std::to_string(produced * width) + " are needed");
    std::vector<float> all(static_cast<std::size_t>(features->count()));
    features->copyTo(all.data());
    // Keeps only the rows that belong to real input; what the encoder made from padding is
    // dropped.
    out.insert(out.end(), all.begin(), all.begin() + produced * width);
    frames += produced;
  }
  return out;
}

std::vector<std::int32_t> Qwen3AsrManager::generate(const std::vector<float>& rows, std::int64_t promptLength,
                                                    std::int64_t maxNewTokens) const {
  const auto& decoder = *models_->decoderStateful;
  // A new state per call, so nothing cached for an earlier utterance reaches this one.
  auto state = decoder.makeState();
  if (promptLength < 1) throw Qwen3AsrError::generationFailed("Empty prompt");
  // Prompt and new tokens share the cache of 512 positions: a prompt of 48 leaves at most 464
  // tokens, or maxNewTokens if that is smaller.
  const std::int64_t budget = std::min(maxNewTokens, cfg::maxCacheSeqLen - promptLength);
  if (budget < 1)
    throw Qwen3AsrError::generationFailed("Prompt length " + std::to_string(promptLength) + " exceeds cache capacity " +
                                          std::to_string(cfg::maxCacheSeqLen));
  const std::int64_t width = cfg::hiddenSize, head = Qwen3RoPE::headDim, l = promptLength;
  std::vector<float> scratch;
  // Turns a decoder output into the next token id, checking presence and size before argmax reads
  // the scores. Prefill and the step loop both use it.
  auto checkedLogits = [&](const coreml::MLFeatureProvider& out) {
    auto logits = arrayOutput(out, "logits");
    if (!logits) throw Qwen3AsrError::decoderFailed("Missing logits from stateful decoder");
    if (logits->count() < cfg::vocabSize)
      throw Qwen3AsrError::decoderFailed("logits hold " + std::to_string(logits->count()) + " values; " +
                                         std::to_string(cfg::vocabSize) + " are needed");
    return argmax(*logits, scratch);
  };

  const auto prefillStart = std::chrono::steady_clock::now();
  auto hidden = floatArray({1, l, width});
  // rows must hold exactly promptLength * hiddenSize values, the size of this array; the copy
  // itself does not check.
  std::copy(rows.begin(), rows.end(), static_cast<float*>(hidden->dataPointer()));
  auto [cosRows, sinRows] = rope_.computeRange(0, l);
  auto cosArray = floatArray({1, l, head}), sinArray = floatArray({1, l, head});
  cosArray->copyFrom(cosRows.data());
  sinArray->copyFrom(sinRows.data());
  auto mask = floatArray({1, 1, l, l});
  float* m = static_cast<float*>(mask->dataPointer());
  // Causal mask: each position sees itself and earlier ones, and later ones get a large negative
  // value. For three tokens the row of the second is 0, 0, -1e9.
  for (std::int64_t r = 0; r < l; ++r)
    for (std::int64_t c = 0; c < l; ++c) m[r * l + c] = c <= r ? 0.0f : -1e9f;
  auto first = decoder.prediction(MLDictionaryFeatureProvider({{"hidden_states", MLFeatureValue(hidden)},
                                                               {"position_cos", MLFeatureValue(cosArray)},
                                                               {"position_sin", MLFeatureValue(sinArray)},
                                                               {"attention_mask", MLFeatureValue(mask)}}),
                                  *state);
  // Running the whole prompt already yields the first new token, which is why the loop below
  // starts at step 1.
  std::int32_t token = checkedLogits(*first);
  log(Priority::debug, format("Prefill: %.3fs for %ld tokens", secondsSince(prefillStart), long(l)));
  // An end token straight away means there is nothing to transcribe, and the result is empty.
  if (cfg::isEosToken(token)) return {};
  std::vector<std::int32_t> kept{token};

  const auto decodeStart = std::chrono::steady_clock::now();
  // Made once per utterance and overwritten each step.
  auto stepHidden = floatArray({1, 1, width}), stepCos = floatArray({1, 1, head}), stepSin = floatArray({1, 1, head});
  // The prompt filled positions 0 to l - 1, so the first generated token is fed at position l.
  std::int64_t position = l;
  // A budget of 464 allows 463 further decoder calls, each adding at most one token to the first.
  // The last token kept is not fed back, so the cache limit holds.
  for (std::int64_t step = 1; step < budget; ++step) {
    models_->embeddingWeights->embeddingInto(token, static_cast<float*>(stepHidden->dataPointer()));
    rope_.fill(position, static_cast<float*>(stepCos->dataPointer()), static_cast<float*>(stepSin->dataPointer()));
    // Advanced before the mask is made, so the mask covers all earlier positions plus the current
    // one: after a prompt of 48, the first step's mask is 49 wide.
    ++position;
    // Left at zero, as a single newest token has no later positions to hide. It cannot be reused
    // like the arrays above because its width grows with each step.
    auto stepMask = floatArray({1, 1, 1, position});
    auto out = decoder.prediction(MLDictionaryFeatureProvider({{"hidden_states", MLFeatureValue(stepHidden)},
                                                               {"position_cos", MLFeatureValue(stepCos)},
                                                               {"position_sin", MLFeatureValue(stepSin)},
                                                               {"attention_mask", MLFeatureValue(stepMask)}}),
                                  *state);
    token = checkedLogits(*out);
    // The end token stops the loop without being kept.
    if (cfg::isEosToken(token)) break;
    kept.push_back(token);
  }
  const double decodeSeconds = secondsSince(decodeStart);
  // kept holds at least the first token here, so the division is defined.
  log(Priority::debug, format("Decode: %.3fs for %ld tokens (%.1fms/tok)", decodeSeconds, long(kept.size()),
                              decodeSeconds * 1000.0 / double(kept.size())));
  return kept;
}

std::string Qwen3AsrManager::decodeTokens(const std::vector<std::int32_t>& tokens,
                                          const std::map<std::int64_t, std::string>& vocabulary) {
  auto begin = tokens.begin();
  // Text starts after the first marker token, and what precedes it is discarded. Without a marker
  // all tokens are used.
  if (auto marker = std::find(tokens.begin(), tokens.end(), std::int32_t(cfg::asrTextTokenId)); marker != tokens.end())
    begin = marker + 1;
  std::string joined;
  // Ids the vocabulary does not contain are skipped.
  for (auto it = begin; it != tokens.end(); ++it)
    if (auto found = vocabulary.find(*it); found != vocabulary.end()) joined += found->second;
  const auto& alphabet = byteOfCharacter();
  std::string bytes;
  // Pieces are joined before mapping because the bytes of one character may be spread over several
  // tokens; converting them singly would break it. utf8::next moves i forward, and characters
  // outside the alphabet are dropped. Character 288, for example, becomes a space.
  for (std::size_t i = 0; i < joined.size();) {
    auto c = utf8::next(joined, i);
    if (c && *c < alphabet.size() && alphabet[*c] >= 0) bytes += static_cast<char>(alphabet[*c]);
  }
  // Bytes that are not UTF-8 become U+FFFD; the rest of the text stays.
  return pipelines::detail::trimWhitespaceAndNewlines(utf8::repair(bytes));
}

}  // namespace kelmora
