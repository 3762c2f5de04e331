/*
 * Turns a word into phoneme tokens by encoding its characters once and then letting the decoder
 * pick one id at a time, each pick fed back as input. Both public calls take the mutex first and
 * then run the lazy load, which fills the vocabulary tables, special ids and two models that later
 * calls reuse. The vocabulary serves both ends: characters to ids before the encoder, ids to
 * phonemes after the decoder. Load and prediction failures are thrown, while a word that yields no
 * phonemes gives an empty optional.
 */
#include "speech/synthesis-text/G2PModel.h"

#include <limits>

#include "platform/coreml/CoreML.h"
#include "speech/synthesis-text/TtsFiles.h"
#include "speech/synthesis-text/TtsPreprocessingResult.h"
#include "speech/synthesis-text/TtsJournal.h"
#include "speech/synthesis-text/TtsUnicode.h"
#include "speech/synthesis-text/detail/G2PDecoding.h"

namespace kelmora {

namespace fs = std::filesystem;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

G2PModel::G2PModelError G2PModel::G2PModelError::vocabLoadFailed(const std::string& message) {
  return G2PModelError("Failed to load G2P g2p_vocab.json: " + message);
}
G2PModel::G2PModelError G2PModel::G2PModelError::modelLoadFailed(const std::string& message) {
  return G2PModelError("Failed to load G2P CoreML model: " + message);
}
G2PModel::G2PModelError G2PModel::G2PModelError::encoderPredictionFailed() {
  return G2PModelError("G2P encoder prediction failed.");
}
G2PModel::G2PModelError G2PModel::G2PModelError::decoderPredictionFailed() {
  return G2PModelError("G2P decoder prediction failed.");
}


namespace {

// 4 MiB, the size cap handed to the file reader.
constexpr std::size_t maxVocabularyBytes = 4u << 20;

// Unsigned values are tested first because `is_number_integer` is true for them too, and reading a
// huge one as signed could wrap to a negative that passes the range check. 2147483647 is accepted;
// 2147483648 and 3.0 give none.
std::optional<std::int64_t> int32Value(const nlohmann::json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i < std::numeric_limits<std::int32_t>::min() || i > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
    return i;
  }
  return std::nullopt;
}

// `copyFrom` receives a bare pointer without a length, so the product of `shape` must equal
// `values.size()`.
std::shared_ptr<MLMultiArray> intArray(const std::vector<std::int64_t>& shape, const std::vector<std::int32_t>& values) {
  auto a = std::make_shared<MLMultiArray>(shape, MLMultiArrayDataType::int32);
  a->copyFrom(values.data());
  return a;
}

}  // namespace

G2PModel& G2PModel::shared() {
  static G2PModel instance;
  return instance;
}

G2PModel::G2PModel(std::optional<fs::path> folder) : folder_(std::move(folder)) {}
G2PModel::~G2PModel() = default;

// Both tables are built in locals and moved into the members after all their entries have passed,
// so a malformed table throws without leaving a half-filled vocabulary behind.
void G2PModel::loadVocabulary(const fs::path& file) {
  const nlohmann::json json = tts::parseUntrustedJson(tts::readFileCapped(file, maxVocabularyBytes));
  auto invalid = [] { return G2PModelError::vocabLoadFailed("invalid JSON structure"); };
  if (!json.is_object()) throw invalid();
  const auto g = json.find("grapheme_to_id");
  const auto p = json.find("id_to_phoneme");
  if (g == json.end() || !g->is_object() || p == json.end() || !p->is_object()) throw invalid();
  std::unordered_map<std::string, std::int64_t> graphemes;
  for (const auto& [key, value] : g->items()) {
    if (!value.is_number_integer()) throw invalid();
    const auto id = int32Value(value);
    // A value that is no integer rejects the whole file, but an integer outside 32 bits costs just
    // its own entry.
    if (!id) continue;  // beyond 32 bits
    // Lookup goes character by character, so a longer key could not be matched and is left out.
    if (tts::characters(key).size() == 1) graphemes[key] = *id;
  }
  std::unordered_map<std::int64_t, std::string> phonemes;
  for (const auto& [key, value] : p->items()) {
    if (!value.is_string()) throw invalid();
    // JSON object keys are strings, so "7" is parsed to 7 here; keys that do not parse or do not
    // fit 32 bits are skipped.
    const auto id = parseInteger(key);
    if (!id || *id < std::numeric_limits<std::int32_t>::min() || *id > std::numeric_limits<std::int32_t>::max()) continue;
    phonemes[*id] = value.get<std::string>();
  }
  graphemeToId_ = std::move(graphemes);
  idToPhoneme_ = std::move(phonemes);
  // A special id that is absent or unusable keeps its present value, which on a first load is the
  // header default of 1, 2 or 3.
  auto special = [&](const char* name, std::int64_t& target) {
    if (const auto it = json.find(name); it != json.end())
      if (const auto id = int32Value(*it)) target = *id;
  };
  special("bos_token_id", bosTokenId_);
  special("eos_token_id", eosTokenId_);
  special("unk_token_id", unkTokenId_);
  logger_.info("Loaded G2P vocab (" + std::to_string(graphemeToId_->size()) + " graphemes, " +
               std::to_string(idToPhoneme_->size()) + " phonemes)");
}

