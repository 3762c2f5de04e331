// Token models of tokenizer.json: BPE (with byte fallback, continuing-subword prefix and
// word suffix, ignore_merges), Unigram, WordPiece and WordLevel.

#include <algorithm>
#include <cstdio>
#include <limits>
#include <queue>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "lm/tokenizers/TokenizersError.h"
#include "lm/tokenizers/detail/Components.h"
#include "lm/tokenizers/detail/Utf8.h"

namespace lm::tokenizers::detail {
namespace {

// Lets the maps below be searched with a string_view without building a std::string. That needs
// both a transparent hash and a transparent comparison, hence std::equal_to<> in the map types.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using Vocab = std::unordered_map<std::string, int64_t, StringHash, std::equal_to<>>;

// 2^24, so an accepted id also fits the int32_t fields of MergeInfo and one 32-bit half of
// pairKey. Raising it past 2^31 would break those casts.
constexpr int64_t kMaxTokenId = int64_t{1} << 24;

// Reads "vocab": {token: id}; ids must be unique and not negative.
void readVocab(const Json& j, const JsonContext& ctx, const std::string& where, Vocab& vocab,
               std::vector<std::string>& byId) {
  const Json& v = ctx.field(j, "vocab", where);
  if (!v.is_object()) ctx.fail(where + ".vocab", "an object of token ids");
  vocab.reserve(v.size());
  for (auto it = v.begin(); it != v.end(); ++it) {
    auto at = [&] { return where + ".vocab[\"" + it.key() + "\"]"; };  // built only on failure
    if (!it.value().is_number_integer()) ctx.fail(at(), "an integer");
    int64_t id = it.value().get<int64_t>();
    // Ids index a table: a bound keeps a hostile file from asking for gigabytes.
    if (id < 0 || id >= kMaxTokenId) ctx.fail(at(), "an id from 0 to 16777215");
    vocab.emplace(it.key(), id);
    // Ids may come in any order and leave gaps: with ids 0 and 5 the table has six entries, and
    // entries 1 to 4 stay empty strings.
    if (static_cast<std::size_t>(id) >= byId.size()) byId.resize(static_cast<std::size_t>(id) + 1);
    byId[static_cast<std::size_t>(id)] = it.key();
  }
}

// Words shorter than this are cached after tokenization.
constexpr std::size_t kCacheWordBytes = 256;
constexpr std::size_t kCacheEntries = 50000;

// Remembers the ids of words already tokenized. The members are mutable because the model's
// tokenize is const; readers share the lock and a writer takes it alone.
class WordCache {
 public:
  bool find(std::string_view word, std::vector<int64_t>& out) const {
    std::shared_lock lock(mutex_);
    auto it = map_.find(word);
    if (it == map_.end()) return false;
    // Appends, as `out` may already hold the ids of earlier words. The copy is made under the
    // lock, while the entry cannot change.
    out.insert(out.end(), it->second.begin(), it->second.end());
    return true;
  }
  void insert(std::string_view word, const int64_t* ids, std::size_t n) const {
    std::unique_lock lock(mutex_);
    // A full cache stops growing and evicts nothing; later words are simply computed each time.
    // The size is tested under the exclusive lock, so threads inserting together cannot pass the
    // limit.
    if (map_.size() >= kCacheEntries) return;
    // Two threads may miss on the same word and both arrive here. emplace keeps the first entry,
    // and the second result is equal because the tables do not change after loading.
    map_.emplace(std::string(word), std::vector<int64_t>(ids, ids + n));
  }

