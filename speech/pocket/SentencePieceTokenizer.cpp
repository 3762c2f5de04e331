/*
 * Reads a SentencePiece model from protocol-buffer bytes and splits text into the pieces with the
 * highest summed score. The parser walks the outer message, hands each piece message to its own
 * bounded parse and steps over other fields. The constructor then indexes the piece texts as
 * Unicode scalars and records the longest length, which limits the search. Encoding marks the
 * spaces, runs a dynamic program over scalar positions, and falls back to single scalars when no
 * sequence of pieces covers the text.
 */
#include "speech/pocket/SentencePieceTokenizer.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "speech/synthesis-text/TtsUnicode.h"

namespace kelmora {

namespace {

using ParseError = SentencePieceProto::ParseError;

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
std::optional<std::u32string> decodeUtf8(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    if (b0 < 0x80) {
      out.push_back(b0);
      ++i;
      continue;
    }
    std::size_t length;
    char32_t scalar, minimum;
    if ((b0 & 0xE0) == 0xC0) {
      length = 2, scalar = b0 & 0x1F, minimum = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      length = 3, scalar = b0 & 0x0F, minimum = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      length = 4, scalar = b0 & 0x07, minimum = 0x10000;
    } else {
      return std::nullopt;
    }
    // Checked before the loop, so a sequence cut off at the end never reads past the view.
    if (bytes.size() - i < length) return std::nullopt;
    for (std::size_t k = 1; k < length; ++k) {
      const auto b = static_cast<unsigned char>(bytes[i + k]);
      if ((b & 0xC0) != 0x80) return std::nullopt;
      scalar = (scalar << 6) | (b & 0x3F);
    }
    // The minimum catches overlong forms: C0 AF decodes to 0x2F, below the 0x80 that two bytes
    // must reach.
    if (scalar < minimum || scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) return std::nullopt;
    out.push_back(scalar);
    i += length;
  }
  return out;
}

constexpr char32_t kSpaceMark = U'\u2581';

}  // namespace

ParseError::ParseError(Kind kind)
    : std::runtime_error(kind == Kind::invalidData     ? "invalidData"
                         : kind == Kind::unexpectedEnd ? "unexpectedEnd"
                                                       : "invalidUtf8"),
      kind_(kind) {}

std::uint64_t SentencePieceProto::readVarint(const std::uint8_t* bytes, std::size_t count, std::size_t& offset) {
  std::uint64_t value = 0;
  for (int index = 0; index < 10; ++index) {
    if (offset >= count) throw ParseError(ParseError::Kind::unexpectedEnd);
    const std::uint8_t byte = bytes[offset++];
    if (index == 9) {
      // The 10th byte holds bit 63 only; a continuation past it is not a 64-bit varint.
      if (byte & 0x80) throw ParseError(ParseError::Kind::invalidData);
      return value | (static_cast<std::uint64_t>(byte & 1) << 63);
    }
    // Seven bits a byte, lowest group first: AC 02 gives 0x2C + (2 << 7) = 300.
    value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * index);
    if (!(byte & 0x80)) return value;
  }
  return value;  // not reached
}

void SentencePieceProto::skipField(const std::uint8_t* bytes, std::size_t end, std::size_t& offset,
                                   std::uint64_t wireType) {
  auto move = [&](std::uint64_t n) {
    // Compared with the bytes left rather than as offset + n, which could wrap for a huge length
    // read from the file.
    if (n > end - offset) throw ParseError(ParseError::Kind::unexpectedEnd);
    offset += static_cast<std::size_t>(n);
  };
  switch (wireType) {
    case 0: readVarint(bytes, end, offset); return;
    case 1: move(8); return;
    case 2: move(readVarint(bytes, end, offset)); return;
    case 5: move(4); return;
    default: throw ParseError(ParseError::Kind::invalidData);
  }
}

SentencePieceProto::Piece SentencePieceProto::parsePiece(const std::uint8_t* bytes, std::size_t start, std::size_t end) {
  // A message without a score keeps 0, and when a field repeats, the last one wins. A known field
  // number with another wire type is skipped, not refused.
  Piece piece;
  std::size_t offset = start;
  while (offset < end) {
    const std::uint64_t key = readVarint(bytes, end, offset);
    // The low three bits are the wire type: key 0x0A is field 1 with type 2, a value preceded by
    // its length.
    const std::uint64_t field = key >> 3, wireType = key & 7;
    if (field == 1 && wireType == 2) {
      const std::uint64_t length = readVarint(bytes, end, offset);
      if (length > end - offset) throw ParseError(ParseError::Kind::unexpectedEnd);
      std::string_view text(reinterpret_cast<const char*>(bytes + offset), static_cast<std::size_t>(length));
      if (!decodeUtf8(text)) throw ParseError(ParseError::Kind::invalidUtf8);
      piece.piece.assign(text);
      offset += static_cast<std::size_t>(length);
    } else if (field == 2 && wireType == 5) {
      if (end - offset < 4) throw ParseError(ParseError::Kind::unexpectedEnd);
      // Assembled byte by byte, lowest first, so the host's byte order and the alignment of the
      // data don't matter.
      const std::uint32_t bits = static_cast<std::uint32_t>(bytes[offset]) | static_cast<std::uint32_t>(bytes[offset + 1]) << 8 |
                                 static_cast<std::uint32_t>(bytes[offset + 2]) << 16 |
                                 static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
      std::memcpy(&piece.score, &bits, 4);
      offset += 4;
    } else {
      skipField(bytes, end, offset, wireType);
    }
  }
  return piece;
}

