/*
 * Stores attention keys and values along axis 2 and routes an update by its length: a single
 * position is written in place at idx_, any other length is concatenated behind the old positions.
 * Both paths share offset_, which counts the positions taken in, and idx_, the next write slot;
 * the two agree until positions are dropped or overwritten. Masks are sized from these counters
 * before they advance, so makeMask comes ahead of update. Restoring runs setState first, then
 * setMetaState, which checks the counters against the buffers.
 */
#include "lm/common/RotatingKVCache.h"

#include <algorithm>
#include <sstream>

#include "lm/common/AttentionMask.h"
#include "lm/common/FatalError.h"
#include "platform/mlx/Ops.h"
#include "platform/mlx/Replay.h"

namespace lm {

namespace {

// Zero-length pieces are left out, such as the kept slice when keep_ is 0. If all are empty, none
// has been moved from, so pieces.front() is still valid; the list itself must hold at least one
// piece.
mx::Array joinSeq(std::vector<mx::Array> pieces) {
  std::vector<mx::Array> nonEmpty;
  for (auto& p : pieces) {
    if (p.shape(2) > 0) nonEmpty.push_back(std::move(p));
  }
  if (nonEmpty.empty()) return pieces.front();
  if (nonEmpty.size() == 1) return nonEmpty.front();
  return mx::concatenate(nonEmpty, 2);
}

// Circular shift of a 1-d array towards higher positions.
mx::Array roll1d(const mx::Array& a, std::int64_t shift) {
  const std::int64_t n = a.shape(0);
  if (n == 0) return a;
  shift %= n;
  if (shift == 0) return a;
  // The last `shift` entries move to the front: [F, F, T, T] shifted by 1 becomes [T, F, F, T].
  return mx::concatenate({detail::sliceAxis(a, 0, n - shift, n), detail::sliceAxis(a, 0, 0, n - shift)}, 0);
}

}  // namespace

RotatingKVCache::RotatingKVCache(std::int64_t maxSize, std::int64_t keep, std::int64_t step)
    : keep_(keep), maxCacheSize_(maxSize), step_(step) {
  // With maxSize equal to keep, a wrap would set the write slot to keep_, already one past the end
  // of the buffer.
  if (keep < 0 || maxSize <= keep) {
    throw KVCacheError("RotatingKVCache maxSize " + std::to_string(maxSize) +
                       " leaves no room beside the " + std::to_string(keep) + " kept positions");
  }
  if (step < 1) throw KVCacheError("RotatingKVCache step must be at least 1");
}

std::vector<mx::Array> RotatingKVCache::innerState() const {
  std::vector<mx::Array> out;
  if (keys_) out.push_back(*keys_);
  if (values_) out.push_back(*values_);
  return out;
}

mx::Array RotatingKVCache::trim(std::int64_t trimSize, const mx::Array& v,
                                const std::optional<mx::Array>& append) const {
  std::vector<mx::Array> pieces;
  if (trimSize > 0) {
    pieces.push_back(detail::sliceAxis(v, 2, 0, keep_));
    pieces.push_back(detail::sliceAxis(v, 2, keep_ + trimSize, v.shape(2)));
  } else {
    pieces.push_back(v);
  }
  if (append) pieces.push_back(*append);
  return joinSeq(std::move(pieces));
}

mx::Array RotatingKVCache::temporalOrder(const mx::Array& v) const {
  const std::int64_t extent = v.shape(2);
  if (idx_ == extent) return v;
  // The ring has wrapped. With maxSize 4 and keep 1, five single tokens leave [t0, t4, t2, t3] and
  // idx_ 2; the slices [t0], [t2, t3], [t4] restore the order.
  if (idx_ < offset_) {
    return joinSeq({detail::sliceAxis(v, 2, 0, keep_), detail::sliceAxis(v, 2, idx_, extent),
                    detail::sliceAxis(v, 2, keep_, idx_)});
  }
  // Not wrapped: slots from idx_ on are spare room or trimmed positions, so they are cut off.
  return detail::sliceAxis(v, 2, 0, idx_);
}

std::pair<mx::Array, mx::Array> RotatingKVCache::updateConcat(const mx::Array& keys, const mx::Array& values) {
  if (!keys_) {
    keys_ = keys;
    values_ = values;
  } else {
    auto orderedKeys = temporalOrder(*keys_);
    auto orderedValues = temporalOrder(*values_);
    // Both buffers must be ordered before this assignment, because temporalOrder reads the old
    // idx_.
    idx_ = orderedKeys.shape(2);
    // Leaves at most maxCacheSize_ - 1 old positions, so the first new one still sees a full
    // window. With maxSize 8, 8 stored and 3 new, one is dropped and the buffer becomes 7 + 3 = 10
    // long.
    const std::int64_t trimSize = idx_ - maxCacheSize_ + 1;
    keys_ = trim(trimSize, orderedKeys, keys);
    values_ = trim(trimSize, orderedValues, values);
  }
  offset_ += keys.shape(2);
  idx_ = keys_->shape(2);
  return {*keys_, *values_};
}

std::pair<mx::Array, mx::Array> RotatingKVCache::updateInPlace(const mx::Array& keys, const mx::Array& values) {
  const std::int64_t prev = offset_;
  const std::int64_t s = keys.shape(2);
  // Grows in steps while below the limit: step 256 and maxSize 600 give lengths 256, 512, then
  // 600.
  if (!keys_ || (prev >= keys_->shape(2) && keys_->shape(2) < maxCacheSize_)) {
    const int b = keys.shape(0), h = keys.shape(1), dk = keys.shape(3), dv = values.shape(3);
    const std::int64_t newSize = std::min(step_, maxCacheSize_ - prev);
    auto kZeros = mx::zeros({b, h, static_cast<std::int32_t>(newSize), dk}, keys.dtype());
    auto vZeros = mx::zeros({b, h, static_cast<std::int32_t>(newSize), dv}, values.dtype());
    if (keys_) {
      keys_ = mx::concatenate({*keys_, kZeros}, 2);
      values_ = mx::concatenate({*values_, vZeros}, 2);
    } else {
      keys_ = kZeros;
      values_ = vZeros;
    }
    idx_ = prev;
  }
  // An overlong buffer comes from updateConcat and is in temporal order, so after the cut the
  // oldest position that may be overwritten sits at keep_. Length 10 with maxSize 8 and keep 2
  // loses slots 2 and 3, and the new token goes to slot 2.
  const std::int64_t trimSize = keys_->shape(2) - maxCacheSize_;
  if (trimSize > 0) {
    keys_ = trim(trimSize, *keys_, std::nullopt);
    values_ = trim(trimSize, *values_, std::nullopt);
    idx_ = keep_;
  } else if (idx_ == maxCacheSize_) {
    idx_ = keep_;
  }
  keys_ = detail::writeAxis(*keys_, keys, 2, idx_);
  values_ = detail::writeAxis(*values_, values, 2, idx_);
  offset_ += s;
  idx_ += s;
  // Until the limit is reached, the zero-filled tail must not reach attention. Afterwards the
  // whole buffer is returned in storage order.
  if (offset_ < maxCacheSize_) {
    return {detail::sliceAxis(*keys_, 2, 0, offset_), detail::sliceAxis(*values_, 2, 0, offset_)};
  }
  return {*keys_, *values_};
}

std::pair<mx::Array, mx::Array> RotatingKVCache::update(const mx::Array& keys, const mx::Array& values) {
  mx::refuseReplayOutsideHole();  // a replayed step must make this update again
  if (keys.shape(2) == 1) return updateInPlace(keys, values);
  return updateConcat(keys, values);
}

std::vector<mx::Array> RotatingKVCache::state() const {
  if (!keys_ || !values_) return {};
  // A full buffer is saved in storage order, so it can only be read back correctly together with
  // idx_ from metaState().
  if (offset_ >= keys_->shape(2)) return {*keys_, *values_};
  return {detail::sliceAxis(*keys_, 2, 0, offset_), detail::sliceAxis(*values_, 2, 0, offset_)};
}

void RotatingKVCache::setState(const std::vector<mx::Array>& state) {
  if (state.empty()) {
    keys_.reset();
    values_.reset();
    return;
  }
  if (state.size() != 2) throw KVCacheError("RotatingKVCache state must have exactly 2 arrays");
  detail::checkKeyValuePair(state[0], state[1], "RotatingKVCache");
  keys_ = state[0];
  values_ = state[1];
}

std::vector<std::string> RotatingKVCache::metaState() const {
  return {std::to_string(keep_), std::to_string(maxCacheSize_), std::to_string(step_), std::to_string(offset_),
          std::to_string(idx_)};
}

void RotatingKVCache::setMetaState(const std::vector<std::string>& m) {
  if (m.size() != 5) throw KVCacheError("RotatingKVCache metaState must have exactly 5 values");
  auto keep = detail::parseDecimalInteger(m[0]);
  auto step = detail::parseDecimalInteger(m[2]);
  auto offset = detail::parseDecimalInteger(m[3]);
  auto idx = detail::parseDecimalInteger(m[4]);
  if (!keep || !step || !offset || !idx) throw KVCacheError("Failed to convert metaState values to integers");
  if (m[1] == "None") {
    throw KVCacheError("RotatingKVCache requires a non-nil maxSize. Cannot load cache with maxSize=None.");
  }
  auto maxSize = detail::parseDecimalInteger(m[1]);
  if (!maxSize) throw KVCacheError("Failed to convert maxCacheSize '" + m[1] + "' to integer");
  // The values index the buffers: refuse any that would write or read outside them.
  const std::int64_t extent = keys_ ? keys_->shape(2) : 0;
  bool valid = *keep >= 0 && *maxSize > *keep && *step >= 1 && *offset >= 0 && *idx >= 0;
  // temporalOrder and the private slicing cut at keep_ and idx_, so both must lie inside the
  // buffer. Without buffers, idx_ must be 0.
  if (valid && keys_) valid = *keep <= extent && *idx <= extent && *idx <= *offset;
  if (valid && !keys_) valid = *idx == 0;
  if (!valid) throw KVCacheError("RotatingKVCache metaState values are out of range");
  // Members are assigned only after every check has passed, so a refused list leaves the cache
  // unchanged.
  keep_ = *keep;
  maxCacheSize_ = *maxSize;
  step_ = *step;
  offset_ = *offset;
  idx_ = *idx;
}

std::int64_t RotatingKVCache::trim(std::int64_t n) {
  // Clamped to what is held: with offset_ 5, trim(9) removes and returns 5. The buffers stay as
  // they are and later writes reuse the slots, which relies on idx_ and offset_ still being equal,
  // as they are before a wrap.
  std::int64_t k = std::min(std::max<std::int64_t>(n, 0), offset_);
  offset_ -= k;
  idx_ -= k;
  return k;
}

AttentionMask RotatingKVCache::makeMask(int n, std::optional<int> windowSize, bool returnArray) const {
  if (n >= 2) {
    // Matches the old positions updateConcat keeps. With maxSize 8, offset_ 20 and n 3, o is 7; 10
    // positions exceed the window of 8, so an explicit array is needed.
    const std::int64_t o = std::min(offset_, maxCacheSize_ - 1);
    const std::int64_t w = windowSize ? *windowSize : maxCacheSize_;
    if (returnArray || w < n + o) return AttentionMask::array(createCausalMask(n, o, w));
    return AttentionMask::causal();
  }
  if (!windowSize) return AttentionMask::noMask();
  const std::int64_t w = *windowSize;
  // With offset_ below w, the new token and all older ones fit in the window and nothing needs
  // masking.
  if (offset_ >= w && w < maxCacheSize_) {
    const std::int64_t maskSize = offset_ < maxCacheSize_ ? offset_ + 1 : maxCacheSize_;
    auto positions = mx::arange(0, static_cast<int>(maskSize), 1, mx::int32);
    auto base = mx::greaterEqual(positions, static_cast<int>(maskSize - w));
    // Turns the temporal mask into storage order, with the newest position at the slot about to be
    // written. With maxSize 4, keep 0, w 2, offset_ 5 and idx_ 1, [F, F, T, T] shifts by 2 to [T,
    // T, F, F], matching t4 in slot 0 and t5 in slot 1.
    const std::int64_t shift = idx_ >= maxCacheSize_ ? 1 : idx_ + 1;
    return AttentionMask::array(roll1d(base, shift));
  }
  return AttentionMask::noMask();
}

std::shared_ptr<KVCache> RotatingKVCache::copy() const {
  auto c = std::make_shared<RotatingKVCache>(maxCacheSize_, keep_, step_);
  auto s = state();
  if (!s.empty()) {
    for (auto& a : s) a = detail::freshHandle(a);
    c->setState(s);
  }
  // Must follow setState, since a non-zero idx_ is refused while the copy has no buffers.
  c->setMetaState(metaState());
  return c;
}

std::string RotatingKVCache::debugDescription() const {
  std::ostringstream out;
  out << "RotatingKVCache offset: " << offset_ << ", maxSize: " << maxCacheSize_ << ", keep: " << keep_
      << ", idx: " << idx_;
  return out.str();
}

void RotatingKVCache::toQuantized(int, int) const {
  fatalError("RotatingKVCache quantization not yet implemented - temporal ordering makes this complex");
}

}  // namespace lm
