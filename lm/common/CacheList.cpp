/*
 * Presents several child caches as one by concatenating their arrays and metadata in child order.
 * Saving writes a self-describing string list next to the flat array list, and fromState walks
 * both with separate cursors to rebuild the children. Child order is the only link between an
 * array and its owner, so state, setState and metaState must all iterate the same way.
 */
#include "lm/common/CacheList.h"

#include "lm/common/FatalError.h"
#include "lm/common/PromptCache.h"

namespace lm {

const std::shared_ptr<KVCache>& CacheList::operator[](int index) const {
  if (index < 0 || index >= static_cast<int>(caches_.size())) throw KVCacheError("CacheList index out of range");
  return caches_[static_cast<std::size_t>(index)];
}

std::vector<mx::Array> CacheList::innerState() const {
  std::vector<mx::Array> out;
  for (const auto& c : caches_) {
    auto s = c->innerState();
    out.insert(out.end(), s.begin(), s.end());
  }
  return out;
}

std::pair<mx::Array, mx::Array> CacheList::update(const mx::Array&, const mx::Array&) {
  fatalError("CacheList should not use update(keys:values:) - use subscript access instead");
}

std::vector<mx::Array> CacheList::state() const {
  std::vector<mx::Array> out;
  for (const auto& c : caches_) {
    auto s = c->state();
    out.insert(out.end(), s.begin(), s.end());
  }
  return out;
}

// Each child's share is measured before any child is changed. With children holding 2 and 3
// arrays, the first receives arrays 0 and 1 and the second 2 to 4; surplus arrays are ignored.
void CacheList::setState(const std::vector<mx::Array>& state) {
  std::vector<std::size_t> counts;
  std::size_t total = 0;
  for (const auto& c : caches_) {
    counts.push_back(c->state().size());
    total += counts.back();
  }
  // Thrown before the first child is touched, so a short list leaves the whole cache as it was.
  if (state.size() < total) throw KVCacheError("CacheList state has fewer arrays than its children hold");
  std::size_t at = 0;
  for (std::size_t i = 0; i < caches_.size(); ++i) {
    caches_[i]->setState(std::vector<mx::Array>(state.begin() + static_cast<std::ptrdiff_t>(at),
                                                state.begin() + static_cast<std::ptrdiff_t>(at + counts[i])));
    at += counts[i];
  }
}

std::vector<std::string> CacheList::metaState() const {
  std::vector<std::string> out{std::to_string(caches_.size())};
  for (const auto& c : caches_) {
    auto meta = c->metaState();
    // The two counts let fromState cut out a child's share without knowing its format, which also
    // lets a nested list store its own metadata inside this one.
    out.push_back(cacheClassName(*c));
    out.push_back(std::to_string(c->state().size()));
    out.push_back(std::to_string(meta.size()));
    out.insert(out.end(), meta.begin(), meta.end());
  }
  return out;
}

// One child that cannot be trimmed blocks the whole list; an empty list counts as trimmable.
bool CacheList::isTrimmable() const {
  for (const auto& c : caches_) {
    if (!c->isTrimmable()) return false;
  }
  return true;
}

// Every child is trimmed by the same n, and the result is what the last child reports, or 0 for an
// empty list.
std::int64_t CacheList::trim(std::int64_t n) {
  std::int64_t last = 0;
  for (auto& c : caches_) last = c->trim(n);
  return last;
}

std::shared_ptr<KVCache> CacheList::copy() const {
  KVCacheList children;
  for (const auto& c : caches_) children.push_back(c->copy());
  return std::make_shared<CacheList>(std::move(children));
}

std::shared_ptr<CacheList> CacheList::fromState(const std::vector<mx::Array>& state,
                                                const std::vector<std::string>& meta, int depth) {
  // Saved metadata can nest lists inside lists, so the depth passed on to each child bounds the
  // recursion. Depth 32 is still accepted.
  if (depth > 32) throw KVCacheError("CacheList nesting is too deep");
  std::optional<std::int64_t> n;
  if (!meta.empty()) n = detail::parseDecimalInteger(meta[0]);
  if (!n) throw KVCacheError("CacheList metaState missing child count");
  if (*n < 0) throw KVCacheError("CacheList metaState has a negative child count");
  std::size_t p = 1;
  std::size_t a = 0;
  KVCacheList children;
  for (std::int64_t child = 0; child < *n; ++child) {
    // Each child needs three header strings. As every pass consumes at least those, an overstated
    // child count ends here once the strings run out.
    if (p + 2 >= meta.size()) throw KVCacheError("CacheList metaState truncated");
    const std::string& className = meta[p];
    auto s = detail::parseDecimalInteger(meta[p + 1]);
    if (!s || *s < 0) throw KVCacheError("CacheList: invalid stateCount for child");
    auto m = detail::parseDecimalInteger(meta[p + 2]);
    if (!m || *m < 0) throw KVCacheError("CacheList: invalid metaStateCount for child");
    const std::size_t metaBegin = p + 3;
    // The stored count is capped at the list size before the addition, so a huge value cannot wrap
    // around. With 6 strings, metaBegin 4 and a count of 10, the end is 6 and the child gets two
    // strings.
    const std::size_t metaEnd = std::min(meta.size(), metaBegin + static_cast<std::size_t>(std::min<std::int64_t>(
                                                                      *m, static_cast<std::int64_t>(meta.size()))));
    std::vector<std::string> childMeta(meta.begin() + static_cast<std::ptrdiff_t>(metaBegin),
                                       meta.begin() + static_cast<std::ptrdiff_t>(metaEnd));
    p = metaEnd;
    // Arrays are cut with the same capping. With 5 arrays, a = 3 and a count of 4, the child
    // receives the last two, and it is left to the child's restore to judge a short share.
    const std::size_t stateBegin = std::min(a, state.size());
    const std::size_t stateEnd = std::min(state.size(), stateBegin + static_cast<std::size_t>(std::min<std::int64_t>(
                                                                         *s, static_cast<std::int64_t>(state.size()))));
    std::vector<mx::Array> childState(state.begin() + static_cast<std::ptrdiff_t>(stateBegin),
                                      state.begin() + static_cast<std::ptrdiff_t>(stateEnd));
    a = stateEnd;
    children.push_back(restoreCacheFromMetaState(className, childState, childMeta, depth + 1));
  }
  return std::make_shared<CacheList>(std::move(children));
}

}  // namespace lm
