/*
 * Implements the defaults shared by the caches, a set of array helpers, and a cache whose buffers
 * grow along the sequence axis. In that cache the offset marks the used part of the buffers:
 * update writes behind it and then advances it, and trim just moves it back. Saving, copying and
 * quantizing cut the buffers at the offset, so spare room and trimmed positions never leave
 * through them. Restoring a state sets the offset again from the extent of the keys.
 */
#include "lm/common/KVCache.h"

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "lm/common/AttentionMask.h"
#include "lm/common/FatalError.h"
#include "lm/common/QuantizedKVCache.h"
#include "platform/mlx/Fused.h"
#include "platform/mlx/Ops.h"
#include "platform/mlx/Replay.h"

namespace lm {

KVCacheError KVCacheError::speculativeDecodingRequiresTrimmableCaches() {
  return KVCacheError("Speculative decoding requires trimmable KV caches.");
}

// Gives nothing for the none and causal kinds, and also for an empty list of masks, so callers
// must handle a missing array.
std::optional<mx::Array> AttentionMask::explicitMask() const {
  if ((kind == Kind::array || kind == Kind::arrays) && !masks.empty()) return masks.front();
  return std::nullopt;
}

namespace detail {

// A negative axis counts from the end, so -2 on a four-dimensional array means axis 2. The other
// axes keep their full range.
mx::Array sliceAxis(const mx::Array& a, int axis, std::int64_t start, std::int64_t stop) {
  int ndim = a.ndim();
  if (axis < 0) axis += ndim;
  mx::Shape begin(static_cast<std::size_t>(ndim), 0);
  mx::Shape end = a.shape();
  begin[static_cast<std::size_t>(axis)] = static_cast<std::int32_t>(start);
  end[static_cast<std::size_t>(axis)] = static_cast<std::int32_t>(stop);
  return mx::slice(a, begin, end);
}

mx::Array writeAxis(const mx::Array& a, const mx::Array& update, int axis, std::int64_t start) {
  int ndim = a.ndim();
  if (axis < 0) axis += ndim;
  mx::Shape begin(static_cast<std::size_t>(ndim), 0);
  mx::Shape end = a.shape();
  begin[static_cast<std::size_t>(axis)] = static_cast<std::int32_t>(start);
  // The end follows from the extent of the update, so the replaced range has the same length as
  // the update along this axis.
  end[static_cast<std::size_t>(axis)] = static_cast<std::int32_t>(start + update.shape(axis));
  return mx::sliceUpdate(a, update, begin, end);
}

mx::Array freshHandle(const mx::Array& a) {
  // A whole-array slice is the input itself; a reshape to the same shape is a new node over
  // the same contents.
  return mx::reshape(a, a.shape());
}

// The digits are checked by hand first because strtoll alone would accept leading spaces and stop
// quietly at trailing text. "-12" gives -12, while "", "+", " 5" and "5x" give nothing.
std::optional<std::int64_t> parseDecimalInteger(const std::string& text) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  if (i == text.size()) return std::nullopt;
  for (std::size_t k = i; k < text.size(); ++k) {
    if (text[k] < '0' || text[k] > '9') return std::nullopt;
  }
  // strtoll reports overflow through errno and does not clear it on success, so an old ERANGE
  // would otherwise reject a good number.
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno == ERANGE || end != text.c_str() + text.size()) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

void checkKeyValuePair(const mx::Array& keys, const mx::Array& values, const std::string& owner) {
  // The ranks are tested first, so the shape lookups after them only run on four axes. The last
  // axis is not compared: keys and values may differ in head dimension.
  if (keys.ndim() != 4 || values.ndim() != 4 || keys.shape(0) != values.shape(0) ||
      keys.shape(1) != values.shape(1) || keys.shape(2) != values.shape(2)) {
    throw KVCacheError(owner +
                       " keys and values must be [batch, heads, positions, dims] with matching batch, heads and "
                       "positions");
  }
}

}  // namespace detail