 private:
  mutable std::shared_mutex mutex_;
  mutable std::unordered_map<std::string, std::vector<int64_t>, StringHash, std::equal_to<>> map_;
};

// Byte-pair encoding: a word is cut into characters, then adjacent pairs are joined in order of
// merge rank until no listed pair is left. Everything except the cache is fixed once the
// constructor returns.
class BpeModel final : public Model {
 public:
  // The order matters: the unknown token, the merges and the byte tokens are looked up in the
  // vocabulary, and readMerges strips prefix_, so both must be set before it runs.
  BpeModel(const Json& j, const JsonContext& ctx, const std::string& where) {
    readVocab(j, ctx, where, vocab_, byId_);
    unk_ = ctx.optionalString(j, "unk_token", where);
    prefix_ = ctx.optionalString(j, "continuing_subword_prefix", where).value_or("");
    suffix_ = ctx.optionalString(j, "end_of_word_suffix", where).value_or("");
    fuseUnk_ = ctx.boolean(j, "fuse_unk", where, false);
    byteFallback_ = ctx.boolean(j, "byte_fallback", where, false);
    ignoreMerges_ = ctx.boolean(j, "ignore_merges", where, false);
    if (const Json* d = ctx.optionalField(j, "dropout")) {
      // Dropout would skip merges at random. Merging here is deterministic, and the cache relies
      // on a word giving the same ids every time, so a value other than 0 is refused.
      if (!d->is_number() || d->get<double>() != 0.0) ctx.fail(where + ".dropout", "no dropout");
    }
    // mergeWord dereferences the lookup of the unknown token without a test, so its presence has
    // to be settled here.
    if (unk_ && !vocab_.count(*unk_)) ctx.fail(where + ".unk_token", "a token of the vocabulary");
    readMerges(j, ctx, where);
    if (byteFallback_) {
      for (int b = 0; b < 256; ++b) {
        char name[8];
        // Two uppercase hex digits, so byte 10 is looked up as <0x0A>. The name takes six
        // characters and a terminator, which fits the buffer.
        std::snprintf(name, sizeof name, "<0x%02X>", b);
        auto it = vocab_.find(std::string_view(name));
        // -1 marks a byte that has no token; mergeWord tests for it before spelling a character as
        // bytes.
        byteIds_[b] = it == vocab_.end() ? -1 : it->second;
      }
    }
  }

  void tokenize(std::string_view word, std::vector<int64_t>& out) const override {
    if (word.empty()) return;
    // With ignore_merges, a word that is itself a vocabulary entry is emitted whole. Other words
    // still go through the merges below.
    if (ignoreMerges_) {
      auto it = vocab_.find(word);
      if (it != vocab_.end()) {
        out.push_back(it->second);
        return;
      }
    }
    bool cacheable = word.size() < kCacheWordBytes;
    if (cacheable && cache_.find(word, out)) return;
    // `out` may hold ids of earlier words, so the length is noted first and just the part added by
    // mergeWord goes into the cache.
    std::size_t before = out.size();
    mergeWord(word, out);
    if (cacheable) cache_.insert(word, out.data() + before, out.size() - before);
  }

  std::optional<int64_t> tokenToId(std::string_view token) const override {
    auto it = vocab_.find(token);
    if (it == vocab_.end()) return std::nullopt;
    return it->second;
  }
  const std::string* idToToken(int64_t id) const override {
    if (id < 0 || static_cast<std::size_t>(id) >= byId_.size()) return nullptr;
    const std::string& t = byId_[static_cast<std::size_t>(id)];
    // An empty entry is normally a gap in the ids, not a token, so it is reported as absent unless
    // the empty string is itself in the vocabulary.
    if (t.empty() && !vocab_.count(t)) return nullptr;
    return &t;
  }
  std::size_t vocabSize() const override { return vocab_.size(); }
  std::optional<std::string> unknownToken() const override { return unk_; }

 private:
  // `rank` is the position in the merges list, where a lower number is applied first; `newId` is
  // the token the pair turns into.
  struct MergeInfo {
    int32_t rank;
    int32_t newId;
  };
  // Packs two ids into one map key, left id in the high half: (5, 7) gives 5 * 2^32 + 7 =
  // 21474836487. The order counts, so (7, 5) is another key. Both ids must be non-negative and
  // below 2^32.
  static uint64_t pairKey(int64_t a, int64_t b) {
    return (static_cast<uint64_t>(a) << 32) | static_cast<uint64_t>(b);
  }

