/*
 * Builds the error values of Pocket synthesis and reads the constants, the tokenizer model and the
 * voice prompts from disk. Both loading paths share the same small helpers: they test that a file
 * is present, judge its size before reading, read it whole and judge the floats again. Missing or
 * wrongly sized files become a LoadError, while failures of the file system pass through as they
 * are. Only the logger lives on between calls.
 */
#include "speech/pocket/PocketTtsConstants.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include "speech/synthesis-text/TtsUnicode.h"

namespace kelmora {

namespace fs = std::filesystem;
using LoadError = PocketTtsConstantsLoader::LoadError;

// what() carries the full sentence and payload() the bare argument, here and in the three below.
PocketTTSError PocketTTSError::downloadFailed(const std::string& s) { return {Kind::downloadFailed, "Download failed: " + s, s}; }
PocketTTSError PocketTTSError::corruptedModel(const std::string& s) {
  return {Kind::corruptedModel, "Model " + s + " is corrupted", s};
}
PocketTTSError PocketTTSError::modelNotFound(const std::string& s) { return {Kind::modelNotFound, "Model " + s + " not found", s}; }
PocketTTSError PocketTTSError::processingFailed(const std::string& s) {
  return {Kind::processingFailed, "Processing failed: " + s, s};
}

LoadError LoadError::fileNotFound(const std::string& name) {
  return {Kind::fileNotFound, "fileNotFound(" + name + ")", name};
}
// The unit of both numbers is the caller's: floats in most checks, frames when a voice is too
// long.
LoadError LoadError::invalidSize(const std::string& name, std::int64_t expected, std::int64_t actual) {
  return {Kind::invalidSize,
          "invalidSize(" + name + ", expected: " + std::to_string(expected) + ", actual: " + std::to_string(actual) + ")",
          name, expected, actual};
}
LoadError LoadError::tokenizerLoadFailed(const std::string& description) {
  return {Kind::tokenizerLoadFailed, "tokenizerLoadFailed(" + description + ")", description};
}

namespace {

// The size of a present file; a file-system failure is passed on.
std::uintmax_t sizeOf(const fs::path& file) { return fs::file_size(file); }

std::string readBytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  // Opening a stream need not set errno. EIO stands in for 0, because an error code of 0 means
  // success.
  if (!in) throw fs::filesystem_error("cannot open file", file, std::error_code(errno ? errno : EIO, std::generic_category()));
  // The extra parentheses keep this from being parsed as a function declaration.
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw fs::filesystem_error("cannot read file", file, std::error_code(EIO, std::generic_category()));
  return bytes;
}

// Raw little-endian floats; 1 to 3 trailing bytes are ignored.
std::vector<float> readFloats(const fs::path& file) {
  const std::string bytes = readBytes(file);
  std::vector<float> floats(bytes.size() / 4);
  // Bit patterns are copied unchanged, so the host must use the file's byte order. Copying also
  // avoids reading floats through a char pointer.
  std::memcpy(floats.data(), bytes.data(), floats.size() * 4);
  return floats;
}

// A float file of exactly `expected` values. The size is checked before anything is read, so a
// huge file is refused without being loaded.
std::vector<float> readExactFloats(const fs::path& file, const std::string& name, std::int64_t expected) {
  if (!fs::exists(file)) throw LoadError::fileNotFound(name);
  // Whole floats are counted: for 32 expected values, 131 bytes still count as 32 and pass, while
  // 132 bytes count as 33 and are refused.
  const auto count = static_cast<std::int64_t>(sizeOf(file) / 4);
  if (count != expected) throw LoadError::invalidSize(name, expected, count);
  auto floats = readFloats(file);
  if (static_cast<std::int64_t>(floats.size()) != expected)  // changed while we read it
    throw LoadError::invalidSize(name, expected, static_cast<std::int64_t>(floats.size()));
  return floats;
}

}  // namespace

const AppLogger& PocketTtsConstantsLoader::logger() {
  static const AppLogger logger("PocketTtsConstantsLoader");
  return logger;
}

std::string PocketTtsConstantsLoader::sanitizeVoiceName(const std::string& voice) {
  std::string out;
  for (const auto& c : tts::characters(voice)) {
    // Works on characters, not bytes, so accented letters stay. Dots and slashes fall out:
    // "../alba" becomes "alba", which keeps the file name inside the constants folder.
    if (c == "_" || tts::isLetter(c) || tts::isNumber(c)) out += c;
  }
  return out;
}

PocketTtsConstantsBundle PocketTtsConstantsLoader::load(const fs::path& repoDirectory) {
  const fs::path folder = repoDirectory / "constants_bin";
  auto bos = readExactFloats(folder / "bos_emb.bin", "bos_emb", PocketTtsConstants::latentDim);
  // 4001 * 1024 = 4,097,024 floats, about 16 MB.
  auto table = readExactFloats(folder / "text_embed_table.bin", "text_embed_table",
                               static_cast<std::int64_t>(PocketTtsConstants::vocabSize) * PocketTtsConstants::embeddingDim);
  const fs::path tokenizerFile = folder / "tokenizer.model";
  if (!fs::exists(tokenizerFile)) throw LoadError::fileNotFound("tokenizer.model");
  const std::string modelData = readBytes(tokenizerFile);
  // Only a parse error of the tokenizer model is translated; other exceptions leave unchanged.
  try {
    PocketTtsConstantsBundle bundle{std::move(bos), std::move(table), SentencePieceTokenizer(modelData)};
    logger().info("Loaded PocketTTS constants from " + repoDirectory.filename().string());
    return bundle;
  } catch (const SentencePieceProto::ParseError& e) {
    throw LoadError::tokenizerLoadFailed(e.what());
  }
}

PocketTtsVoiceData PocketTtsConstantsLoader::loadVoice(const std::string& voice, const fs::path& repoDirectory) {
  const std::string name = sanitizeVoiceName(voice);
  // A name such as "../" has nothing left after filtering and would otherwise look for
  // "_audio_prompt.bin".
  if (name.empty()) throw LoadError::fileNotFound("invalid voice name: " + voice);
  const std::string base = name + "_audio_prompt";
  const fs::path file = repoDirectory / "constants_bin" / (base + ".bin");
  if (!fs::exists(file)) throw LoadError::fileNotFound(base);
  constexpr std::int64_t width = PocketTtsConstants::embeddingDim, maxFrames = PocketTtsConstants::maxVoicePromptLength;
  // Checked on the size first: a file far beyond 250 frames is refused without being read.
  auto check = [&](std::uintmax_t bytes) {
    const auto count = static_cast<std::int64_t>(bytes / 4);
    // An empty file needs its own test, because 0 % 1024 is 0 and would pass as a whole number of
    // frames.
    if (bytes < 4 || count % width != 0) throw LoadError::invalidSize(base, width, count);
    // Counted in frames: 256,000 floats are 250 frames and pass; 257,024 are 251 and give
    // "expected: 250, actual: 251".
    if (count / width > maxFrames) throw LoadError::invalidSize(base, maxFrames, count / width);
  };
  check(sizeOf(file));
  auto floats = readFloats(file);
  // The file may have changed between the size query and the read, so the floats in hand are
  // checked too.
  check(floats.size() * 4);
  logger().info("Loaded PocketTTS voice '" + name + "' conditioning data");
  // Worked out before the floats are moved into the result; 128,000 floats give 125 frames.
  const auto frames = static_cast<int>(static_cast<std::int64_t>(floats.size()) / width);
  return {std::move(floats), frames};
}

}  // namespace kelmora
