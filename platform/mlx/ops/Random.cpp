// Front ends of random number generation.
#include "platform/mlx/Random.h"

#include <chrono>
#include <cmath>
#include <limits>

#include "platform/mlx/Transforms.h"
#include "platform/mlx/detail/ArrayDesc.h"
#include "platform/mlx/detail/OpsCommon.h"
#include "platform/mlx/detail/Primitives.h"

namespace mx::random {

namespace {

// Builds random draws from keys of two uint32 words, with bits as the common source that the
// distributions reach directly or through uniform. A draw without a key takes one from a
// per-thread sequence, which splits its state each time; a draw with a key leaves that sequence
// alone. Uniform values are scaled from 32-bit integers, and the normal, Gumbel and categorical
// draws transform those values.
struct KeySequence {
  Array state;
  KeySequence() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    state = key(static_cast<uint64_t>(ms));
  }
  // The state is evaluated at once: left lazy, every draw would hang on a chain of all the
  // draws before it, torn down recursively (a long-lived thread's overflowed its stack).
  Array next() {
    Array both = split(state);
    // Row 0 becomes the next state and row 1 is handed out, so a key given to a caller is not the
    // one later splits start from.
    state = take(both, 0, 0);
    eval({state});
    return take(both, 1, 0);
  }
};

KeySequence& sequence() {
  // One sequence per thread needs no locking, and it also means that seed() affects only the
  // thread that calls it.
  thread_local KeySequence s;
  return s;
}

Array resolveKey(const std::optional<Array>& k, const char* op) {
  if (!k) return sequence().next();
  if (k->dtype() != uint32 || k->shape() != Shape{2}) {
    throw Error::invalidArgument(op, "Key must be a uint32 array of shape [2].");
  }
  return *k;
}

// The largest value below 1 in each format, for example 1 - 2^-11 for float16. Capping at the
// float32 value would not be enough there, since it rounds up to 1 when cast.
Array belowOne(Dtype dtype) {
  switch (dtype) {
    case float16:
      return Array(0.99951171875f);
    case bfloat16:
      return Array(0.99609375f);
    default:
      return Array(std::nextafter(1.0f, 0.0f));
  }
}

}  // namespace

Array key(uint64_t seed) {
  // High word first: seed 1 gives {0, 1}, and 2^32 + 5 gives {1, 5}.
  uint32_t v[2] = {static_cast<uint32_t>(seed >> 32), static_cast<uint32_t>(seed & 0xFFFFFFFFu)};
  return Array(v, 2, {2}, uint32);
}

void seed(uint64_t s) { sequence().state = key(s); }

// The key is passed explicitly, so bits does not ask the sequence for one; next() calls split and
// would otherwise recurse.
Array split(const Array& k, int num) { return bits({num, 2}, 4, k); }

Array bits(const Shape& shape, int width, const std::optional<Array>& k) {
  // bool_ only marks an unsupported width. The check comes before resolveKey, so a rejected call
  // does not advance the sequence.
  Dtype t = width == 1 ? uint8 : width == 2 ? uint16 : width == 4 ? uint32 : bool_;
  if (t == bool_) throw Error::invalidArgument("bits", "Width must be 1, 2 or 4 bytes.");
  Array kk = resolveKey(k, "bits");
  return Array(shape, t, detail::makeRecord<detail::RandomBits>(width), {kk});
}

Array uniform(const ScalarOrArray& low, const ScalarOrArray& high, const Shape& shape, Dtype dtype,
              const std::optional<Array>& k) {
  if (!isFloating(dtype))
    throw Error::invalidArgument(
        "uniform", "Can only generate uniform numbers with real floating point type.");
  Array lo = astype(low.toArray(dtype), dtype), hi = astype(high.toArray(dtype), dtype);
  broadcastShapes(broadcastShapes(lo.shape(), hi.shape()), shape);
  // As a float32 the divisor rounds to 2^32, and so do the largest draws, so the quotient can be
  // exactly 1. The cap on the next line keeps u below 1 and must come before the cast.
  Array u = divide(astype(bits(shape, 4, k), float32), Array(4294967295.0f));
  u = astype(minimum(u, belowOne(dtype)), dtype);
  return add(multiply(u, subtract(hi, lo)), lo);
}

Array uniform(const Shape& shape, Dtype dtype, const std::optional<Array>& k) {
  return uniform(Array(0.0, dtype), Array(1.0, dtype), shape, dtype, k);
}

