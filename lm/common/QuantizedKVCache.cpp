/*
 * Stores keys and values as quantized triples in buffers that grow in blocks of 256 positions, and
 * switches a list of plain caches to that form. Each update quantizes only the new positions and
 * writes them behind the old ones; offset_ alone says how many positions count, and attention gets
 * the buffers cut there, so the rows beyond it carry no meaning. The array order of flattenTriples
 * is shared by state(), setState() and copy(). setState() does not touch the offset, which has to
 * follow through setMetaState().
 */
#include "lm/common/QuantizedKVCache.h"

#include <functional>

#include "lm/common/FatalError.h"
#include "lm/common/detail/QuantizedOps.h"
#include "platform/mlx/Ops.h"

namespace lm {

namespace {

QuantizedTriple mapTriple(const QuantizedTriple& q, const std::function<mx::Array(const mx::Array&)>& f) {
  QuantizedTriple out{f(q.weights), f(q.scales), std::nullopt};
  if (q.biases) out.biases = f(*q.biases);
  return out;
}

QuantizedTriple cutTriple(const QuantizedTriple& q, std::int64_t end) {
  return mapTriple(q, [&](const mx::Array& a) { return detail::sliceAxis(a, 2, 0, end); });
}

// The last dimension is left out of the comparison, since packed weights, scales and biases differ
// in width.
void checkTripleShapes(const std::vector<mx::Array>& arrays) {
  for (const auto& a : arrays) {
    if (a.ndim() != 4 || a.shape(0) != arrays[0].shape(0) || a.shape(1) != arrays[0].shape(1) ||
        a.shape(2) != arrays[0].shape(2)) {
      throw KVCacheError("QuantizedKVCache state arrays must be [batch, heads, positions, dims] with matching "
                         "batch, heads and positions");
    }
  }
}

}  // namespace

QuantizedTriple quantizeTriple(const mx::Array& x, int groupSize, int bits, QuantizationMode mode) {
  return detail::quantize(x, groupSize, bits, mode);
}

mx::Array dequantizeTriple(const QuantizedTriple& q, int groupSize, int bits, QuantizationMode mode) {
  return detail::dequantize(q, groupSize, bits, mode);
}

// Without biases the result has 4 arrays instead of 6, which is how setState tells the two forms
// apart.
std::vector<mx::Array> flattenTriples(const QuantizedTriple& keys, const QuantizedTriple& values) {
  std::vector<mx::Array> out{keys.weights, keys.scales};
  if (keys.biases) out.push_back(*keys.biases);
  out.push_back(values.weights);
  out.push_back(values.scales);
  if (values.biases) out.push_back(*values.biases);
  return out;
}

QuantizedKVCache::QuantizedKVCache(int groupSize, int bits, QuantizationMode mode)
    : groupSize_(groupSize), bits_(bits), mode_(mode) {}

std::vector<mx::Array> QuantizedKVCache::innerState() const {
  if (!keys_ || !values_) return {};
  return flattenTriples(*keys_, *values_);
}

std::pair<mx::Array, mx::Array> QuantizedKVCache::update(const mx::Array&, const mx::Array&) {
  fatalError("`update` was called on `QuantizedKVCache`. Use `updateQuantized` instead.");
}

std::pair<QuantizedTriple, QuantizedTriple> QuantizedKVCache::updateQuantized(const mx::Array& keys,
                                                                              const mx::Array& values) {
  const std::int64_t prev = offset_;
  const std::int64_t s = keys.shape(2);
  const int b = keys.shape(0), h = keys.shape(1), dk = keys.shape(3), dv = values.shape(3);
  if (!keys_ || prev + s > keys_->weights.shape(2)) {
    // Rounds the new length up to whole blocks: 1 position gives 256, 300 give 512.
    const auto newSteps = static_cast<std::int32_t>(((step + s - 1) / step) * step);
    if (keys_ && values_) {
      // Spare rows behind the used ones are dropped first. At 300 used of 512, adding 250 cuts to
      // 300 and appends 256 for a room of 556, and the new rows fill 300 up to 550.
      if (prev % step != 0) {
        keys_ = cutTriple(*keys_, prev);
        values_ = cutTriple(*values_, prev);
      }
      auto extend = [&](const mx::Array& x) {
        // Width and type come from each array, as weights, scales and biases have their own.
        return mx::concatenate({x, mx::zeros({b, h, newSteps, x.shape(-1)}, x.dtype())}, 2);
      };
      keys_ = mapTriple(*keys_, extend);
      values_ = mapTriple(*values_, extend);
    } else {
      // Quantizing zeros yields buffers with the packed widths and types of this mode, with no
      // need to compute them here.
      keys_ = quantizeTriple(mx::zeros({b, h, newSteps, dk}, keys.dtype()), groupSize_, bits_, mode_);
      values_ = quantizeTriple(mx::zeros({b, h, newSteps, dv}, values.dtype()), groupSize_, bits_, mode_);
    }
  }
  offset_ = prev + s;
  auto qk = quantizeTriple(keys, groupSize_, bits_, mode_);
  auto qv = quantizeTriple(values, groupSize_, bits_, mode_);
  auto write = [&](QuantizedTriple& stored, const QuantizedTriple& fresh) {
    stored.weights = detail::writeAxis(stored.weights, fresh.weights, 2, prev);
    stored.scales = detail::writeAxis(stored.scales, fresh.scales, 2, prev);
    if (fresh.biases) {
      if (!stored.biases) throw KVCacheError("Quantized cache not properly initialized");
      stored.biases = detail::writeAxis(*stored.biases, *fresh.biases, 2, prev);
    }
  };
  write(*keys_, qk);
  write(*values_, qv);
  return {cutTriple(*keys_, offset_), cutTriple(*values_, offset_)};
}

std::optional<std::pair<QuantizedTriple, QuantizedTriple>> QuantizedKVCache::getQuantizedState() const {
  if (!keys_ || !values_) return std::nullopt;
  return std::make_pair(cutTriple(*keys_, offset_), cutTriple(*values_, offset_));
}

std::vector<mx::Array> QuantizedKVCache::state() const {
  if (!keys_ || !values_) return {};
  if (offset_ < keys_->weights.shape(2)) return flattenTriples(cutTriple(*keys_, offset_), cutTriple(*values_, offset_));
  return flattenTriples(*keys_, *values_);
}

void QuantizedKVCache::setState(const std::vector<mx::Array>& state) {
  if (state.empty()) {
    keys_.reset();
    values_.reset();
    return;
  }
  if (state.size() == 6) {
    // Checked before anything is assigned, so a refused state leaves the old content in place.
    checkTripleShapes(state);
    keys_ = QuantizedTriple{state[0], state[1], state[2]};
    values_ = QuantizedTriple{state[3], state[4], state[5]};
  } else if (state.size() == 4) {
    checkTripleShapes(state);
    keys_ = QuantizedTriple{state[0], state[1], std::nullopt};
    values_ = QuantizedTriple{state[2], state[3], std::nullopt};
  } else {
    throw KVCacheError("QuantizedKVCache state must have exactly 6 or 4 arrays (3/2 for keys, 3/2 for values)");
  }
}

std::vector<std::string> QuantizedKVCache::metaState() const {
  return {std::to_string(step), std::to_string(offset_), std::to_string(groupSize_), std::to_string(bits_)};
}

void QuantizedKVCache::setMetaState(const std::vector<std::string>& m) {
  if (m.size() != 4) throw KVCacheError("QuantizedKVCache metaState must have exactly 4 values");
  // Only the offset is taken over; step is a constant, and group size and bits stay as
  // constructed.
  offset_ = detail::parseDecimalInteger(m[1]).value_or(0);
}

std::int64_t QuantizedKVCache::trim(std::int64_t n) {
  // Nothing is erased: the next update writes over the dropped rows. With an offset of 10, asking
  // for 25 removes and returns 10, and a negative count removes none.
  std::int64_t k = std::min(std::max<std::int64_t>(n, 0), offset_);
  offset_ -= k;
  return k;
}

std::shared_ptr<KVCache> QuantizedKVCache::copy() const {
  auto c = std::make_shared<QuantizedKVCache>(groupSize_, bits_, mode_);
  // state() ends at the offset, so the copy has no spare rows and grows at its first update.
  auto s = state();
  if (!s.empty()) {
    for (auto& a : s) a = detail::freshHandle(a);
    c->setState(s);
  }
  c->setMetaState(metaState());
  return c;
}

std::shared_ptr<KVCacheSimple> QuantizedKVCache::toUnquantized() const {
  auto simple = std::make_shared<KVCacheSimple>();
  simple->setOffset(offset_);
  if (keys_ && values_) {
    auto k = dequantizeTriple(cutTriple(*keys_, offset_), groupSize_, bits_, mode_);
    auto v = dequantizeTriple(cutTriple(*values_, offset_), groupSize_, bits_, mode_);
    simple->setState({k, v});
  }
  return simple;
}

void maybeQuantizeKVCache(KVCacheList& cache, std::optional<int> kvBits, int kvGroupSize, int quantizedKVStart) {
  if (!kvBits || cache.empty()) return;
  if (dynamic_cast<QuantizedKVCache*>(cache.front().get())) return;
  // The first cache stands for the whole list. With a start of 100, 100 positions are not enough
  // and 101 are; at a start of 0 an empty cache is still left as it is.
  if (cache.front()->offset() <= quantizedKVStart) return;
  for (auto& c : cache) {
    // Only the list's pointer is replaced, so whoever else holds the old pointer still has the
    // simple cache.
    if (auto* simple = dynamic_cast<KVCacheSimple*>(c.get())) c = simple->toQuantized(kvGroupSize, *kvBits);
  }
}

}  // namespace lm