std::pair<mx::Array, mx::Array> BaseKVCache::update(const mx::Array&, const mx::Array&) {
  fatalError("update(keys:values:) must be implemented by subclass");
}

void BaseKVCache::setState(const std::vector<mx::Array>& state) {
  if (!state.empty()) throw KVCacheError("This cache has no state but a state was set.");
}

void BaseKVCache::setMetaState(const std::vector<std::string>& metaState) {
  // Accepts just what metaState returns by default, a list with one empty string. An empty list is
  // refused too.
  if (!(metaState.size() == 1 && metaState[0].empty())) {
    throw KVCacheError("This cache has no meta_state but a meta_state was set.");
  }
}

AttentionMask BaseKVCache::makeMask(int n, std::optional<int> windowSize, bool returnArray) const {
  // A single query gets no mask, even when returnArray is set or a window is given.
  if (n == 1) return AttentionMask::noMask();
  // A window matters here only when it is smaller than n: with n = 5, a window of 4 builds an
  // array, while a window of 5 stays with the plain causal mode. The array also receives the
  // offset, since cached positions come before the new ones.
  if (returnArray || (windowSize && *windowSize < n)) {
    return AttentionMask::array(
        createCausalMask(n, offset_, windowSize ? std::optional<std::int64_t>(*windowSize) : std::nullopt));
  }
  return AttentionMask::causal();
}

std::shared_ptr<KVCache> BaseKVCache::copy() const { fatalError("copy() must be implemented by subclass"); }

// Returns the whole buffers, spare room included, whereas state returns just the used part.
std::vector<mx::Array> KVCacheSimple::innerState() const {
  std::vector<mx::Array> out;
  if (keys_) out.push_back(*keys_);
  if (values_) out.push_back(*values_);
  return out;
}

std::pair<mx::Array, mx::Array> KVCacheSimple::appendAt(std::int64_t prev, const mx::Array& keys,
                                                        const mx::Array& values) {
  const std::int64_t s = keys.shape(2);
  // Growth depends on the real extent of the buffer and not on the offset, so room freed by trim
  // is reused before anything new is allocated.
  if (!keys_ || keys_->shape(2) < prev + s) {
    const int b = keys.shape(0), h = keys.shape(1), dk = keys.shape(3), dv = values.shape(3);
    // Rounds the new positions up to whole steps: with step 256, 300 positions need (256 + 300 -
    // 1) / 256 = 2 steps, or 512 rows. At least s rows are added, so the write fits whatever was
    // left over.
    const std::int64_t nSteps = (step + s - 1) / step;
    const auto room = static_cast<std::int32_t>(nSteps * step);
    auto kZeros = mx::zeros({b, h, room, dk}, keys.dtype());
    auto vZeros = mx::zeros({b, h, room, dv}, values.dtype());
    if (keys_ && values_) {
      // Drops the unused tail before appending room. With 500 used rows of 512 and 20 new ones,
      // the buffer is cut to 500 and grows to 756. When prev is a multiple of step the cut is
      // skipped, and any rows beyond prev stay as spare room.
      if (prev % step != 0) {
        keys_ = detail::sliceAxis(*keys_, 2, 0, prev);
        values_ = detail::sliceAxis(*values_, 2, 0, prev);
      }
      keys_ = mx::concatenate({*keys_, kZeros}, 2);
      values_ = mx::concatenate({*values_, vZeros}, 2);
    } else {
      keys_ = kZeros;
      values_ = vZeros;
    }
  }
  const std::int64_t end = prev + s;
  // Both writes and both reads in one node where they fit it.
  auto written = mx::fused::writeRowsPair(*keys_, keys, *values_, values, 2, static_cast<int>(prev),
                                          static_cast<int>(end));
  // The first two results replace the buffers, so the next call builds on this write. The last two
  // go to the caller.
  keys_ = written[0];
  values_ = written[1];
  return {written[2], written[3]};
}

