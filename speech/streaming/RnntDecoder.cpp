/*
 * Runs a greedy transducer decode over encoder frames and turns the resulting token ids into text.
 * For each frame, decodeWithEOU feeds the last token and the recurrent state to the decoder model,
 * then passes that result with the frame to the joint model, which picks a token. The token and
 * the new state are kept only when the pick is neither blank nor end of utterance, and they carry
 * over to the next call until resetState or restoreState changes them. Tokenizer maps ids to text
 * through a checked JSON vocabulary, and the StreamingAsrUtils helpers work on vectors the caller
 * owns.
 */
#include "speech/streaming/RnntDecoder.h"

#include <charconv>
#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/coreml/MLFeatureProvider.h"

namespace kelmora {

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

// An absent output and one that is not an array raise the same error, so callers can dereference
// the returned pointer without a check.
std::shared_ptr<MLMultiArray> output(const coreml::MLFeatureProvider& from, const std::string& name) {
  auto value = from.featureValue(name);
  if (!value || !value->multiArrayValue()) throw RnntDecoderError::missingOutput(name);
  return value->multiArrayValue();
}

// A state output must be float32 with exactly the state's 640 values.
std::shared_ptr<MLMultiArray> stateOutput(const coreml::MLFeatureProvider& from, const std::string& name) {
  auto array = output(from, name);
  // The count check keeps the flat copy in decodeWithEOU, which runs over all 640 state values,
  // inside the model's array.
  if (array->dataType() != MLMultiArrayDataType::float32 || array->count() != RnntDecoder::layers * RnntDecoder::hiddenSize)
    throw RnntDecoderError::invalidOutput("\"" + name + "\" is not float32 with 640 values");
  return array;
}

// Accepts an optional sign followed by decimal digits only: "12" and "+12" both give 12, while "",
// "-" and "12a" give false.
bool parseId(const std::string& key, std::int64_t& id) {
  if (key.empty()) return false;
  std::size_t start = (key[0] == '+' || key[0] == '-') ? 1 : 0;
  if (start == key.size()) return false;
  for (std::size_t i = start; i < key.size(); ++i)
    if (key[i] < '0' || key[i] > '9') return false;
  // std::from_chars reads a minus sign but rejects a plus, so a plus is stepped over here.
  const char* first = key.data() + (key[0] == '+' ? 1 : 0);
  auto [end, ec] = std::from_chars(first, key.data() + key.size(), id);
  // A number too large for 64 bits sets ec and is refused like any other bad key.
  return ec == std::errc() && end == key.data() + key.size();
}

}  // namespace

RnntDecoderError RnntDecoderError::missingOutput(const std::string& name) {
  return RnntDecoderError("RNNT decoder missing expected output: " + name);
}
RnntDecoderError RnntDecoderError::invalidOutput(const std::string& what) {
  return RnntDecoderError("RNNT decoder output is malformed: " + what);
}

RnntDecoder::RnntDecoder(std::shared_ptr<coreml::MLModel> decoderModel, std::shared_ptr<coreml::MLModel> jointModel)
    : decoderModel_(std::move(decoderModel)), jointModel_(std::move(jointModel)) {
  hState_ = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{layers, 1, hiddenSize}, MLMultiArrayDataType::float32);
  cState_ = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{layers, 1, hiddenSize}, MLMultiArrayDataType::float32);
  resetState();
}

// A stream begins with zeroed state and blank as the previous token, since no real token precedes
// the first one.
void RnntDecoder::resetState() {
  for (std::int64_t i = 0; i < hState_->count(); ++i) hState_->setValue(0.0, i);
  for (std::int64_t i = 0; i < cState_->count(); ++i) cState_->setValue(0.0, i);
  lastToken_ = blankId;
}

RnntDecoder::SavedState RnntDecoder::saveState() const {
  SavedState saved;
  // copyTo gets a bare pointer, so both vectors must have their full size before the copies.
  saved.h.resize(static_cast<std::size_t>(hState_->count()));
  saved.c.resize(static_cast<std::size_t>(cState_->count()));
  hState_->copyTo(saved.h.data());
  cState_->copyTo(saved.c.data());
  saved.lastToken = lastToken_;
  return saved;
}

