/*
 * Supplies the checks and the address building shared by the Kokoro downloads. Names are checked
 * before they become paths, and response bytes are checked for size and then syntax before they
 * reach the disk.
 */
#include "speech/kokoro/detail/KokoroFiles.h"

#include "speech/infrastructure/ModelRegistry.h"
#include "speech/kokoro/TTSError.h"
#include "speech/kokoro/TtsConstants.h"
#include "speech/synthesis-text/TtsFiles.h"

namespace kelmora::kokoro::detail {

void checkFileName(const std::string& name, const std::string& what) {
  // The explicit length 3 keeps the NUL in the search set; without it the literal would end at
  // that character.
  if (name.empty() || name == "." || name == ".." || name.find_first_of(std::string("/\\\0", 3)) != std::string::npos)
    throw TTSError::processingFailed("Invalid " + what + ": it must be a plain file name");
}

std::string remoteURL(const std::string& relativePath) {
  static const char* hex = "0123456789ABCDEF";
  std::string encoded;
  // Bytes are read as unsigned so the shifts below index the hex table correctly: 0xC3 becomes
  // "%C3", a space "%20". The slash is kept as the segment separator.
  for (unsigned char c : relativePath) {
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~' || c == '/';
    if (unreserved) {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      encoded += hex[c >> 4];
      encoded += hex[c & 15];
    }
  }
  return ModelRegistry::resolveModel(TtsConstants::defaultRepository, encoded);
}

void requireJson(const std::string& bytes, const std::string& description, std::size_t maxBytes) {
  // Size comes first so an oversized body is never parsed; exactly maxBytes still passes.
  if (bytes.size() > maxBytes)
    throw std::runtime_error("The response for " + description + " is larger than " + std::to_string(maxBytes) + " bytes");
  try {
    (void)tts::parseUntrustedJson(bytes);
  } catch (const std::exception&) {
    throw std::runtime_error("The response for " + description + " is not JSON");
  }
}

AssetDownloader::DataWriter jsonOnlyWriter(std::string description, std::size_t maxBytes) {
  // Captured by value, since the writer runs after this function has returned.
  return [description, maxBytes](const std::string& bytes, const std::filesystem::path& destination) {
    requireJson(bytes, description, maxBytes);
    AssetDownloader::defaultDataWriter()(bytes, destination);
  };
}

}  // namespace kelmora::kokoro::detail
