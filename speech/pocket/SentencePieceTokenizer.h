#pragma once
// The text tokenizer of Pocket synthesis: a unigram SentencePiece model read from its
// protocol-buffer file ("tokenizer.model") without a protocol-buffers library, and the
// best-scoring split of a text into its pieces.
//
//   SentencePieceTokenizer tokenizer(readFile(dir / "tokenizer.model"));   // may throw
//   auto ids = tokenizer.encode("Hello world.");   // "▁Hello▁world." split by summed scores
//
// Only each piece's text and score are kept (the piece type is ignored). Encoding applies no
// normaliser and produces no unknown-token id: a text that no sequence of pieces covers is
// looked up one Unicode scalar at a time, dropping scalars without a piece. Lengths are
// counted in Unicode scalars. The tokenizer is immutable and safe to share between threads.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kelmora {

class SentencePieceProto {
 public:
  SentencePieceProto() = delete;

  struct Piece {
    std::string piece;  // UTF-8
    float score = 0.0f;
  };

  // what() is the case name ("invalidData", "unexpectedEnd", "invalidUtf8").
  class ParseError : public std::runtime_error {
   public:
    enum class Kind { invalidData, unexpectedEnd, invalidUtf8 };
    explicit ParseError(Kind kind);
    Kind kind() const { return kind_; }

   private:
    Kind kind_;
  };

  // The pieces of a model file in file order; empty data gives none. Throws ParseError:
  // invalidData for wire types 3, 4, 6, 7 or a varint whose 10th byte continues,
  // unexpectedEnd for a field that runs past the end of its message, invalidUtf8 for a piece
  // text that is not UTF-8.
  static std::vector<Piece> parse(std::string_view data);

 private:
  // Reads one varint from bytes[offset..count) and advances `offset`.
  static std::uint64_t readVarint(const std::uint8_t* bytes, std::size_t count, std::size_t& offset);
  // Reads the piece message in bytes[start..end).
  static Piece parsePiece(const std::uint8_t* bytes, std::size_t start, std::size_t end);
  // Moves `offset` over the value of a field of `wireType` that ends no later than `end`.
  static void skipField(const std::uint8_t* bytes, std::size_t end, std::size_t& offset,
                        std::uint64_t wireType);
};

class SentencePieceTokenizer {
 public:
  // Parses a model file; throws SentencePieceProto::ParseError, leaving nothing half made.
  explicit SentencePieceTokenizer(std::string_view modelData);

  // Token ids of the text: every U+0020 becomes U+2581 and one more U+2581 goes in front.
  // Empty text gives no ids. Never fails.
  std::vector<int> encode(std::string_view text) const;

  // A piece's index is its token id.
  const std::vector<SentencePieceProto::Piece>& pieces() const { return pieces_; }
  // The id of a piece text (the later index when a text occurs twice), or -1.
  int pieceToId(std::string_view piece) const;
  // The longest piece in Unicode scalars; 0 without pieces.
  std::size_t maxPieceLength() const { return maxPieceLength_; }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::u32string_view s) const { return std::hash<std::u32string_view>{}(s); }
  };
  struct Equal {
    using is_transparent = void;
    bool operator()(std::u32string_view a, std::u32string_view b) const { return a == b; }
  };

  std::vector<int> viterbiDecode(std::u32string_view scalars) const;
  std::vector<int> fallbackEncode(std::u32string_view scalars) const;
  const int* find(std::u32string_view piece) const;

  std::vector<SentencePieceProto::Piece> pieces_;
  std::unordered_map<std::u32string, int, Hash, Equal> pieceToId_;
  std::size_t maxPieceLength_ = 0;
};

}  // namespace kelmora