// The pointers carry no length, so `saved` must come from saveState, with as many values as the
// state arrays hold.
void RnntDecoder::restoreState(const SavedState& saved) {
  hState_->copyFrom(saved.h.data());
  cState_->copyFrom(saved.c.data());
  lastToken_ = saved.lastToken;
}

DecodeResult RnntDecoder::decodeWithEOU(const MLMultiArray& encoderOutput, std::int64_t /*timeOffset*/,
                                        std::int64_t skipFrames, std::optional<std::int64_t> validOutLen) {
  const auto& shape = encoderOutput.shape();
  if (shape.size() != 3 || shape[0] < 1 || encoderOutput.dataType() != MLMultiArrayDataType::float32)
    throw RnntDecoderError::invalidOutput("the encoder output is not float32 [1, H, T]");
  const std::int64_t H = shape[1], T = shape[2];
  // With T = 10, validOutLen = 7 and skipFrames = 2, frames 2 to 6 are decoded; a validOutLen
  // above T is cut to T.
  const std::int64_t end = validOutLen ? std::min(T, *validOutLen) : T;
  DecodeResult result;
  if (end <= skipFrames) return result;

  auto targets = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, 1}, MLMultiArrayDataType::int32);
  auto targetLength = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1}, MLMultiArrayDataType::int32);
  targetLength->setValue(1, 0);
  std::vector<std::int64_t> tokens;
  for (std::int64_t t = std::max<std::int64_t>(skipFrames, 0); t < end; ++t) {
    // Column t of the [1, H, T] output is gathered into an array of its own, because the joint
    // model takes one frame at a time.
    auto encoderStep = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, H, 1}, MLMultiArrayDataType::float32);
    for (std::int64_t i = 0; i < H; ++i) encoderStep->setValue(encoderOutput.valueAt({0, i, t}), i);
    // The bound makes decoding move to the next frame even if the joint model never answers blank.
    for (int symbol = 0; symbol < maxSymbolsPerStep; ++symbol) {
      targets->setValue(lastToken_, 0);
      coreml::MLDictionaryFeatureProvider decoderInputs({{"targets", coreml::MLFeatureValue(targets)},
                                                         {"target_length", coreml::MLFeatureValue(targetLength)},
                                                         {"h_in", coreml::MLFeatureValue(hState_)},
                                                         {"c_in", coreml::MLFeatureValue(cState_)}});
      auto decoded = decoderModel_->prediction(decoderInputs);
      auto step = output(*decoded, "decoder");
      if (step->dataType() != MLMultiArrayDataType::float32 || step->shape().size() != 3 || step->count() < 1)
        throw RnntDecoderError::invalidOutput("\"decoder\" is not float32 [1, D, U]");
      // When the decoder returns several steps, only the last one, U - 1, reflects the whole
      // input, and the joint model gets just that step.
      if (step->shape()[2] >= 2) {
        const std::int64_t D = step->shape()[1], U = step->shape()[2];
        auto last = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, D, 1}, MLMultiArrayDataType::float32);
        for (std::int64_t i = 0; i < D; ++i) last->setValue(step->valueAt({0, i, U - 1}), i);
        step = last;
      }
      coreml::MLDictionaryFeatureProvider jointInputs({{"encoder_step", coreml::MLFeatureValue(encoderStep)},
                                                       {"decoder_step", coreml::MLFeatureValue(step)}});
      auto joint = jointModel_->prediction(jointInputs);
      auto tokenArray = output(*joint, "token_id");
      if (tokenArray->count() < 1) throw RnntDecoderError::invalidOutput("\"token_id\" is empty");
      const auto k = static_cast<std::int64_t>(tokenArray->valueAt(0));
      // Tokens found so far are returned and later frames stay unread. lastToken_ and the state
      // are not yet touched by this step.
      if (k == eouId) {
        result.tokenIds = std::move(tokens);
        result.eouDetected = true;
        return result;
      }
      // On blank the new decoder state is dropped, so the next frame starts again from the same
      // token and state.
      if (k == blankId) break;
      // Both outputs are fetched and checked before anything changes, so a bad "c_out" cannot
      // leave h updated without c. Earlier tokens of the same call have already changed the state,
      // which is what saveState is for.
      auto h = stateOutput(*decoded, "h_out");
      auto c = stateOutput(*decoded, "c_out");
      tokens.push_back(k);
      lastToken_ = static_cast<std::int32_t>(k);
      for (std::int64_t i = 0; i < hState_->count(); ++i) hState_->setValue(h->valueAt(i), i);
      for (std::int64_t i = 0; i < cState_->count(); ++i) cState_->setValue(c->valueAt(i), i);
    }
  }
  result.tokenIds = std::move(tokens);
  return result;
}