Array normal(const Shape& shape, Dtype dtype, std::optional<float> loc, std::optional<float> scale,
             const std::optional<Array>& k) {
  if (!isFloating(dtype))
    throw Error::invalidArgument("normal",
                                 "Can only generate normal numbers with real floating point type.");
  // The lower bound is the float just above -1, because erfinv(-1) is minus infinity. Multiplying
  // erfinv(u) by sqrt(2) gives a standard normal value.
  Array u = uniform(Array(std::nextafter(-1.0f, 0.0f)), Array(1.0f), shape, float32, k);
  Array z = astype(erfinv(u), dtype);
  Array s = Array(std::sqrt(2.0), dtype);
  if (scale) s = multiply(s, Array(static_cast<double>(*scale), dtype));
  z = multiply(s, z);
  if (loc) z = add(z, Array(static_cast<double>(*loc), dtype));
  return z;
}

Array gumbel(const Shape& shape, Dtype dtype, const std::optional<Array>& k) {
  // A uniform draw of 0 comes out as minus infinity, which cannot beat a finite score in the
  // argmax of categoricalImpl.
  return negative(log(negative(log(uniform(shape, dtype, k)))));
}

namespace {

Array categoricalImpl(const Array& logits, int axis, const Shape& outShape, bool samplesAxis,
                      const std::optional<Array>& k) {
  int ax = detail::normalizeAxis(axis, logits.ndim(), "categorical");
  int v = logits.shape()[ax];
  bool single = logits.size() == static_cast<std::size_t>(v);
  if (single && !outShape.empty()) {
    // Inverse CDF over the one distribution.
    Dtype t = logits.dtype() == float64 ? float64 : float32;
    Array x = astype(flatten(logits), t);
    Array m = max(x);
    // Subtracting the maximum keeps exp at 1 or below, so large logits do not overflow. If the
    // maximum is infinite the difference would be NaN, so entries equal to it get weight 1 and the
    // rest 0.
    Array w = where(isinf(m), astype(equal(x, m), t), exp(subtract(x, m)));
    // The sum leaves out the current entry, so it starts at 0 and at least one entry is <= u.
    // Weights {1, 2, 1} give {0, 1, 3}; u = 2.5 counts 2 entries, and subtracting 1 selects class
    // 1.
    Array cdf = cumsum(w, 0, false, false);
    Array u = multiply(uniform(outShape, float32, k), astype(sum(w), float32));
    Array le = lessEqual(astype(cdf, float32), expandDims(u, -1));
    return astype(subtract(sum(le, -1), 1), uint32);
  }
  Array l = moveaxis(logits, ax, -1);
  Shape gshape = outShape;
  gshape.push_back(v);
  // For logits {2, 10} and 5 samples, l becomes {2, 1, 10} and broadcasts with noise of {2, 5,
  // 10}; the argmax over classes leaves {2, 5}.
  if (samplesAxis) l = expandDims(l, -2);
  Array g = gumbel(gshape, float32, k);
  return argmax(add(l, g), -1);
}

}  // namespace

Array categorical(const Array& logits, int axis, const std::optional<Array>& k) {
  int ax = detail::normalizeAxis(axis, logits.ndim(), "categorical");
  Shape s = logits.shape();
  s.erase(s.begin() + ax);
  return categoricalImpl(logits, ax, s, false, k);
}

Array categorical(const Array& logits, int axis, const Shape& shape,
                  const std::optional<Array>& k) {
  int ax = detail::normalizeAxis(axis, logits.ndim(), "categorical");
  Shape s = logits.shape();
  s.erase(s.begin() + ax);
  broadcastShapes(s, shape);
  Array l = logits;
  return categoricalImpl(l, ax, shape, false, k);
}

Array categorical(const Array& logits, int axis, int numSamples, const std::optional<Array>& k) {
  int ax = detail::normalizeAxis(axis, logits.ndim(), "categorical");
  Shape s = logits.shape();
  s.erase(s.begin() + ax);
  s.push_back(numSamples);
  return categoricalImpl(logits, ax, s, true, k);
}

Array randint(int low, int high, const Shape& shape, Dtype dtype, const std::optional<Array>& k) {
  Array u =
      uniform(Array(static_cast<float>(low)), Array(static_cast<float>(high)), shape, float32, k);
  // Rounding in uniform can land on high itself: with low 1000000 and high 1000001, a draw close
  // to 1 gives 1000001, which the clip brings back to 1000000.
  return clip(astype(floor(u), dtype), Array(static_cast<double>(low), dtype),
              Array(static_cast<double>(high - 1), dtype));
}

Array bernoulli(float p, const Shape& shape, const std::optional<Array>& k) {
  // The factor is the float just above 2^32. The largest draws round to 2^32, so with p = 1 they
  // still compare below the limit and the result is always true; with p = 0 it is always false.
  float limit = p * std::nextafter(4294967295.0f, std::numeric_limits<float>::infinity());
  return less(astype(bits(shape, 4, k), float32), Array(limit));
}

}  // namespace mx::random