  void readMerges(const Json& j, const JsonContext& ctx, const std::string& where) {
    const Json* m = ctx.optionalField(j, "merges");
    // Without merges the model still works, emitting one token for each character it finds.
    if (m == nullptr) return;
    if (!m->is_array()) ctx.fail(where + ".merges", "an array");
    merges_.reserve(m->size() * 2);
    std::string merged;
    for (std::size_t i = 0; i < m->size(); ++i) {
      auto at = [&] { return where + ".merges[" + std::to_string(i) + "]"; };  // built only on failure
      const Json& e = (*m)[i];
      // These views point into the JSON strings, which outlive the loop, so no copy is made for
      // the lookups.
      std::string_view a, b;
      if (e.is_string()) {
        // The older form "a b": exactly one space.
        const std::string& s = e.get_ref<const std::string&>();
        auto sp = s.find(' ');
        if (sp == std::string::npos || s.find(' ', sp + 1) != std::string::npos) ctx.fail(at(), "\"left right\"");
        a = std::string_view(s).substr(0, sp);
        b = std::string_view(s).substr(sp + 1);
      } else if (e.is_array() && e.size() == 2 && e[0].is_string() && e[1].is_string()) {
        a = e[0].get_ref<const std::string&>();
        b = e[1].get_ref<const std::string&>();
      } else {
        ctx.fail(at(), "a pair of tokens");
      }
      auto ia = vocab_.find(a), ib = vocab_.find(b);
      if (ia == vocab_.end() || ib == vocab_.end()) ctx.fail(at(), "tokens of the vocabulary");
      merged.assign(a);
      // The right half loses its continuing prefix when joined: with prefix "##", "un" and
      // "##able" give "unable", which must be in the vocabulary.
      if (!prefix_.empty() && b.substr(0, prefix_.size()) == prefix_) merged.append(b.substr(prefix_.size()));
      else merged.append(b);
      auto im = vocab_.find(std::string_view(merged));
      if (im == vocab_.end()) ctx.fail(at(), "a merge whose result is in the vocabulary");
      // emplace ignores a pair that is already present, so a repeated merge keeps its first and
      // lowest rank.
      merges_.emplace(pairKey(ia->second, ib->second),
                      MergeInfo{static_cast<int32_t>(i), static_cast<int32_t>(im->second)});
    }
  }

  // A node of a doubly linked list stored in a vector. Links are indexes, with -1 for no
  // neighbour; a merged-away symbol is marked dead rather than erased, so positions held in the
  // heap stay valid.
  struct Symbol {
    int64_t id;
    int32_t prev, next;
    bool alive;
  };
  // A merge that was possible when it was pushed. Entries are not removed when their symbols
  // change, so mergeWord checks each one again after popping it.
  struct Candidate {
    int32_t rank;
    int32_t pos;
    int32_t newId;
    bool operator<(const Candidate& o) const {  // the heap's top is the lowest rank, then position
      return rank != o.rank ? rank > o.rank : pos > o.pos;
    }
  };

