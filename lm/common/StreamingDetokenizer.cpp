#include "lm/common/StreamingDetokenizer.h"

namespace lm {
namespace {

bool endsWithReplacementChar(const std::string& s) {
  return s.size() >= 3 && s.compare(s.size() - 3, 3, "\xEF\xBF\xBD") == 0;
}

// A line feed ends the piece; a carriage return before it makes one other character.
bool endsWithLineFeed(const std::string& s) {
  return !s.empty() && s.back() == '\n' && !(s.size() >= 2 && s[s.size() - 2] == '\r');
}

// Where the new text starts: past the shown prefix, or, when the decoding changed before
// that point, past as many bytes as were shown (moved to the next character boundary).
std::size_t cutOffset(const std::string& decoded, const std::string& shown) {
  if (decoded.compare(0, shown.size(), shown) == 0) return shown.size();
  std::size_t cut = std::min(shown.size(), decoded.size());
  while (cut < decoded.size() && (static_cast<unsigned char>(decoded[cut]) & 0xC0) == 0x80) ++cut;
  return cut;
}

}  // namespace

NaiveStreamingDetokenizer::NaiveStreamingDetokenizer(std::shared_ptr<const Tokenizer> tokenizer)
    : tokenizer_(std::move(tokenizer)) {}

void NaiveStreamingDetokenizer::append(TokenId token) { segmentTokens_.push_back(token); }

std::optional<std::string> NaiveStreamingDetokenizer::next() {
  std::string decoded = tokenizer_->decode(segmentTokens_, false);
  std::string piece = decoded.substr(cutOffset(decoded, segment_));
  if (!piece.empty() && endsWithReplacementChar(piece)) return std::nullopt;
  if (endsWithLineFeed(piece))
    startNewSegment();
  else
    segment_ = std::move(decoded);
  return piece;
}

void NaiveStreamingDetokenizer::startNewSegment() {
  if (segmentTokens_.empty()) {
    segment_.clear();
    return;
  }
  TokenId last = segmentTokens_.back();
  segmentTokens_.assign(1, last);
  segment_ = tokenizer_->decode(segmentTokens_, false);
}

}  // namespace lm
