/*
 * Finds added tokens in text and cuts the text into segments around them. add() collects the
 * tokens in one vector, indexed by id and by content; finish() builds two byte tries from it, for
 * raw and for normalized text; split() walks the text with one of the two. The tries store
 * positions in that vector, so a new token added after finish() can be looked up but is not
 * matched until finish() runs again.
 */
#include "lm/tokenizers/detail/AddedVocabulary.h"

#include <algorithm>

#include <unicode/uchar.h>

#include "lm/tokenizers/detail/Utf8.h"

namespace lm::tokenizers::detail {

// An empty key is ignored, as it would mark the root itself as a token. If two tokens share a key,
// the first one inserted keeps it.
void TokenTrie::insert(std::string_view key, std::size_t tokenIndex) {
  if (key.empty()) return;
  int32_t node = 0;
  for (unsigned char b : key) {
    auto& ch = nodes_[static_cast<std::size_t>(node)].children;
    auto it = std::lower_bound(ch.begin(), ch.end(), b,
                               [](const auto& p, unsigned char v) { return p.first < v; });
    if (it != ch.end() && it->first == b) {
      node = it->second;
    } else {
      int32_t next = static_cast<int32_t>(nodes_.size());
      // Link the child before nodes_ grows: emplace_back() may reallocate the vector and leave
      // `ch` and `it` dangling.
      ch.insert(it, {b, next});
      nodes_.emplace_back();
      node = next;
    }
  }
  auto& n = nodes_[static_cast<std::size_t>(node)];
  if (n.token < 0) n.token = static_cast<int64_t>(tokenIndex);
}

// `pos` must be below text.size(), and finish() must have filled root_. `best` is updated at each
// token node passed: with keys "ab" and "abcd", the text "abcx" still gives length 2 when the walk
// fails at "x".
std::pair<std::size_t, std::size_t> TokenTrie::longestAt(std::string_view text, std::size_t pos) const {
  std::pair<std::size_t, std::size_t> best{0, 0};
  int32_t node = root_[static_cast<unsigned char>(text[pos])];
  std::size_t i = pos + 1;
  while (node >= 0) {
    const Node& n = nodes_[static_cast<std::size_t>(node)];
    if (n.token >= 0) best = {i - pos, static_cast<std::size_t>(n.token)};
    if (i >= text.size()) break;
    unsigned char b = static_cast<unsigned char>(text[i]);
    auto it = std::lower_bound(n.children.begin(), n.children.end(), b,
                               [](const auto& p, unsigned char v) { return p.first < v; });
    if (it == n.children.end() || it->first != b) break;
    node = it->second;
    ++i;
  }
  return best;
}

// A known id keeps its slot in tokens_, and its old content is unregistered before the new one is
// entered.
void AddedVocabulary::add(AddedToken token) {
  auto existing = byId_.find(token.id);
  std::size_t index;
  if (existing != byId_.end()) {
    index = existing->second;
    byContent_.erase(tokens_[index].content);
    tokens_[index] = std::move(token);
  } else {
    index = tokens_.size();
    tokens_.push_back(std::move(token));
    byId_[tokens_[index].id] = index;
  }
  byContent_[tokens_[index].content] = index;
}

void AddedVocabulary::finish(const std::function<std::string(const std::string&)>& normalize) {
  rawTrie_ = TokenTrie();
  normalizedTrie_ = TokenTrie();
  for (std::size_t i = 0; i < tokens_.size(); ++i) {
    // Special tokens are always matched in the raw text.
    if (tokens_[i].normalized && !tokens_[i].special)
      normalizedTrie_.insert(normalize ? normalize(tokens_[i].content) : tokens_[i].content, i);
    else
      rawTrie_.insert(tokens_[i].content, i);
  }
  // insert() does not touch root_, so this has to follow the inserts. The table makes the first
  // step of a lookup one array read, with -1 for bytes that start no token.
  for (TokenTrie* t : {&rawTrie_, &normalizedTrie_}) {
    std::fill(std::begin(t->root_), std::end(t->root_), -1);
    for (auto [b, child] : t->nodes_[0].children) t->root_[b] = child;
    t->rootReady_ = true;
  }
}

namespace {

bool isWordChar(char32_t c) {
  return c == '_' || u_isalnum(static_cast<UChar32>(c)) || u_charType(static_cast<UChar32>(c)) == U_LETTER_NUMBER;
}

// `end` must be above 0. Steps back over continuation bytes (10xxxxxx) to the first byte of the
// character that ends there.
char32_t lastChar(std::string_view s, std::size_t end, std::size_t& start) {
  start = end - 1;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  std::size_t p = start;
  return decodeUtf8(s, p);
}

}  // namespace

std::vector<Segment> AddedVocabulary::split(std::string_view text, bool normalizedPass) const {
  const TokenTrie& trie = normalizedPass ? normalizedTrie_ : rawTrie_;
  std::vector<Segment> out;
  if (trie.empty()) {
    if (!text.empty()) out.push_back({0, text.size(), -1});
    return out;
  }
  std::size_t textStart = 0;  // start of the pending plain text
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto [len, index] = trie.longestAt(text, pos);
    if (len == 0) {
      ++pos;
      continue;
    }
    const AddedToken& tok = tokens_[index];
    std::size_t start = pos, stop = pos + len;
    // Both neighbours must be non-word characters, and the ends of the text count as such: "cat"
    // is found in "a cat." but not in "cats".
    if (tok.singleWord) {
      bool before = true, after = true;
      if (start > 0) {
        std::size_t s;
        before = !isWordChar(lastChar(text, start, s));
      }
      if (stop < text.size()) {
        std::size_t p = stop;
        after = !isWordChar(decodeUtf8(text, p));
      }
      if (!before || !after) {
        ++pos;
        continue;
      }
    }
    // Stopping at textStart keeps this token from claiming whitespace that the previous token's
    // rstrip has taken.
    if (tok.lstrip) {
      while (start > textStart) {
        std::size_t s;
        if (!isWhitespace(lastChar(text, start, s))) break;
        start = s;
      }
    }
    if (tok.rstrip) {
      while (stop < text.size()) {
        std::size_t p = stop;
        if (!isWhitespace(decodeUtf8(text, p))) break;
        stop = p;
      }
    }
    if (start > textStart) out.push_back({textStart, start, -1});
    out.push_back({start, stop, tok.id});
    textStart = stop;
    pos = stop;
  }
  if (textStart < text.size()) out.push_back({textStart, text.size(), -1});
  return out;
}

const AddedToken* AddedVocabulary::byId(int64_t id) const {
  auto it = byId_.find(id);
  return it == byId_.end() ? nullptr : &tokens_[it->second];
}

const AddedToken* AddedVocabulary::byContent(std::string_view content) const {
  auto it = byContent_.find(std::string(content));
  return it == byContent_.end() ? nullptr : &tokens_[it->second];
}

}  // namespace lm::tokenizers::detail
