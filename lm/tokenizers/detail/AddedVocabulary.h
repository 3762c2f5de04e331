#pragma once
// Added tokens: strings matched in the text before the model sees it (leftmost, longest
// first), each with its flags.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace lm::tokenizers::detail {

struct AddedToken {
  std::string content;
  int64_t id = 0;
  bool special = false;
  bool normalized = false;
  bool lstrip = false;
  bool rstrip = false;
  bool singleWord = false;
};

// One segment of split text: an added token (id >= 0) or plain text (id < 0).
struct Segment {
  std::size_t begin, end;
  int64_t id;
};

// A byte trie over token contents, for leftmost-longest matching.
class TokenTrie {
 public:
  void insert(std::string_view key, std::size_t tokenIndex);
  // The longest key starting at `pos`, as (length, token index), or length 0.
  std::pair<std::size_t, std::size_t> longestAt(std::string_view text, std::size_t pos) const;
  bool empty() const { return nodes_.size() <= 1; }

 private:
  struct Node {
    std::vector<std::pair<unsigned char, int32_t>> children;  // sorted by byte
    int64_t token = -1;
  };
  std::vector<Node> nodes_{1};
  int32_t root_[256];
  bool rootReady_ = false;
  friend class AddedVocabulary;
};

class AddedVocabulary {
 public:
  void add(AddedToken token);
  // Call once after every add(). Tokens flagged `normalized` are matched in normalized text,
  // so their content is normalized with `normalize` first.
  void finish(const std::function<std::string(const std::string&)>& normalize);

  // Splits `text` at the added tokens with `normalized` == `normalizedPass`.
  std::vector<Segment> split(std::string_view text, bool normalizedPass) const;
  const AddedToken* byId(int64_t id) const;
  const AddedToken* byContent(std::string_view content) const;
  bool hasNormalized() const { return !normalizedTrie_.empty(); }

 private:
  std::vector<AddedToken> tokens_;
  std::unordered_map<int64_t, std::size_t> byId_;
  std::unordered_map<std::string, std::size_t> byContent_;
  TokenTrie rawTrie_, normalizedTrie_;
};

}  // namespace lm::tokenizers::detail