  // Builds the symbol list, then applies merges through a heap. With merges "b c" (rank 0) and "a
  // bc" (rank 1), "abc" starts as a, b, c; joining b and c pushes the new pair (a, bc), whose
  // merge leaves the single token "abc".
  void mergeWord(std::string_view word, std::vector<int64_t>& out) const {
    std::vector<Symbol> symbols;
    symbols.reserve(word.size());
    auto add = [&](int64_t id) {
      int32_t idx = static_cast<int32_t>(symbols.size());
      // The first symbol gets prev -1 by this arithmetic. The last one gets a next past the end,
      // which is corrected once the list is complete.
      symbols.push_back({id, idx - 1, idx + 1, true});
    };
    int64_t pendingUnk = -1;  // an unknown token not yet added (fused runs grow it)
    std::string scratch;
    std::size_t pos = 0;
    while (pos < word.size()) {
      std::size_t start = pos;
      // The length comes from the lead byte, so a sequence cut off at the end of the word is
      // clamped to the bytes that remain.
      pos += std::min(utf8SequenceLength(static_cast<unsigned char>(word[pos])), word.size() - pos);
      std::string_view ch = word.substr(start, pos - start);
      std::string_view key = ch;
      // Builds the spelling used in the vocabulary: with prefix "##" and suffix "</w>", the word
      // "ab" is looked up as "a" and "##b</w>", and the single character "a" as "a</w>".
      if ((start != 0 && !prefix_.empty()) || (pos == word.size() && !suffix_.empty())) {
        scratch.clear();
        if (start != 0) scratch += prefix_;
        scratch += ch;
        if (pos == word.size()) scratch += suffix_;
        key = scratch;
      }
      auto it = vocab_.find(key);
      if (it != vocab_.end()) {
        // A waiting unknown token belongs before this character, so it is added first to keep text
        // order.
        if (pendingUnk >= 0) {
          add(pendingUnk);
          pendingUnk = -1;
        }
        add(it->second);
        continue;
      }
      if (byteFallback_) {
        bool all = true;
        for (unsigned char b : key) all = all && byteIds_[b] >= 0;
        // All or nothing: if one byte has no token, the character goes on to the unknown-token
        // branch instead of being half spelled.
        if (all) {
          for (unsigned char b : key) add(byteIds_[b]);
          continue;
        }
      }
      if (unk_) {
        int64_t unkId = vocab_.find(*unk_)->second;
        // Without fusing, the previous unknown is added before the new one takes its place, so
        // three unknown characters in a row give three tokens. With fusing it is overwritten, and
        // they give one. If the model has no unknown token, the character leaves no id.
        if (pendingUnk >= 0 && !fuseUnk_) add(pendingUnk);
        pendingUnk = unkId;
      }
    }
    if (pendingUnk >= 0) add(pendingUnk);
    // Happens when no character had a token and there is no unknown token; back() below needs at
    // least one symbol.
    if (symbols.empty()) return;
    symbols.back().next = -1;

    std::priority_queue<Candidate> queue;
    for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
      auto m = merges_.find(pairKey(symbols[i].id, symbols[i + 1].id));
      if (m != merges_.end()) queue.push({m->second.rank, static_cast<int32_t>(i), m->second.newId});
    }
    while (!queue.empty()) {
      Candidate top = queue.top();
      queue.pop();
      Symbol& cur = symbols[static_cast<std::size_t>(top.pos)];
      // The entry is stale if its left symbol was merged away or is now the last one. For "aaa"
      // with the merge "a a", joining positions 0 and 1 makes the entry at position 1 dead.
      if (!cur.alive || cur.next < 0) continue;
      Symbol& right = symbols[static_cast<std::size_t>(cur.next)];
      auto m = merges_.find(pairKey(cur.id, right.id));
      // The left symbol may be alive while it or its neighbour has changed since the push. Looking
      // up the present pair and comparing the result drops such entries; a pair that arose later
      // has its own entry.
      if (m == merges_.end() || m->second.newId != top.newId) continue;
      // The left symbol becomes the merged token and the right one is unlinked. `symbols` does not
      // grow in this loop, so the references stay valid.
      cur.id = top.newId;
      right.alive = false;
      cur.next = right.next;
      if (cur.next >= 0) symbols[static_cast<std::size_t>(cur.next)].prev = top.pos;
      // A merge creates at most two new adjacent pairs, one on each side of the new symbol, so
      // just these are looked up and pushed.
      if (cur.prev >= 0) {
        auto pm = merges_.find(pairKey(symbols[static_cast<std::size_t>(cur.prev)].id, cur.id));
        if (pm != merges_.end()) queue.push({pm->second.rank, cur.prev, pm->second.newId});
      }
      if (cur.next >= 0) {
        auto nm = merges_.find(pairKey(cur.id, symbols[static_cast<std::size_t>(cur.next)].id));
        if (nm != merges_.end()) queue.push({nm->second.rank, top.pos, nm->second.newId});
      }
    }
    // Merges keep the left position, so reading the vector from front to back gives the surviving
    // tokens in text order.
    for (const auto& s : symbols)
      if (s.alive) out.push_back(s.id);
  }