void G2PModel::loadIfNeeded() {
  // All three parts must be present. If a load fails halfway, the next call starts again from the
  // vocabulary file.
  if (graphemeToId_ && encoder_ && decoder_) return;
  const fs::path folder = folder_ ? *folder_ : kokoroModelFolder();
  const fs::path vocab = folder / "g2p_vocab.json";
  std::error_code ec;
  if (!fs::exists(vocab, ec)) throw G2PModelError::vocabLoadFailed("g2p_vocab.json not found at " + vocab.string());
  loadVocabulary(vocab);
  // Both models are looked for before either is loaded, so a missing decoder is reported without
  // first paying for the encoder.
  for (const char* name : {"G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc"})
    if (!fs::exists(folder / name, ec))
      throw G2PModelError::modelLoadFailed(std::string(name) + " not found at " + (folder / name).string());
  coreml::MLModelConfiguration configuration;
  configuration.computeUnits = coreml::MLComputeUnits::cpuOnly;
  encoder_ = coreml::MLModel::load(folder / "G2PEncoder.mlmodelc", configuration);
  decoder_ = coreml::MLModel::load(folder / "G2PDecoder.mlmodelc", configuration);
  logger_.info("Loaded G2P CoreML models");
}

void G2PModel::ensureModelsAvailable() {
  std::lock_guard lock(mutex_);
  loadIfNeeded();
}

std::optional<std::vector<std::string>> G2PModel::phonemize(const std::string& word) {
  // The lock covers loading and the whole inference. `std::mutex` is not recursive, so code below
  // must call `loadIfNeeded`, not `ensureModelsAvailable`.
  std::lock_guard lock(mutex_);
  try {
    loadIfNeeded();
  } catch (...) {
    // The optional mode forgives load failures alone; prediction errors further down are still
    // thrown.
    if (!tts::g2pModelsOptional()) throw;
    tts::journalWarning(logger_, "G2P unavailable in CI, returning nil for word: " + word);
    return std::nullopt;
  }
  if (!graphemeToId_ || !idToPhoneme_ || !encoder_ || !decoder_) return std::nullopt;

  // The input is start id, one id per character, end id, so a three-letter word gives five ids. An
  // unknown character becomes the unknown id and keeps its place; an empty word leaves just the
  // two markers.
  std::vector<std::int32_t> input{static_cast<std::int32_t>(bosTokenId_)};
  for (const std::string& c : tts::characters(word)) {
    const auto it = graphemeToId_->find(c);
    input.push_back(static_cast<std::int32_t>(it == graphemeToId_->end() ? unkTokenId_ : it->second));
  }
  input.push_back(static_cast<std::int32_t>(eosTokenId_));

  const coreml::MLDictionaryFeatureProvider encoderInput(
      {{"input_ids", coreml::MLFeatureValue(intArray({1, static_cast<std::int64_t>(input.size())}, input))}});
  const auto hidden = tts::detail::arrayOutput(*encoder_, encoderInput, "encoder_hidden_states");
  if (!hidden) throw G2PModelError::encoderPredictionFailed();

  std::vector<std::int64_t> ids{bosTokenId_};
  // Every step passes the whole sequence so far again, so `n` grows by one each round. Without an
  // end id, decoding stops after `maxDecodeSteps` picks and keeps what it has.
  for (int step = 0; step < maxDecodeSteps; ++step) {
    const auto n = static_cast<std::int64_t>(ids.size());
    std::vector<std::int32_t> decoderIds(ids.begin(), ids.end()), positions;
    // Positions start at 2, not 0: three ids get 2, 3, 4.
    for (std::int64_t i = 0; i < n; ++i) positions.push_back(static_cast<std::int32_t>(i + 2));
    auto mask = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, n, n}, MLMultiArrayDataType::float32);
    auto* m = static_cast<float*>(mask->dataPointer());
    // Row i leaves columns up to i at 0 and puts -10000 on later ones. For n = 2 the rows are {0,
    // -10000} and {0, 0}.
    for (std::int64_t i = 0; i < n; ++i)
      for (std::int64_t j = 0; j < n; ++j) m[i * n + j] = j <= i ? 0.0f : -10000.0f;
    coreml::MLDictionaryFeatureProvider in({{"decoder_input_ids", coreml::MLFeatureValue(intArray({1, n}, decoderIds))},
                                            {"encoder_hidden_states", *hidden},
                                            {"position_ids", coreml::MLFeatureValue(intArray({1, n}, positions))},
                                            {"causal_mask", coreml::MLFeatureValue(mask)}});
    // `n - 1` is the position of the newest id, the one whose successor is wanted.
    const auto chosen = tts::detail::nextId(*decoder_, in, n - 1);
    if (!chosen) throw G2PModelError::decoderPredictionFailed();
    if (*chosen == eosTokenId_) break;
    ids.push_back(*chosen);
  }

  std::vector<std::string> tokens;
  for (std::int64_t id : ids) {
    // Markers, id 0 and ids without a vocabulary entry vanish silently, so the result can be
    // shorter than the decoded sequence.
    if (id == 0 || id == bosTokenId_ || id == eosTokenId_ || id == unkTokenId_) continue;
    if (const auto it = idToPhoneme_->find(id); it != idToPhoneme_->end()) tokens.push_back(it->second);
  }
  if (tokens.empty()) return std::nullopt;
  return tokens;
}

}  // namespace kelmora
