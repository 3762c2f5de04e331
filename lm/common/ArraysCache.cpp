/*
 * Keeps a row of optional array slots for a model's per-layer state, with optional left padding
 * per batch row. Saving splits the cache in two: innerState packs the filled slots together, and
 * metaState records the slot count, the filled positions and the padding as text.
 * restoreFromMetaState needs both to put each array back in its place. Batch edits work along axis
 * 0 and drop the padding.
 */
#include "lm/common/ArraysCache.h"

#include "platform/mlx/Ops.h"

namespace lm {

namespace {

std::string joinInts(const std::vector<int>& values) {
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(values[i]);
  }
  return out;
}

// Empty pieces and pieces that don't parse are dropped, so an empty string gives an empty list.
std::vector<std::int64_t> splitInts(const std::string& text) {
  std::vector<std::int64_t> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    auto piece = text.substr(start, end - start);
    if (!piece.empty()) {
      if (auto v = detail::parseDecimalInteger(piece)) out.push_back(*v);
    }
    // For "0,2" the starts are 0, 2 and then 4, which is past the size of 3 and ends the loop.
    start = end + 1;
  }
  return out;
}

mx::Array paddingArray(const std::vector<int>& values) {
  std::vector<std::int32_t> v(values.begin(), values.end());
  return mx::Array(v.data(), v.size(), {static_cast<std::int32_t>(v.size())}, mx::int32);
}

}  // namespace

ArraysCache::ArraysCache(int size, const std::optional<std::vector<int>>& padding) {
  if (size < 0) throw KVCacheError("ArraysCache slot count must not be negative");
  cache_.resize(static_cast<std::size_t>(size));
  if (padding) leftPadding = paddingArray(*padding);
}

const std::optional<mx::Array>& ArraysCache::operator[](int index) const {
  if (index < 0 || index >= slotCount()) throw KVCacheError("ArraysCache slot index out of range");
  return cache_[static_cast<std::size_t>(index)];
}

void ArraysCache::setSlot(int index, std::optional<mx::Array> value) {
  if (index < 0 || index >= slotCount()) throw KVCacheError("ArraysCache slot index out of range");
  cache_[static_cast<std::size_t>(index)] = std::move(value);
}

std::vector<mx::Array> ArraysCache::innerState() const {
  std::vector<mx::Array> out;
  for (const auto& slot : cache_) {
    if (slot) out.push_back(*slot);
  }
  return out;
}

// Replaces the slots outright: the slot count becomes the number of arrays, and all of them are
// filled.
void ArraysCache::setState(const std::vector<mx::Array>& state) {
  cache_.assign(state.begin(), state.end());
}

std::vector<int> ArraysCache::presentSlotIndices() const {
  std::vector<int> out;
  for (std::size_t i = 0; i < cache_.size(); ++i) {
    if (cache_[i]) out.push_back(static_cast<int>(i));
  }
  return out;
}

std::optional<std::vector<int>> ArraysCache::leftPaddingValues() const {
  if (!leftPadding) return std::nullopt;
  auto v = leftPadding->astype(mx::int32).toVector<std::int32_t>();
  return std::vector<int>(v.begin(), v.end());
}

// With three slots, the first and last filled, and padding {0, 2}, this gives "3", "0,2", "0,2".
// The third string is absent when there is no padding.
std::vector<std::string> ArraysCache::metaState() const {
  std::vector<std::string> out{std::to_string(slotCount()), joinInts(presentSlotIndices())};
  if (auto padding = leftPaddingValues()) out.push_back(joinInts(*padding));
  return out;
}

void ArraysCache::filter(const mx::Array& batchIndices) {
  for (auto& slot : cache_) {
    if (slot) slot = mx::take(*slot, batchIndices, 0);
  }
  leftPadding.reset();
}

// Slots beyond the shorter of the two caches are discarded.
void ArraysCache::extend(const ArraysCache& other) {
  const std::size_t n = std::min(cache_.size(), other.cache_.size());
  std::vector<std::optional<mx::Array>> joined(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& mine = cache_[i];
    const auto& theirs = other.cache_[i];
    if (!mine) {
      joined[i] = theirs;
    } else if (!theirs) {
      joined[i] = mine;
    } else {
      joined[i] = mx::concatenate({*mine, *theirs}, 0);
    }
  }
  cache_ = std::move(joined);
  leftPadding.reset();
}

// Marks real positions true and left padding false. Padding {0, 2} with n = 4 gives rows TTTT and
// FFTT. There is no mask once slot 0 is filled, or without padding.
std::optional<mx::Array> ArraysCache::makeMask(int n) const {
  if (!cache_.empty() && cache_[0]) return std::nullopt;
  if (!leftPadding) return std::nullopt;
  auto positions = mx::expandDims(mx::arange(0, std::max(n, 0), 1, mx::int32), 0);  // [1, N]
  auto padding = mx::expandDims(leftPadding->astype(mx::int32), 1);                 // [B, 1]
  // [1, N] against [B, 1] broadcasts to [B, N].
  return mx::greaterEqual(positions, padding);
}

void ArraysCache::restoreFromMetaState(const std::vector<mx::Array>& state, const std::vector<std::string>& meta,
                                       std::int64_t maxSlots) {
  std::optional<std::int64_t> count;
  if (meta.size() >= 2) count = detail::parseDecimalInteger(meta[0]);
  // Without a readable count the arrays are taken as a packed list, and the padding is left as it
  // was.
  if (!count) {
    setState(state);
    return;
  }
  // Checked before any slot is allocated or changed, so a bad count leaves the cache intact.
  if (*count < 0 || *count > maxSlots) {
    throw KVCacheError("ArraysCache slot count " + meta[0] + " is out of range");
  }
  auto indices = splitInts(meta[1]);
  std::optional<std::vector<int>> padding;
  if (meta.size() >= 3) {
    padding.emplace();
    for (auto v : splitInts(meta[2])) padding->push_back(static_cast<int>(v));
  }
  cache_.assign(static_cast<std::size_t>(*count), std::nullopt);
  for (std::size_t k = 0; k < indices.size(); ++k) {
    const auto index = indices[k];
    // The k-th index belongs to the k-th array. With count 3 and indices "0,2", state[1] lands in
    // slot 2. Indices out of range or without an array are skipped, and a repeated index keeps the
    // later array.
    if (index >= 0 && index < *count && k < state.size()) cache_[static_cast<std::size_t>(index)] = state[k];
  }
  if (padding) {
    leftPadding = paddingArray(*padding);
  } else {
    leftPadding.reset();
  }
}

void ArraysCache::copyInto(ArraysCache& target) const {
  target.cache_.assign(cache_.size(), std::nullopt);
  for (std::size_t i = 0; i < cache_.size(); ++i) {
    if (cache_[i]) target.cache_[i] = detail::freshHandle(*cache_[i]);
  }
  target.offset_ = offset_;
  target.leftPadding = leftPadding;
}

std::shared_ptr<KVCache> ArraysCache::copy() const {
  // Zero slots are enough, because copyInto resizes the target to match the source.
  auto c = std::make_shared<ArraysCache>(0);
  copyInto(*c);
  return c;
}

std::shared_ptr<KVCache> MambaCache::copy() const {
  auto c = std::make_shared<MambaCache>();
  copyInto(*c);
  return c;
}

std::optional<mx::Array> createSSMMask(const mx::Array& h, const ArraysCache* cache) {
  if (!cache) return std::nullopt;
  // Dimension 1 of h supplies the mask's length N.
  return cache->makeMask(h.shape(1));
}

}  // namespace lm