  Vocab vocab_;
  std::vector<std::string> byId_;
  std::unordered_map<uint64_t, MergeInfo> merges_;
  std::optional<std::string> unk_;
  std::string prefix_, suffix_;
  bool fuseUnk_ = false, byteFallback_ = false, ignoreMerges_ = false;
  // Token id for each byte value, filled and read only when byteFallback_ is set.
  int64_t byteIds_[256] = {};
  WordCache cache_;
};

// Greedy longest-match-first subwords; a word with no match is the unknown token.
class WordPieceModel final : public Model {
 public:
  WordPieceModel(const Json& j, const JsonContext& ctx, const std::string& where) {
    readVocab(j, ctx, where, vocab_, byId_);
    unk_ = ctx.optionalString(j, "unk_token", where).value_or("[UNK]");
    prefix_ = ctx.optionalString(j, "continuing_subword_prefix", where).value_or("##");
    if (const Json* n = ctx.optionalField(j, "max_input_chars_per_word"))
      maxChars_ = static_cast<std::size_t>(std::max<int64_t>(0, ctx.integer(*n, where + ".max_input_chars_per_word")));
    auto it = vocab_.find(unk_);
    if (it == vocab_.end()) ctx.fail(where + ".unk_token", "a token of the vocabulary");
    // Kept as an id so that tokenize needs no lookup for unknown words.
    unkId_ = it->second;
  }
  void tokenize(std::string_view word, std::vector<int64_t>& out) const override {
    std::size_t chars = 0;
    // Counts characters by skipping UTF-8 continuation bytes (10xxxxxx), so the two bytes of "é"
    // count as one.
    for (unsigned char c : word) chars += (c & 0xC0) != 0x80;
    if (chars > maxChars_) {
      out.push_back(unkId_);
      return;
    }
    // Ids are collected apart from `out`: if a later part of the word has no match, the whole word
    // becomes one unknown token and the pieces found so far are dropped.
    std::vector<int64_t> pieces;
    std::size_t start = 0;
    std::string candidate;
    while (start < word.size()) {
      std::size_t end = word.size();
      std::optional<int64_t> found;
      // Tries the longest remaining substring first and shortens it from the right. With "un" and
      // "##able" in the vocabulary, "unable" shrinks to "un", then the rest matches at once as
      // "##able".
      while (end > start) {
        candidate.assign(start > 0 ? prefix_ : "");
        candidate.append(word.substr(start, end - start));
        auto it = vocab_.find(candidate);
        if (it != vocab_.end()) {
          found = it->second;
          break;
        }
        // Drops one whole character: after the single step, the end moves back over continuation
        // bytes until it stands on a character boundary. If it reaches `start`, nothing matched.
        --end;
        while (end > start && (static_cast<unsigned char>(word[end]) & 0xC0) == 0x80) --end;
      }
      if (!found) {
        out.push_back(unkId_);
        return;
      }
      pieces.push_back(*found);
      start = end;
    }
    out.insert(out.end(), pieces.begin(), pieces.end());
  }
  std::optional<int64_t> tokenToId(std::string_view token) const override {
    auto it = vocab_.find(token);
    if (it == vocab_.end()) return std::nullopt;
    return it->second;
  }
  const std::string* idToToken(int64_t id) const override {
    if (id < 0 || static_cast<std::size_t>(id) >= byId_.size()) return nullptr;
    return &byId_[static_cast<std::size_t>(id)];
  }
  std::size_t vocabSize() const override { return vocab_.size(); }
  std::optional<std::string> unknownToken() const override { return unk_; }