Tokenizer::Tokenizer(const std::filesystem::path& vocabPath) {
  std::error_code ec;
  // The size is checked before reading, so an oversized file is refused without being loaded into
  // memory.
  const auto size = std::filesystem::file_size(vocabPath, ec);
  if (ec) throw std::runtime_error("Cannot read vocabulary file " + vocabPath.string() + ": " + ec.message());
  if (size > maxFileBytes) throw std::runtime_error("Vocabulary file " + vocabPath.string() + " is too large");
  std::ifstream in(vocabPath, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot read vocabulary file " + vocabPath.string());
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto json = nlohmann::json::parse(text);
  if (!json.is_object()) throw std::runtime_error("Vocabulary file " + vocabPath.string() + " is not a JSON object");
  for (const auto& [key, value] : json.items()) {
    if (!value.is_string())
      throw std::runtime_error("Vocabulary file " + vocabPath.string() + ": the value of \"" + key + "\" is not a text");
    vocab_[key] = value.get<std::string>();
    std::int64_t id = 0;
    // Keys that are not numbers stay in vocab_ only. Keys such as "7" and "+7" name the same id,
    // and the one visited later wins.
    if (parseId(key, id)) idToToken_[id] = value.get<std::string>();
  }
}

std::string Tokenizer::decode(const std::vector<std::int64_t>& ids) const {
  std::string text;
  // Ids missing from the vocabulary add nothing to the text.
  for (auto id : ids)
    if (auto found = idToToken_.find(id); found != idToToken_.end()) text += found->second;
  const std::string mark = "\xE2\x96\x81";
  // Working on the joined text also finds a mark whose bytes are split between two tokens.
  for (std::size_t at = 0; (at = text.find(mark, at)) != std::string::npos;) text.replace(at, mark.size(), " ");
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

namespace StreamingAsrUtils {

void appendAudio(const AudioPcmBuffer& buffer, const AudioConverter& converter, std::vector<float>& to) {
  const auto samples = converter.resampleBuffer(buffer);
  to.insert(to.end(), samples.begin(), samples.end());
}

void resetSharedState(std::vector<float>& audioBuffer, std::vector<std::int64_t>& accumulatedTokenIds,
                      std::int64_t& processedChunks) {
  audioBuffer.clear();
  accumulatedTokenIds.clear();
  processedChunks = 0;
}

bool processRemainingAudio(std::vector<float>& audioBuffer, std::int64_t chunkSamples,
                           const std::function<void(const std::vector<float>&)>& processChunk) {
  if (audioBuffer.empty()) return false;
  const auto n = static_cast<std::size_t>(std::max<std::int64_t>(chunkSamples, 0));
  // A short buffer is padded with silence: 300 samples with a chunk of 1000 gain 700 zeros.
  if (audioBuffer.size() < n) audioBuffer.resize(n, 0.0f);
  processChunk(std::vector<float>(audioBuffer.begin(), audioBuffer.begin() + static_cast<std::ptrdiff_t>(n)));
  // Cleared only after the call returns, so if processChunk throws, the buffer keeps its samples.
  audioBuffer.clear();
  return true;
}

}  // namespace StreamingAsrUtils

}  // namespace kelmora
