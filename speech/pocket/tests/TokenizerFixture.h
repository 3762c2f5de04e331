#pragma once
// Hand-built SentencePiece model files for the tests.

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "speech/pocket/SentencePieceTokenizer.h"

namespace kelmora::testing {

inline std::string varint(std::uint64_t v) {
  std::string out;
  do {
    std::uint8_t byte = v & 0x7F;
    v >>= 7;
    if (v) byte |= 0x80;
    out.push_back(static_cast<char>(byte));
  } while (v);
  return out;
}
inline std::string key(int field, int wireType) { return varint(static_cast<std::uint64_t>(field) << 3 | wireType); }
inline std::string delimited(int field, const std::string& bytes) { return key(field, 2) + varint(bytes.size()) + bytes; }
inline std::string fixed32(int field, float value) {
  char bytes[4];
  std::memcpy(bytes, &value, 4);
  return key(field, 5) + std::string(bytes, 4);
}
inline std::string modelFile(const std::vector<std::pair<std::string, float>>& pieces) {
  std::string out;
  for (const auto& [text, score] : pieces) out += delimited(1, delimited(1, text) + fixed32(2, score));
  return out;
}

// "▁" and every printable ASCII character as its own piece, all scoring -1: a text encodes
// to one id per scalar plus the leading "▁".
inline std::string characterModelFile() {
  std::vector<std::pair<std::string, float>> pieces = {{"\u2581", -1.0f}};
  for (char c = '!'; c <= '~'; ++c) pieces.push_back({std::string(1, c), -1.0f});
  pieces.push_back({"\n", -1.0f});
  pieces.push_back({"\t", -1.0f});
  return modelFile(pieces);
}
inline SentencePieceTokenizer characterTokenizer() { return SentencePieceTokenizer(characterModelFile()); }

}  // namespace kelmora::testing