 private:
  Vocab vocab_;
  std::vector<std::string> byId_;
  std::string unk_, prefix_;
  // Longer words become the unknown token without a search, which bounds the repeated substring
  // lookups in tokenize.
  std::size_t maxChars_ = 100;
  int64_t unkId_ = 0;
};

// Whole pre-tokens looked up in the vocabulary; anything else is the unknown token.
class WordLevelModel final : public Model {
 public:
  WordLevelModel(const Json& j, const JsonContext& ctx, const std::string& where) {
    readVocab(j, ctx, where, vocab_, byId_);
    unk_ = ctx.optionalString(j, "unk_token", where);
    if (unk_) {
      auto it = vocab_.find(*unk_);
      if (it == vocab_.end()) ctx.fail(where + ".unk_token", "a token of the vocabulary");
      unkId_ = it->second;
    }
  }
  void tokenize(std::string_view word, std::vector<int64_t>& out) const override {
    auto it = vocab_.find(word);
    // When the model has no unknown token, unkId_ is -1 and a word outside the vocabulary adds
    // nothing.
    if (it != vocab_.end()) out.push_back(it->second);
    else if (unkId_ >= 0) out.push_back(unkId_);
  }
  std::optional<int64_t> tokenToId(std::string_view token) const override {
    auto it = vocab_.find(token);
    if (it == vocab_.end()) return std::nullopt;
    return it->second;
  }
  const std::string* idToToken(int64_t id) const override {
    if (id < 0 || static_cast<std::size_t>(id) >= byId_.size()) return nullptr;
    return &byId_[static_cast<std::size_t>(id)];
  }
  std::size_t vocabSize() const override { return vocab_.size(); }
  std::optional<std::string> unknownToken() const override { return unk_; }

 private:
  Vocab vocab_;
  std::vector<std::string> byId_;
  std::optional<std::string> unk_;
  int64_t unkId_ = -1;
};

// The unigram model: the segmentation of highest total score (Viterbi over the
// pieces that start at each character), consecutive unknown characters fused into one
// unknown token, or spelled as byte tokens when the model has them.
class UnigramModel final : public Model {
 public:
  // A piece's id is its position in the array. Each piece goes into pieces_ for id to text, ids_
  // for text to id, and the trie for matching prefixes.
  UnigramModel(const Json& j, const JsonContext& ctx, const std::string& where) {
    const Json& v = ctx.field(j, "vocab", where);
    if (!v.is_array()) ctx.fail(where + ".vocab", "an array of [piece, score] pairs");
    pieces_.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      std::string at = where + ".vocab[" + std::to_string(i) + "]";
      const Json& e = v[i];
      if (!e.is_array() || e.size() != 2 || !e[0].is_string() || !e[1].is_number())
        ctx.fail(at, "a [piece, score] pair");
      pieces_.push_back({e[0].get<std::string>(), e[1].get<double>()});
      // A repeated piece keeps its first id here, and insert keeps the first id in the trie, so
      // both lookups agree.
      ids_.emplace(pieces_.back().text, static_cast<int64_t>(i));
      minScore_ = std::min(minScore_, pieces_.back().score);
      insert(pieces_.back().text, static_cast<int32_t>(i));
    }
    // With no pieces the minimum would still be infinity, and the unknown score derived from it
    // would be useless in comparisons.
    if (pieces_.empty()) minScore_ = 0;
    if (const Json* u = ctx.optionalField(j, "unk_id")) {
      int64_t id = ctx.integer(*u, where + ".unk_id");
      if (id < 0 || static_cast<std::size_t>(id) >= pieces_.size()) ctx.fail(where + ".unk_id", "an id of the vocabulary");
      unkId_ = id;
    }
    byteFallback_ = ctx.boolean(j, "byte_fallback", where, false);
    if (byteFallback_) {
      for (int b = 0; b < 256; ++b) {
        char name[8];
        std::snprintf(name, sizeof name, "<0x%02X>", b);
        auto it = ids_.find(std::string_view(name));
        byteIds_[b] = it == ids_.end() ? -1 : it->second;
      }
    }
  }

