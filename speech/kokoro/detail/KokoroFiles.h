#pragma once
// What every fetch of a Kokoro data file shares: the file name check, the hub URL with its
// path segments percent-encoded, and a writer that stores only JSON (an error page served with
// status 200 must not become a cached file).

#include <cstddef>
#include <string>

#include "speech/infrastructure/AssetDownloader.h"

namespace kelmora::kokoro::detail {

// Refuses a name that is empty, ".", "..", or holds "/", "\" or NUL, with TTSError.processingFailed.
void checkFileName(const std::string& name, const std::string& what);

// ModelRegistry::resolveModel of the Kokoro repository, each segment of `relativePath`
// percent-encoded.
std::string remoteURL(const std::string& relativePath);

// Throws when `bytes` are more than `maxBytes` or not a JSON document within the nesting cap
// (what is stored must be readable later, or it would fail every load until removed).
void requireJson(const std::string& bytes, const std::string& description, std::size_t maxBytes);
// The default atomic writer, after requireJson.
AssetDownloader::DataWriter jsonOnlyWriter(std::string description, std::size_t maxBytes);

inline constexpr std::size_t maxVocabularyBytes = 4u << 20;
inline constexpr std::size_t maxLexiconBytes = 128u << 20;
inline constexpr std::size_t maxVoiceBytes = 64u << 20;

}  // namespace kelmora::kokoro::detail
