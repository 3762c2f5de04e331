#pragma once
// Incremental text of a token stream. Callers append each new token and then ask for the next
// piece; no piece means nothing new can be shown yet (the last token ended inside a
// multi-byte character).
//
//   lm::NaiveStreamingDetokenizer detok(tokenizer);
//   for (auto id : generated) { detok.append(id); if (auto piece = detok.next()) emit(*piece); }
//
// NaiveStreamingDetokenizer decodes the whole current segment on every next() and cuts off
// the bytes already returned, so the pieces add up to exactly the whole decoding (a token
// that only adds a combining mark, or the line feed of "\r\n", still reaches the caller).
// A segment restarts after each piece that ends in a line feed, which bounds the
// re-decoding to one line. When a decoding no longer begins with the text already shown
// (shorter, or changed earlier), next() returns what lies past the shown length, or an empty
// piece, and remembers the new decoding, so nothing is shown twice. A detokenizer belongs to
// one generation loop; it is not shared between threads.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lm/common/Tokenizer.h"

namespace lm {

class StreamingDetokenizer {
 public:
  virtual ~StreamingDetokenizer() = default;
  virtual void append(TokenId token) = 0;
  virtual std::optional<std::string> next() = 0;
};

class NaiveStreamingDetokenizer final : public StreamingDetokenizer {
 public:
  explicit NaiveStreamingDetokenizer(std::shared_ptr<const Tokenizer> tokenizer);

  void append(TokenId token) override;
  std::optional<std::string> next() override;

  const std::vector<TokenId>& segmentTokens() const { return segmentTokens_; }
  const std::string& segment() const { return segment_; }

 private:
  void startNewSegment();

  std::shared_ptr<const Tokenizer> tokenizer_;
  std::vector<TokenId> segmentTokens_;
  std::string segment_;  // the decoding of segmentTokens_ already returned
};

}  // namespace lm