  // best[e] holds the best way found to cut the first e bytes: last piece, total score and where
  // that piece starts. With "a" and "b" at -1 and "ab" at -1.5, best[2] for "ab" is -1.5 from
  // offset 0, which beats -2 through offset 1, so "ab" is one token.
  void tokenize(std::string_view word, std::vector<int64_t>& out) const override {
    if (word.empty()) return;
    struct Node {
      int64_t id = -1;
      double score = 0;
      int64_t start = -1;
    };
    const std::size_t n = word.size();
    // An unknown character costs 10 more than the worst piece: with a lowest score of -12 it
    // scores -22.
    const double unkScore = minScore_ - 10.0;
    std::vector<Node> best(n + 1);
    std::size_t pos = 0;
    while (pos < n) {
      std::size_t charLen = std::min(utf8SequenceLength(static_cast<unsigned char>(word[pos])), n - pos);
      double here = best[pos].score;
      bool single = false;
      int32_t node = 0;
      // Walks the trie from this character, so one pass finds every piece that starts here. It
      // stops at the first byte with no child, since no longer piece can match either.
      for (std::size_t i = pos; i < n; ++i) {
        node = child(node, static_cast<unsigned char>(word[i]));
        if (node < 0) break;
        int32_t id = nodes_[static_cast<std::size_t>(node)].piece;
        if (id < 0) continue;
        std::size_t end = i + 1;
        double candidate = here + pieces_[static_cast<std::size_t>(id)].score;
        Node& target = best[end];
        // A negative start means the offset has not been reached yet. The strict comparison keeps
        // the earlier candidate on a tie, which is the one with the longer last piece.
        if (target.start < 0 || candidate > target.score) target = {id, candidate, static_cast<int64_t>(pos)};
        if (end - pos == charLen) single = true;
      }
      // When no piece covers exactly this character, an unknown step is offered. It keeps the next
      // character's offset reachable, so the walk back from the end always finds a valid start.
      if (!single) {
        Node& target = best[pos + charLen];
        double candidate = here + unkScore;
        if (target.start < 0 || candidate > target.score) target = {unkId_, candidate, static_cast<int64_t>(pos)};
      }
      pos += charLen;
    }
    // Walk back from the end; runs of unknown characters become one piece.
    std::vector<std::pair<std::size_t, std::size_t>> spans;  // [start, end) of each piece
    std::vector<int64_t> ids;
    std::size_t end = n;
    while (end > 0) {
      const Node& node = best[end];
      auto start = static_cast<std::size_t>(node.start);
      // The walk runs right to left, so a run grows by moving the start of the last span: unknown
      // characters at offsets 4, 5 and 6 end as the single span [4, 7).
      if (node.id == unkId_ && !ids.empty() && ids.back() == unkId_ && unkId_ >= 0) {
        spans.back().first = start;
      } else {
        spans.emplace_back(start, end);
        ids.push_back(node.id);
      }
      end = start;
    }
    // The pieces were collected from the end, so they are emitted in reverse to restore text
    // order.
    for (std::size_t k = ids.size(); k-- > 0;) {
      if (ids[k] != unkId_ || unkId_ < 0) {
        out.push_back(ids[k]);
        continue;
      }
      std::string_view text = word.substr(spans[k].first, spans[k].second - spans[k].first);
      // The whole run is spelled as byte tokens only if every byte has one; otherwise it becomes a
      // single unknown token.
      bool bytes = byteFallback_;
      for (unsigned char b : text) bytes = bytes && byteIds_[b] >= 0;
      if (bytes) {
        for (unsigned char b : text) out.push_back(byteIds_[b]);
      } else {
        out.push_back(unkId_);
      }
    }
  }