std::vector<SentencePieceProto::Piece> SentencePieceProto::parse(std::string_view data) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
  const std::size_t count = data.size();
  std::vector<Piece> pieces;
  std::size_t offset = 0;
  while (offset < count) {
    const std::uint64_t key = readVarint(bytes, count, offset);
    const std::uint64_t field = key >> 3, wireType = key & 7;
    if (field == 1 && wireType == 2) {
      const std::uint64_t length = readVarint(bytes, count, offset);
      if (length > count - offset) throw ParseError(ParseError::Kind::unexpectedEnd);
      const std::size_t end = offset + static_cast<std::size_t>(length);
      // The piece's own end is the limit, so a bad length inside it throws instead of reading into
      // the next piece.
      pieces.push_back(parsePiece(bytes, offset, end));
      offset = end;
    } else {
      skipField(bytes, count, offset, wireType);
    }
  }
  return pieces;
}

SentencePieceTokenizer::SentencePieceTokenizer(std::string_view modelData) : pieces_(SentencePieceProto::parse(modelData)) {
  pieceToId_.reserve(pieces_.size());
  for (std::size_t index = 0; index < pieces_.size(); ++index) {
    auto scalars = *decodeUtf8(pieces_[index].piece);  // checked by the parse
    maxPieceLength_ = std::max(maxPieceLength_, scalars.size());
    // Every piece stays in pieces_, so index and id agree even for repeated texts; the map keeps
    // the later index.
    pieceToId_.insert_or_assign(std::move(scalars), static_cast<int>(index));
  }
}

const int* SentencePieceTokenizer::find(std::u32string_view piece) const {
  const auto it = pieceToId_.find(piece);
  // The pointer leads into the map, which no method changes after construction.
  return it == pieceToId_.end() ? nullptr : &it->second;
}

int SentencePieceTokenizer::pieceToId(std::string_view piece) const {
  const auto scalars = decodeUtf8(piece);
  const int* id = scalars ? find(*scalars) : nullptr;
  return id ? *id : -1;
}

std::vector<int> SentencePieceTokenizer::encode(std::string_view text) const {
  if (text.empty()) return {};
  std::u32string prepared(1, kSpaceMark);
  for (char32_t scalar : tts::scalars(text)) prepared.push_back(scalar == U' ' ? kSpaceMark : scalar);
  return viterbiDecode(prepared);
}

std::vector<int> SentencePieceTokenizer::viterbiDecode(std::u32string_view s) const {
  const std::size_t n = s.size();
  if (n == 0) return {};
  constexpr float kMinusInfinity = -std::numeric_limits<float>::infinity();
  struct Back {
    int id = 0;
    std::size_t start = 0;
  };
  // best[k] is the highest score of a split of the first k scalars, minus infinity while none is
  // known; back[k] holds the last piece of that split and where it starts.
  std::vector<float> best(n + 1, kMinusInfinity);
  std::vector<Back> back(n + 1);
  best[0] = 0.0f;
  for (std::size_t k = 0; k < n; ++k) {
    // Positions are visited in rising order and a match has at least one scalar, so best[k] is
    // final here.
    if (best[k] == kMinusInfinity || std::isnan(best[k])) continue;
    const std::size_t longest = std::min(maxPieceLength_, n - k);
    for (std::size_t len = 1; len <= longest; ++len) {
      const int* id = find(s.substr(k, len));
      if (!id) continue;
      const float total = pieces_[static_cast<std::size_t>(*id)].score + best[k];
      // A tie keeps the split found first, the one whose last piece starts earlier. With ab at -1
      // and a and b at -0.5 each, ab is set from k = 0 and the equal total from k = 1 doesn't
      // replace it.
      if (best[k + len] < total) {  // strictly better; a NaN total never wins
        best[k + len] = total;
        back[k + len] = {*id, k};
      }
    }
  }
  if (best[n] == kMinusInfinity || std::isnan(best[n])) return fallbackEncode(s);
  std::vector<int> ids;
  // The walk runs from the end to the start, so the ids come out last piece first and are reversed
  // on return.
  for (std::size_t position = n; position > 0; position = back[position].start) ids.push_back(back[position].id);
  return {ids.rbegin(), ids.rend()};
}

std::vector<int> SentencePieceTokenizer::fallbackEncode(std::u32string_view s) const {
  std::vector<int> ids;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (const int* id = find(s.substr(i, 1))) ids.push_back(*id);
  }
  return ids;
}

}  // namespace kelmora
