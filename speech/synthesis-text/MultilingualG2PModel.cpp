/*
 * Converts a word to IPA characters with a model that works on UTF-8 bytes, so no vocabulary file
 * is needed: ids are byte values shifted by 3. The language type supplies the text prefix that
 * tells the model which language to use, and can be found from a code or a voice id. The model
 * class takes its mutex, loads both models on first use, encodes prefix and word once, then
 * decodes one id per step until the end id. The ids are turned back into bytes and accepted only
 * as valid UTF-8.
 */
#include "speech/synthesis-text/MultilingualG2PModel.h"

#include "platform/coreml/CoreML.h"
#include "platform/text/Utf8.h"
#include "speech/synthesis-text/G2PModel.h"
#include "speech/synthesis-text/TtsFiles.h"
#include "speech/synthesis-text/TtsJournal.h"
#include "speech/synthesis-text/TtsUnicode.h"
#include "speech/synthesis-text/detail/G2PDecoding.h"

namespace kelmora {

namespace fs = std::filesystem;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

const std::array<MultilingualG2PLanguage, 9>& MultilingualG2PLanguage::allCases() {
  static const std::array<MultilingualG2PLanguage, 9> cases = {
      americanEnglish, britishEnglish, spanish, french, hindi, italian, japanese, brazilianPortuguese, mandarinChinese};
  return cases;
}

// The enum value is the index, so this list must keep the enum's order: `french` is 3 and gives
// "fra". A new language needs a matching entry here and in `allCases`, and both array sizes
// raised.
const std::string& MultilingualG2PLanguage::charsiuCode() const {
  static const std::array<std::string, 9> codes = {"eng-us", "eng-uk", "spa", "fra", "hin",
                                                   "ita",    "jpn",    "por-bz", "cmn"};
  return codes[static_cast<std::size_t>(value_)];
}

std::optional<MultilingualG2PLanguage> MultilingualG2PLanguage::fromRawValue(const std::string& rawValue) {
  // The comparison is exact, so "fra" is found and "FRA" is not.
  for (const auto& language : allCases())
    if (language.charsiuCode() == rawValue) return language;
  return std::nullopt;
}

std::optional<MultilingualG2PLanguage> MultilingualG2PLanguage::fromKokoroVoice(const std::string& voice) {
  // At least two characters are needed, since one letter alone does not identify a voice.
  const std::vector<std::string> chars = tts::characters(voice);
  if (chars.size() < 2) return std::nullopt;
  const std::string pair = chars[0] + chars[1];
  static const std::array<std::pair<const char*, Value>, 9> table = {{{"a", americanEnglish},
                                                                      {"b", britishEnglish},
                                                                      {"e", spanish},
                                                                      {"f", french},
                                                                      {"h", hindi},
                                                                      {"i", italian},
                                                                      {"j", japanese},
                                                                      {"p", brazilianPortuguese},
                                                                      {"z", mandarinChinese}}};
  // The first letter selects the language and the second must be `f` or `m`. "ff_siwis" gives the
  // pair "ff" and so French; "fx_siwis" matches nothing. What follows the pair is ignored.
  for (const auto& [letter, language] : table)
    if (pair == std::string(letter) + "f" || pair == std::string(letter) + "m") return MultilingualG2PLanguage(language);
  return std::nullopt;
}

MultilingualG2PModel::MultilingualG2PError MultilingualG2PModel::MultilingualG2PError::modelLoadFailed(
    const std::string& message) {
  return MultilingualG2PError("Failed to load multilingual G2P CoreML model: " + message);
}
MultilingualG2PModel::MultilingualG2PError MultilingualG2PModel::MultilingualG2PError::encoderPredictionFailed() {
  return MultilingualG2PError("Multilingual G2P encoder prediction failed.");
}
MultilingualG2PModel::MultilingualG2PError MultilingualG2PModel::MultilingualG2PError::decoderPredictionFailed() {
  return MultilingualG2PError("Multilingual G2P decoder prediction failed.");
}

MultilingualG2PModel& MultilingualG2PModel::shared() {
  static MultilingualG2PModel instance;
  return instance;
}

MultilingualG2PModel::MultilingualG2PModel(std::optional<fs::path> folder) : folder_(std::move(folder)) {}
MultilingualG2PModel::~MultilingualG2PModel() = default;

void MultilingualG2PModel::loadIfNeeded() {
  // Both models are required, so if the decoder fails to load after the encoder succeeded, the
  // next call loads both again.
  if (encoder_ && decoder_) return;
  const fs::path folder = folder_ ? *folder_ : kokoroModelFolder();
  std::error_code ec;
  // Checking both paths up front gives an error that names the missing model before any loading
  // starts.
  for (const char* name : {"MultilingualG2PEncoder.mlmodelc", "MultilingualG2PDecoder.mlmodelc"})
    if (!fs::exists(folder / name, ec))
      throw MultilingualG2PError::modelLoadFailed(std::string(name) + " not found at " + (folder / name).string());
  coreml::MLModelConfiguration configuration;
  configuration.computeUnits = coreml::MLComputeUnits::cpuOnly;
  encoder_ = coreml::MLModel::load(folder / "MultilingualG2PEncoder.mlmodelc", configuration);
  decoder_ = coreml::MLModel::load(folder / "MultilingualG2PDecoder.mlmodelc", configuration);
  logger_.info("Loaded multilingual G2P CoreML models from " + folder.string());
}

void MultilingualG2PModel::ensureModelsAvailable() {
  std::lock_guard lock(mutex_);
  loadIfNeeded();
}

std::optional<std::vector<std::string>> MultilingualG2PModel::phonemize(const std::string& word,
                                                                        MultilingualG2PLanguage language) {
  // Held to the end of the call, so loading and every prediction run one at a time per instance.
  // `loadIfNeeded` relies on its caller for this lock.
  std::lock_guard lock(mutex_);
  try {
    loadIfNeeded();
  } catch (...) {
    // With the optional switch set, a load failure becomes a journal warning and an empty result;
    // otherwise the original exception goes on to the caller.
    if (!tts::g2pModelsOptional()) throw;
    tts::journalWarning(logger_, "Multilingual G2P unavailable in CI, returning nil for word: " + word);
    return std::nullopt;
  }
  if (!encoder_ || !decoder_) return std::nullopt;

  const std::string text = language.prefix() + word;
  // The length counts bytes, not characters: "<fra>: bonjour" is 7 + 7 = 14. The prefix keeps it
  // above zero even for an empty word.
  const auto n = static_cast<std::int64_t>(text.size());
  auto inputIds = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, n}, MLMultiArrayDataType::int32);
  auto mask = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, n}, MLMultiArrayDataType::int32);
  auto* ids = static_cast<std::int32_t*>(inputIds->dataPointer());
  auto* ones = static_cast<std::int32_t*>(mask->dataPointer());
  for (std::int64_t i = 0; i < n; ++i) {
    // The cast to `unsigned char` keeps bytes from 0x80 up positive where `char` is signed. `b`
    // (98) becomes 101, and a two-byte letter takes two ids.
    ids[i] = static_cast<unsigned char>(text[static_cast<std::size_t>(i)]) + 3;
    // One unpadded word is sent, so every position counts. The same mask goes to the decoder at
    // each step.
    ones[i] = 1;
  }
  const coreml::MLDictionaryFeatureProvider encoderInput(
      {{"input_ids", coreml::MLFeatureValue(inputIds)}, {"attention_mask", coreml::MLFeatureValue(mask)}});
  const auto hidden = tts::detail::arrayOutput(*encoder_, encoderInput, "last_hidden_state");
  if (!hidden) throw MultilingualG2PError::encoderPredictionFailed();

  // Holds just the decoder's picks; the start id is put in front anew each round.
  std::vector<std::int32_t> chosen;
  for (int step = 0; step < maxDecodeSteps; ++step) {
    // One slot more than the picks, for the leading 0. After picks a and b the input is {0, a, b},
    // `m` is 3 and the next id is read at position 2.
    const auto m = static_cast<std::int64_t>(chosen.size()) + 1;
    auto decoderIds = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, m}, MLMultiArrayDataType::int32);
    auto* d = static_cast<std::int32_t*>(decoderIds->dataPointer());
    d[0] = 0;
    for (std::size_t i = 0; i < chosen.size(); ++i) d[i + 1] = chosen[i];
    const coreml::MLDictionaryFeatureProvider in({{"decoder_input_ids", coreml::MLFeatureValue(decoderIds)},
                                                  {"encoder_hidden_states", *hidden},
                                                  {"encoder_attention_mask", coreml::MLFeatureValue(mask)}});
    const auto pick = tts::detail::nextId(*decoder_, in, m - 1);
    if (!pick) throw MultilingualG2PError::decoderPredictionFailed();
    // Id 1 ends the sequence and is not stored. Otherwise decoding stops after `maxDecodeSteps`
    // ids, which are bytes here, so that limit can fall inside a multi-byte character.
    if (*pick == 1) break;
    chosen.push_back(static_cast<std::int32_t>(*pick));
  }

  std::string bytes;
  // Undoes the input shift: ids 3 to 258 are bytes 0 to 255, so 101 is `b` again. Ids outside that
  // range carry no byte and are dropped.
  for (std::int32_t id : chosen)
    if (id >= 3 && id <= 258) bytes.push_back(static_cast<char>(id - 3));
  // One broken sequence discards the whole answer, because splitting into characters needs
  // well-formed text.
  if (bytes.empty() || !utf8::isValid(bytes)) return std::nullopt;
  std::vector<std::string> out;
  // Blank characters are removed after the emptiness check, so output made of spaces alone gives
  // an empty list, not an empty optional.
  for (const std::string& c : tts::characters(bytes))
    if (!tts::trimSpacesAndTabs(c).empty()) out.push_back(c);
  return out;
}

}  // namespace kelmora