  std::optional<int64_t> tokenToId(std::string_view token) const override {
    auto it = ids_.find(token);
    if (it == ids_.end()) return std::nullopt;
    return it->second;
  }
  const std::string* idToToken(int64_t id) const override {
    if (id < 0 || static_cast<std::size_t>(id) >= pieces_.size()) return nullptr;
    return &pieces_[static_cast<std::size_t>(id)].text;
  }
  std::size_t vocabSize() const override { return pieces_.size(); }
  std::optional<std::string> unknownToken() const override {
    if (unkId_ < 0) return std::nullopt;
    return pieces_[static_cast<std::size_t>(unkId_)].text;
  }

 private:
  // Hides the Piece of Components.h inside this class: here it is a vocabulary entry with its
  // score.
  struct Piece {
    std::string text;
    double score;
  };
  // One byte step in the trie of pieces. `piece` is the id of the piece that ends here, or -1 when
  // the node is just a prefix of longer ones.
  struct TrieNode {
    std::vector<std::pair<unsigned char, int32_t>> children;  // sorted by byte
    int32_t piece = -1;
  };
  // Binary search among the sorted children; -1 means that no piece continues with this byte.
  int32_t child(int32_t node, unsigned char b) const {
    const auto& ch = nodes_[static_cast<std::size_t>(node)].children;
    auto it = std::lower_bound(ch.begin(), ch.end(), b, [](const auto& p, unsigned char v) { return p.first < v; });
    return it != ch.end() && it->first == b ? it->second : -1;
  }
  void insert(const std::string& key, int32_t id) {
    int32_t node = 0;
    for (unsigned char b : key) {
      auto& ch = nodes_[static_cast<std::size_t>(node)].children;
      auto it = std::lower_bound(ch.begin(), ch.end(), b, [](const auto& p, unsigned char v) { return p.first < v; });
      if (it != ch.end() && it->first == b) {
        node = it->second;
      } else {
        auto next = static_cast<int32_t>(nodes_.size());
        // `ch` refers into nodes_, and emplace_back may move the nodes, so the link is stored
        // before the vector grows. `next` is the index the new node will get.
        ch.insert(it, {b, next});
        nodes_.emplace_back();
        node = next;
      }
    }
    auto& n = nodes_[static_cast<std::size_t>(node)];
    // An empty piece would mark the root, so it is left out of the trie.
    if (n.piece < 0 && !key.empty()) n.piece = id;
  }

  std::vector<Piece> pieces_;
  Vocab ids_;
  // Starts with one node, the root at index 0, from which both tokenize and insert set out.
  std::vector<TrieNode> nodes_{1};
  double minScore_ = std::numeric_limits<double>::infinity();
  int64_t unkId_ = -1;
  bool byteFallback_ = false;
  int64_t byteIds_[256] = {};
};

}  // namespace

// Picks the model by its exact type name. A JSON null is not an object, so it fails here instead
// of giving nullptr.
std::unique_ptr<Model> makeModel(const Json& j, const JsonContext& ctx, const std::string& where) {
  if (!j.is_object()) ctx.fail(where, "an object");
  std::string type;
  if (const Json* t = ctx.optionalField(j, "type")) {
    if (!t->is_string()) ctx.fail(where + ".type", "a string");
    type = t->get<std::string>();
  } else if (ctx.optionalField(j, "merges")) {
    type = "BPE";  // older files leave the type out
  } else {
    ctx.fail(where + ".type", "a model type");
  }
  if (type == "BPE") return std::make_unique<BpeModel>(j, ctx, where);
  if (type == "WordPiece") return std::make_unique<WordPieceModel>(j, ctx, where);
  if (type == "WordLevel") return std::make_unique<WordLevelModel>(j, ctx, where);
  if (type == "Unigram") return std::make_unique<UnigramModel>(j, ctx, where);
  // This call does not return, so no return statement is needed after it.
  ctx.unsupported(where, type);
}

}  // namespace lm::tokenizers::detail
