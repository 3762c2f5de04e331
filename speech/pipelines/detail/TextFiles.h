#pragma once
// Reading of the pipelines' small outside files (vocabularies), with a size cap, and the
// text helpers the token decoders share.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kelmora::pipelines::detail {

// Vocabularies of these models are a few MiB; anything past this is not one.
inline constexpr std::uintmax_t maxVocabularyBytes = 64u << 20;

// The whole file; throws std::runtime_error naming the file when it cannot be read or is
// larger than `maxBytes`.
std::string readFileCapped(const std::filesystem::path& path, std::uintmax_t maxBytes);

// A decimal integer key: an optional leading "+" or "-", then digits only, within 64 bits.
std::optional<std::int64_t> parseIntegerKey(std::string_view key);

// `text` without horizontal white space (spaces, tabs, Unicode space separators) at its ends.
std::string trimHorizontalSpace(const std::string& text);
// `text` without white space and line breaks at its ends.
std::string trimWhitespaceAndNewlines(const std::string& text);

// Every "▁" (U+2581) replaced by one space.
std::string replaceWordBoundaries(std::string text);

}  // namespace kelmora::pipelines::detail