std::pair<mx::Array, mx::Array> KVCacheSimple::update(const mx::Array& keys, const mx::Array& values) {
  mx::refuseReplayOutsideHole();  // a replayed step must make this update again
  // The write position is the offset before this call, so the offset may only advance afterwards.
  auto result = appendAt(offset_, keys, values);
  offset_ += keys.shape(2);
  return result;
}

std::vector<mx::Array> KVCacheSimple::state() const {
  if (!keys_ || !values_) return {};
  // A full buffer is returned without slicing. Otherwise the cut hides spare rows and rows that
  // trim gave up.
  if (offset_ == keys_->shape(2)) return {*keys_, *values_};
  return {detail::sliceAxis(*keys_, 2, 0, offset_), detail::sliceAxis(*values_, 2, 0, offset_)};
}

void KVCacheSimple::setState(const std::vector<mx::Array>& state) {
  if (state.empty()) {
    // An empty cache saves an empty state; it comes back empty.
    keys_.reset();
    values_.reset();
    offset_ = 0;
    return;
  }
  if (state.size() != 2) throw KVCacheError("KVCacheSimple state must have exactly 2 arrays (keys, values)");
  detail::checkKeyValuePair(state[0], state[1], "KVCacheSimple");
  keys_ = state[0];
  values_ = state[1];
  // The restored arrays have no spare room, so the next update with new positions has to grow
  // them.
  offset_ = keys_->shape(2);
}

std::int64_t KVCacheSimple::trim(std::int64_t n) {
  // Clamps the request to between 0 and the offset: asking for 10 of 7 positions removes 7, and a
  // negative request removes none. The buffers stay untouched, and later updates overwrite the
  // abandoned rows.
  std::int64_t k = std::min(std::max<std::int64_t>(n, 0), offset_);
  offset_ -= k;
  return k;
}

void KVCacheSimple::copyInto(KVCacheSimple& target) const {
  target.step = step;
  auto s = state();
  if (!s.empty()) {
    // state may return the very handles this cache holds, so each array gets a new one before the
    // target stores it. The target receives the used rows and the step, but no spare capacity.
    for (auto& a : s) a = detail::freshHandle(a);
    target.setState(s);
  }
}

std::shared_ptr<KVCache> KVCacheSimple::copy() const {
  auto c = std::make_shared<KVCacheSimple>();
  copyInto(*c);
  return c;
}

namespace {
std::string shapeText(const std::optional<mx::Array>& a) {
  if (!a) return "-";
  std::string out = "[";
  for (std::size_t i = 0; i < a->shape().size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(a->shape()[i]);
  }
  return out + "]";
}
}  // namespace

std::string KVCacheSimple::debugDescription() const {
  std::ostringstream out;
  out << typeName() << " " << static_cast<const void*>(this) << ", offset: " << offset_ << ", step: " << step
      << ", keys: " << shapeText(keys_) << ", values: " << shapeText(values_);
  return out.str();
}

std::shared_ptr<QuantizedKVCache> KVCacheSimple::toQuantized(int groupSize, int bits) const {
  auto q = std::make_shared<QuantizedKVCache>(groupSize, bits, QuantizationMode::affine);
  // The offset is carried over separately because a cache without buffers skips the block below
  // and would pass on nothing else.
  q->setOffset(offset_);
  if (keys_ && values_) {
    // Only the used rows are quantized, so zero padding and trimmed positions stay out of the new
    // cache.
    auto k = detail::sliceAxis(*keys_, 2, 0, offset_);
    auto v = detail::sliceAxis(*values_, 2, 0, offset_);
    auto qk = quantizeTriple(k, groupSize, bits, QuantizationMode::affine);
    auto qv = quantizeTriple(v, groupSize, bits, QuantizationMode::affine);
    q->setState(flattenTriples(qk, qv));
  }
  return q;
}

}  // namespace lm
