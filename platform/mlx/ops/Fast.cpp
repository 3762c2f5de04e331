// Front ends of the fused kernels and their reference compositions.
#include "platform/mlx/Fast.h"

#include <cmath>
#include <limits>

#include "platform/mlx/Ops.h"
#include "platform/mlx/detail/ArrayDesc.h"
#include "platform/mlx/detail/Grad.h"
#include "platform/mlx/detail/OpsCommon.h"
#include "platform/mlx/detail/Primitives.h"

namespace mx::fast {

namespace {

// The result type starts at x's own type and widens with every weight or bias present, so a
// float16 x with a float32 weight is normalized in float32. Each extra must be a vector as long as
// x's last axis. Callers run checkNormInput first, because a scalar x has no last axis to compare
// with.
Dtype normType(const char* op, const Array& x,
               std::initializer_list<const std::optional<Array>*> extra) {
  Dtype t = x.dtype();
  // The list holds pointers to the callers' optionals, so an absent weight or bias is skipped here
  // rather than filtered at every call.
  for (auto* e : extra) {
    if (!*e) continue;
    if ((*e)->ndim() != 1 || (*e)->shape()[0] != x.shape(-1)) {
      throw Error::invalidArgument(
          op, "weight and bias must have the same size as the last dimension of x, got " +
                  detail::shapeString((*e)->shape()) + ".");
    }
    t = promoteTypes(t, (*e)->dtype());
  }
  // The test comes after the promotions, so an integer x passes when a floating weight or bias
  // lifts the common type to floating.
  if (!isFloating(t))
    throw Error::invalidArgument(op, "Received unsupported type " + toString(t) + ".");
  return t;
}

void checkNormInput(const char* op, const Array& x) {
  if (x.ndim() == 0)
    throw Error::invalidArgument(
        op, "Input must have at least 1 dimension but got input with 0 dimensions.");
}

// The value that masked scores are replaced with. It is the lowest finite number of each type
// rather than minus infinity, so a row whose entries are all masked still goes through softmax as
// equal finite scores instead of turning into NaN. bfloat16 needs its own case because the lowest
// float32 lies beyond its finite range and would round to infinity.
float finfoMin(Dtype t) {
  switch (t) {
    case float16:
      return -65504.0f;
    case bfloat16:
      return -3.38953139e38f;
    default:
      return std::numeric_limits<float>::lowest();
  }
}

}  // namespace

// Only validates, casts and builds a graph node. Both inputs are cast to the common type, so the
// output can be wider than x.
Array rmsNorm(const Array& x, const std::optional<Array>& weight, float eps) {
  checkNormInput("rms_norm", x);
  Dtype t = normType("rms_norm", x, {&weight});
  std::vector<Array> in{astype(x, t)};
  if (weight) in.push_back(astype(*weight, t));
  return Array(x.shape(), t, detail::makeRecord<detail::RmsNorm>(eps, weight.has_value()), in);
}

// Returns x + y and the normalized sum from a single node. The node is used only when no cast or
// broadcast is needed; any other combination goes to the plain composition, which handles those
// through its separate ops.
std::pair<Array, Array> addRmsNorm(const Array& x, const Array& y, const Array& weight, float eps) {
  const Dtype t = x.dtype();
  // The rank test must stay first: the later terms read x.shape(-1), and short-circuiting keeps a
  // scalar x away from them.
  const bool fits = x.ndim() >= 1 && x.shape(-1) > 0 &&
                    (t == float32 || t == bfloat16 || t == float16) && y.dtype() == t &&
                    y.shape() == x.shape() && weight.dtype() == t && weight.ndim() == 1 &&
                    weight.shape(0) == x.shape(-1);
  if (!fits) return reference::addRmsNorm(x, y, weight, eps);
  // The order of the siblings is the order of the returned pair, sum first and normalized sum
  // second, and AddRmsNorm::vjp relies on the same order for its cotangents and on x, y, weight
  // for its inputs.
  auto both = Array::makeSiblings({x.shape(), x.shape()}, {t, t},
                                  detail::makeRecord<detail::AddRmsNorm>(eps), {x, y, weight});
  return {both[0], both[1]};
}

Array layerNorm(const Array& x, const std::optional<Array>& weight,
                const std::optional<Array>& bias, float eps) {
  checkNormInput("layer_norm", x);
  Dtype t = normType("layer_norm", x, {&weight, &bias});
  std::vector<Array> in{astype(x, t)};
  if (weight) in.push_back(astype(*weight, t));
  if (bias) in.push_back(astype(*bias, t));
  // The two flags are needed because the input list has no gaps: with two inputs, the second may
  // be either the weight or the bias.
  return Array(x.shape(), t,
               detail::makeRecord<detail::LayerNorm>(eps, weight.has_value(), bias.has_value()), in);
}

namespace {
// Shared by the kernel front end and the reference version, so both accept and reject the same
// arguments.
void checkRope(const Array& x, int dims, const std::optional<float>& base,
               const std::optional<Array>& freqs, const Array& offset) {
  if (x.ndim() < 3) {
    throw Error::invalidArgument("rope",
                                 "Input must have at least 3 dimensions but got input with " +
                                     std::to_string(x.ndim()) + " dimensions.");
  }
  // Features are rotated in pairs, hence the even count. dims may be smaller than the last axis:
  // with 64 features and dims 32, the first 32 are rotated and the others are left as they are.
  if (dims <= 0 || dims % 2 != 0 || dims > x.shape(-1)) {
    throw Error::invalidArgument(
        "rope", "dims must be positive, even and at most the last dimension, got " +
                    std::to_string(dims) + ".");
  }
  // Comparing the two flags for equality rejects both bad cases at once, neither given and both
  // given.
  if (base.has_value() == freqs.has_value()) {
    throw Error::invalidArgument("rope", "Exactly one of base or freqs must be provided.");
  }
  // One frequency serves one rotated pair, so dims 8 needs exactly 4 entries.
  if (freqs && (freqs->ndim() != 1 || freqs->shape()[0] != dims / 2)) {
    throw Error::invalidArgument("rope", "freqs must be one dimensional with size dims / 2.");
  }
  if (!isInteger(offset.dtype()))
    throw Error::invalidArgument("rope", "offset must be an integer.");
  // A vector of length one is accepted for any batch size, which is what the overload with a plain
  // int offset passes.
  if (offset.ndim() > 1 ||
      (offset.ndim() == 1 && offset.shape()[0] != x.shape()[0] && offset.shape()[0] != 1)) {
    throw Error::invalidArgument(
        "rope", "offset must be a scalar or a vector with one entry per batch element.");
  }
  if (!isFloating(x.dtype()))
    throw Error::invalidArgument("rope", "Input must be a floating type.");
}
}  // namespace

Array rope(const Array& x, int dims, bool traditional, std::optional<float> base, float scale,
           const Array& offset, const std::optional<Array>& freqs) {
  checkRope(x, dims, base, freqs, offset);
  // The kernel takes a vector of offsets; one that already is goes in without a reshape node.
  std::vector<Array> in{x, astype(offset.ndim() == 1 ? offset : flatten(offset), int32)};
  if (freqs) in.push_back(astype(*freqs, float32));
  // The output keeps x's type; nothing is promoted here. The 0.0 stands in for base only when
  // freqs is given, and the last flag tells the record which of the two applies.
  return Array(x.shape(), x.dtype(),
               detail::makeRecord<detail::Rope>(dims, traditional, base.value_or(0.0f), scale,
                                              freqs.has_value()),
               std::move(in));
}

Array rope(const Array& x, int dims, bool traditional, std::optional<float> base, float scale,
           int offset, const std::optional<Array>& freqs) {
  // A vector of one, as the kernel takes it (a decode step's layers make two of these each).
  const int32_t one = offset;
  return rope(x, dims, traditional, base, scale, Array(&one, 1, {1}, int32), freqs);
}

namespace {
// Validated attention inputs, shared by the kernel and reference paths. q, k and v are all in type
// t, and causal and mask are never both set.
struct SdpaInputs {
  Array q, k, v;
  Dtype t;
  // Either boolean or of type t, and already broadcast to [batch, query heads, query length, key
  // length].
  std::optional<Array> mask;
  bool causal = false;
  std::optional<Array> sinks;
};

// Checks shapes before types, then casts. An empty mode with a mask acts as "array", an empty mode
// without one means no masking, and in "causal" mode the mask argument is not read. The last
// dimension of v is left free, since it only sets the output width.
SdpaInputs checkSdpa(const Array& q, const Array& k, const Array& v, const std::string& maskMode,
                     const std::optional<Array>& mask, const std::optional<Array>& sinks) {
  const char* op = "scaled_dot_product_attention";
  if (q.ndim() != 4 || k.ndim() != 4 || v.ndim() != 4) {
    throw Error::invalidArgument(op, "queries, keys and values must be 4-dimensional.");
  }
  int b = q.shape()[0], hq = q.shape()[1], tq = q.shape()[2];
  int hkv = k.shape()[1], tk = k.shape()[2];
  if (k.shape()[0] != b || v.shape()[0] != b)
    throw Error::invalidArgument(op, "Batch sizes do not match.");
  // The zero test has to precede the modulo, which would otherwise divide by zero. With 8 query
  // heads and 2 key/value heads, each key/value head serves 4 query heads.
  if (hkv == 0 || hq % hkv != 0 || v.shape()[1] != hkv) {
    throw Error::invalidArgument(
        op, "The number of query heads must be a multiple of the number of key/value heads.");
  }
  if (k.shape()[3] != q.shape()[3])
    throw Error::invalidArgument(op, "queries and keys must have the same head dimension.");
  if (v.shape()[2] != tk)
    throw Error::invalidArgument(op, "keys and values must have the same sequence length.");
  SdpaInputs s;
  s.t = promoteTypes(promoteTypes(q.dtype(), k.dtype()), v.dtype());
  if (!isFloating(s.t))
    throw Error::invalidArgument(op, "Received unsupported type " + toString(s.t) + ".");
  s.q = astype(q, s.t);
  s.k = astype(k, s.t);
  s.v = astype(v, s.t);
  if (maskMode == "causal") {
    s.causal = true;
  } else if (maskMode == "array" || (maskMode.empty() && mask)) {
    if (!mask) throw Error::invalidArgument(op, "Mask mode \"array\" needs a mask array.");
    if (mask->ndim() > 4)
      throw Error::invalidArgument(op, "The mask can have at most 4 dimensions.");
    Array m = *mask;
    if (m.dtype() != bool_) {
      // A mask may be narrower than the computation but must not widen it: a float16 mask with
      // float32 inputs is cast up, while a float32 mask with float16 inputs is rejected. Boolean
      // masks skip this because they select instead of being added.
      if (promoteTypes(m.dtype(), s.t) != s.t) {
        throw Error::invalidArgument(
            op, "Mask type must promote to output type " + toString(s.t) + ".");
      }
      m = astype(m, s.t);
    }
    // Broadcasting here lets callers pass smaller masks, such as [query length, key length], while
    // later code can rely on all four dimensions.
    s.mask = broadcastTo(m, {b, hq, tq, tk});
  } else if (!maskMode.empty()) {
    throw Error::invalidArgument(op, "Invalid mask mode \"" + maskMode + "\".");
  }
  if (sinks) {
    if (sinks->ndim() != 1 || sinks->shape()[0] != hq)
      throw Error::invalidArgument(op, "sinks must be [num query heads].");
    if (promoteTypes(sinks->dtype(), s.t) != s.t)
      throw Error::invalidArgument(op, "Sinks type must promote to output type.");
    s.sinks = astype(*sinks, s.t);
  }
  return s;
}
}  // namespace

Array scaledDotProductAttention(const Array& queries, const Array& keys, const Array& values,
                                float scale, const std::string& maskMode,
                                const std::optional<Array>& mask,
                                const std::optional<Array>& sinks) {
  SdpaInputs s = checkSdpa(queries, keys, values, maskMode, mask, sinks);
  // Mask and sinks are appended only when present, so their positions shift; the flags in the
  // record say which of them follow the first three inputs.
  std::vector<Array> in{s.q, s.k, s.v};
  if (s.mask) in.push_back(*s.mask);
  if (s.sinks) in.push_back(*s.sinks);
  // The output follows the queries except for its width, which comes from the values: queries [1,
  // 8, 5, 64] with values [1, 2, 9, 32] give [1, 8, 5, 32].
  Shape out = queries.shape();
  out[3] = values.shape()[3];
  return Array(std::move(out), s.t,
               detail::makeRecord<detail::ScaledDotProductAttention>(
                   scale, s.causal, s.mask.has_value(), s.sinks.has_value()),
               std::move(in));
}

namespace reference {

Array rmsNorm(const Array& x, const std::optional<Array>& weight, float eps) {
  checkNormInput("rms_norm", x);
  Dtype t = normType("rms_norm", x, {&weight});
  // The statistics are taken in float32 even for 16-bit inputs. A float16 value of 300 squares to
  // 90000, past that type's largest finite value of 65504. The cast back to t happens before the
  // weight is applied.
  Array xf = astype(x, float32);
  Array n = astype(multiply(xf, rsqrt(add(mean(square(xf), -1, true), eps))), t);
  return weight ? multiply(n, astype(*weight, t)) : n;
}

std::pair<Array, Array> addRmsNorm(const Array& x, const Array& y, const Array& weight, float eps) {
  Array h = add(x, y);
  // The qualifier matters: an unqualified call would pick the reference rmsNorm of this namespace,
  // whereas this one builds the RmsNorm node.
  return {h, fast::rmsNorm(h, weight, eps)};
}

Array layerNorm(const Array& x, const std::optional<Array>& weight,
                const std::optional<Array>& bias, float eps) {
  checkNormInput("layer_norm", x);
  Dtype t = normType("layer_norm", x, {&weight, &bias});
  Array xf = astype(x, float32);
  Array mu = mean(xf, -1, true);
  Array c = subtract(xf, mu);
  // The variance divides by the full count, not by the count less one. For the row [1, 3] the mean
  // is 2, the centred values are -1 and 1, and the variance is 1.
  Array var = mean(square(c), -1, true);
  Array n = astype(multiply(c, rsqrt(add(var, eps))), t);
  if (weight) n = multiply(n, astype(*weight, t));
  if (bias) n = add(n, astype(*bias, t));
  return n;
}

// Rotates each feature pair by the angle (position + offset) * scale * inverse frequency, using
// plain ops in float32, and casts the result back to x's type.
Array rope(const Array& x, int dims, bool traditional, std::optional<float> base, float scale,
           const Array& offset, const std::optional<Array>& freqs) {
  checkRope(x, dims, base, freqs, offset);
  int n = x.ndim(), t = x.shape(-2), h = dims / 2;
  Array pos = astype(arange(0, t, 1, int32), float32);  // [T]
  Array off = astype(offset, float32);
  if (off.ndim() == 1) {
    // A batch of offsets gets n - 1 dimensions because expandDims adds the last one below. For x
    // of shape [2, 8, 5, 64] and dims 64, off is [2, 1, 1], p is [2, 1, 5] and theta is [2, 1, 5,
    // 32], which broadcasts over the heads.
    Shape s(n - 1, 1);
    s[0] = off.shape()[0];
    off = reshape(off, s);  // [B, 1, ..., 1]
  }
  Array p = multiply(add(pos, off), scale);  // [T] or [B, 1.., T]
  // Given freqs are inverted before use, so larger entries turn more slowly. Otherwise entry i is
  // base^(-i/h): base 10000 with dims 8 gives 1, 0.1, 0.01 and 0.001.
  Array inv = freqs ? reciprocal(astype(*freqs, float32))
                    : exp(multiply(astype(arange(0, h, 1, int32), float32),
                                   static_cast<float>(-std::log(*base) / h)));
  Array theta = multiply(expandDims(p, -1), inv);  // [..., T, h]
  Array c = cos(theta), s = sin(theta);
  Array xf = astype(x, float32);
  Shape lo(n, 0), hi = x.shape();
  // Slices the last axis only, from b up to but excluding e; the other axes are kept whole.
  auto part = [&](int b, int e, int step) {
    Shape st = lo, sp = hi, stp(n, 1);
    st[n - 1] = b;
    sp[n - 1] = e;
    stp[n - 1] = step;
    return slice(xf, st, sp, stp);
  };
  // The layouts differ in which features form a pair. With dims 4 the traditional one pairs (0, 1)
  // and (2, 3), the other pairs (0, 2) and (1, 3). The reassembly into rot must mirror this
  // choice: stacking and flattening interleaves the halves again, concatenation puts them end to
  // end.
  Array x1 = traditional ? part(0, dims, 2) : part(0, h, 1);
  Array x2 = traditional ? part(1, dims, 2) : part(h, dims, 1);
  Array o1 = subtract(multiply(x1, c), multiply(x2, s));
  Array o2 = add(multiply(x1, s), multiply(x2, c));
  Array rot = traditional ? flatten(stack({o1, o2}, -1), -2, -1) : concatenate({o1, o2}, -1);
  // Features beyond dims are appended unrotated, so the output has x's full width.
  if (dims < x.shape(-1)) rot = concatenate({rot, part(dims, x.shape(-1), 1)}, -1);
  return astype(rot, x.dtype());
}

Array scaledDotProductAttention(const Array& queries, const Array& keys, const Array& values,
                                float scale, const std::string& maskMode,
                                const std::optional<Array>& mask,
                                const std::optional<Array>& sinks) {
  SdpaInputs s = checkSdpa(queries, keys, values, maskMode, mask, sinks);
  int b = queries.shape()[0], hq = queries.shape()[1], tq = queries.shape()[2];
  int hkv = keys.shape()[1], tk = keys.shape()[2], dv = values.shape()[3];
  int r = hq / hkv;
  Array q = multiply(s.q, Array(scale, s.t));
  // Consecutive query heads share a key/value head. With 8 query heads and 2 key/value heads, r is
  // 4 and query head 5 becomes member 1 of group 1. Keys and values get a group axis of size 1
  // that broadcasts over r, so they need not be repeated.
  q = reshape(q, {b, hkv, r, tq, queries.shape()[3]});
  Array k = expandDims(s.k, 2), v = expandDims(s.v, 2);
  Array scores = matmul(q, swapaxes(k, -1, -2));  // [B, Hkv, r, Tq, Tk]
  std::optional<Array> m = s.mask;
  if (s.causal) {
    Array qi = reshape(arange(0, tq, 1, int32), {tq, 1});
    Array kj = reshape(arange(0, tk, 1, int32), {1, tk});
    // Aligns the last query with the last key, so keys from earlier steps stay visible. With 2
    // queries and 5 keys, query 0 sees keys 0 to 3 and query 1 sees keys 0 to 4.
    m = lessEqual(kj, add(qi, tk - tq));
  }
  if (m) {
    // A caller's mask has four dimensions and is regrouped like the queries; the causal one is
    // [Tq, Tk] and broadcasts as it is.
    Array mm = m->ndim() == 4 ? reshape(contiguous(*m), {b, hkv, r, tq, tk}) : *m;
    if (mm.dtype() == bool_) {
      // True keeps a score and false replaces it; a mask of numbers is added to the scores
      // instead.
      scores = where(mm, scores, Array(finfoMin(s.t), s.t));
    } else {
      scores = add(scores, mm);
    }
  }
  // Each head's sink is an extra score in front of the keys. It is joined after masking, so no
  // mask can remove it.
  if (s.sinks) {
    Array sk = broadcastTo(reshape(*s.sinks, {1, hkv, r, 1, 1}), {b, hkv, r, tq, 1});
    scores = concatenate({sk, scores}, -1);
  }
  Array p = softmax(scores, -1, true);
  // The sink's column is dropped after softmax without rescaling, so it absorbs part of the
  // attention. A sink of 0 beside two scores of 0 gives three weights of 1/3, and the keys keep
  // 2/3 in total.
  if (s.sinks) {
    Shape st(5, 0), sp = p.shape();
    st[4] = 1;
    p = slice(p, st, sp);
  }
  Array o = matmul(p, v);  // [B, Hkv, r, Tq, Dv]
  return reshape(o, {b, hq, tq, dv});
}

}  // namespace reference
}  // namespace mx::fast

namespace mx::detail {

// Both outputs carry cotangents, so the plain chain is pulled back from both.
std::vector<Array> AddRmsNorm::vjp(const std::vector<Array>& primals, const std::vector<Array>& cotangents,
                                   const std::vector<int>& argnums, const std::vector<Array>&) {
  std::vector<Array> in;
  for (const Array& a : primals) in.push_back(tracer(a));
  // The chain has to be the reference one: the fused front end would build the same node again,
  // and backward would come back to this method.
  auto [h, n] = fast::reference::addRmsNorm(in[0], in[1], in[2], eps);
  std::vector<Array> wrt;
  // The gradients are requested in the order of argnums, which index the node's inputs x, y,
  // weight.
  for (int i : argnums) wrt.push_back(in[static_cast<std::size_t>(i)]);
  return backward({h, n}, {cotangents[0], cotangents[1]}, wrt);
}

}  // namespace mx::detail
