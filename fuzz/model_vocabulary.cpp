// The token vocabularies and tokenizer files that come with downloaded speech models, the same
// bytes read by each loader: the transducer recognizer's vocabulary, the streaming decoder's
// vocabulary (then decoded), the Mandarin CTC, Qwen3-ASR and Cohere vocabularies, the CTC
// keyword models' vocabulary, and the CTC models' BPE tokenizer.json (then a fixed text encoded).

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/FuzzInput.h"
#include "speech/pipelines/CoherePipeline.h"
#include "speech/pipelines/ParakeetLanguageModels.h"
#include "speech/pipelines/Qwen3AsrModels.h"
#include "speech/recognition/AsrModels.h"
#include "speech/streaming/RnntDecoder.h"
#include "speech/vocabulary/CtcModels.h"
#include "speech/vocabulary/CtcTokenizer.h"

namespace {

template <typename Read>
void attempt(Read&& read) {
  try {
    read();
  } catch (const std::exception&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace kelmora;
  static const orvek::fuzz::Scratch scratch;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto v3 = AsrModelVersion::v3;
  const auto asrFolder = std::filesystem::path(AsrModelVersionInfo::folderName(v3));
  const auto asrFile = scratch.write((asrFolder / AsrModelVersionInfo::vocabularyFile(v3)).string(), text);
  attempt([&] { AsrModels::loadVocabulary(asrFile.parent_path(), v3); });
  const auto vocab = scratch.write("vocab.json", text);
  attempt([&] { Tokenizer(vocab).decode({0, 1, 2, 3, -1, 1024, 8192}); });
  attempt([&] { Qwen3AsrModels::loadVocabulary(vocab); });
  attempt([&] { CtcModels::readVocabularyFile(vocab); });
  attempt([&] { CoherePipeline::loadVocabulary(scratch.path()); });
  const auto zh = CtcZhCnConfig::description();
  scratch.write(zh.vocabularyFile, text);
  attempt([&] { ParakeetLanguageModels::loadVocabulary(zh, scratch.path()); });
  scratch.write("tokenizer.json", text);
  attempt([&] { BpeTokenizer::load(scratch.path())->encode("Hello wörld, new york 42"); });
  return 0;
}
