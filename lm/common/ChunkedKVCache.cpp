#include "lm/common/ChunkedKVCache.h"

#include <algorithm>

#include "platform/mlx/Replay.h"

namespace lm {

std::pair<mx::Array, mx::Array> ChunkedKVCache::update(const mx::Array& keys, const mx::Array& values) {
  mx::refuseReplayOutsideHole();  // a replayed step must make this update again
  auto result = appendAt(offset_ - startPosition, keys, values);
  offset_ += keys.shape(2);
  return result;
}

std::vector<mx::Array> ChunkedKVCache::state() const {
  if (!keys_ || !values_) return {};
  const std::int64_t used = offset_ - startPosition;
  if (used == keys_->shape(2)) return {*keys_, *values_};
  return {detail::sliceAxis(*keys_, 2, 0, used), detail::sliceAxis(*values_, 2, 0, used)};
}

void ChunkedKVCache::setState(const std::vector<mx::Array>& state) {
  const std::int64_t start = startPosition;
  KVCacheSimple::setState(state);
  if (!state.empty()) offset_ = start + keys_->shape(2);
}

std::vector<std::string> ChunkedKVCache::metaState() const {
  return {chunkSize ? std::to_string(*chunkSize) : std::string("None"), std::to_string(startPosition)};
}

void ChunkedKVCache::setMetaState(const std::vector<std::string>& m) {
  if (m.size() != 2) throw KVCacheError("ChunkedKVCache metaState must have exactly 2 values");
  chunkSize = detail::parseDecimalInteger(m[0]);
  auto start = detail::parseDecimalInteger(m[1]).value_or(0);
  // The start position only moves the absolute offset; the used length stays as it is.
  const std::int64_t used = offset_ - startPosition;
  startPosition = start;
  offset_ = startPosition + used;
}

std::int64_t ChunkedKVCache::trim(std::int64_t n) {
  std::int64_t k = std::min(std::max<std::int64_t>(n, 0), offset_ - startPosition);
  offset_ -= k;
  return k;
}

void ChunkedKVCache::maybeTrimFront() {
  // Works on the used part: the spare room after it holds no positions, so dropping by the
  // whole buffer length would throw away live positions and keep zeros.
  if (!keys_ || !chunkSize) return;
  const std::int64_t used = offset_ - startPosition;
  if (used < *chunkSize) return;
  const std::int64_t dropped = used - *chunkSize;
  if (dropped == 0) return;
  startPosition += dropped;
  keys_ = detail::sliceAxis(*keys_, 2, dropped, keys_->shape(2));
  if (values_) values_ = detail::sliceAxis(*values_, 2, dropped, values_->shape(2));
}

std::shared_ptr<KVCache> ChunkedKVCache::copy() const {
  auto c = std::make_shared<ChunkedKVCache>(chunkSize);
  c->step = step;
  c->startPosition = startPosition;
  auto s = state();
  if (!s.empty()) {
    for (auto& a : s) a = detail::freshHandle(a);
    c->setState(s);
  }
  c->setMetaState(metaState());
  return c;
}

}  // namespace lm
