// Front ends of the fused element-wise chains, their plain-op chains and derivatives.
#include "platform/mlx/Fused.h"

#include "platform/mlx/Fast.h"
#include "platform/mlx/Ops.h"
#include "platform/mlx/detail/FusedPrimitives.h"
#include "platform/mlx/detail/Grad.h"
#include "platform/mlx/nn/Layers.h"

namespace mx::fused {

namespace {
// The dtypes the fused kernels compute in as the plain ops do.
bool fusable(Dtype t) { return t == float32 || t == bfloat16 || t == float16; }
}  // namespace

namespace reference {

// Also the fallback for gates that need broadcasting or mixed types, since each multiply handles
// those itself.
Array siluMultiply(const Array& gate, const Array& up) {
  return multiply(multiply(gate, sigmoid(gate)), up);
}

// Picks the k best entries along the last axis and returns their indices with their weights. The
// bias can steer the choice without touching the weights, unless weightsFromBiased is set, and
// chooseByLogits ranks the raw logits, leaving the bias out of the choice.
std::pair<Array, Array> topKRoute(const Array& logits, const std::optional<Array>& bias, const TopKRoute& r) {
  const Array scores = r.sigmoid ? sigmoid(logits) : softmax(logits, -1, r.preciseSoftmax);
  const Array choice = bias ? add(scores, *bias) : scores;
  const Array& ranked = r.chooseByLogits ? logits : choice;
  Shape start(static_cast<std::size_t>(logits.ndim()), 0), stop = logits.shape();
  stop.back() = r.k;
  // argpartition puts the smallest values first, so the ranking is negated to bring the largest to
  // the front. The first k slots are the right set but in no promised order: logits [1, 4, 3] with
  // k 2 give indices 1 and 2, in either order.
  Array indices = slice(argpartition(negative(ranked), r.k - 1, -1), start, stop);
  Array weights = takeAlongAxis(r.weightsFromBiased ? choice : scores, indices, -1);
  if (r.normalize) {
    // The kept weights are divided by their own sum, so 0.5 and 0.3 become 0.625 and 0.375. A
    // nonzero epsilon enlarges the divisor, which leaves the sum slightly below 1.
    Array total = sum(weights, -1, true);
    if (r.epsilon != 0.0f) total = add(total, Array(r.epsilon, total.dtype()));
    weights = divide(weights, total);
  }
  // The default factor of 1 adds no node to the graph.
  if (r.scale != 1.0f) weights = multiply(weights, Array(r.scale, weights.dtype()));
  return {indices, weights};
}

// Weights of shape [..., K] gain a trailing axis to scale the K rows of y, which are then summed
// away. The final cast restores y's type when wider weights have promoted the product.
Array weightedSum(const Array& y, const Array& weights) {
  return astype(sum(multiply(y, expandDims(weights, -1)), -2), y.dtype());
}

Array rmsNormRope(const Array& x, int heads, const Array& weight, float eps, int dims,
                  bool traditional, float base, float scale, const Array& offset) {
  // Splits the features straight into [batch, heads, 1, d]. This matches the usual split and
  // transpose because there is a single time step; the weight then normalizes each head's d
  // features, so it has d entries.
  auto split = reshape(x, {x.shape(0), heads, 1, -1});
  return fast::rope(fast::rmsNorm(split, weight, eps), dims, traditional, base, scale, offset);
}

Array geluApproxMultiply(const Array& gate, const Array& up) { return multiply(nn::geluApprox(gate), up); }

// Negative gates contribute zero and positive ones their square: a gate of -3 gives 0 and a gate
// of 2 gives 4 * up.
Array reluSquaredMultiply(const Array& gate, const Array& up) {
  const Array g = nn::relu(gate);
  return multiply(multiply(g, g), up);
}

// The two inputs have their own head counts, weights and epsilons, but share one rotation and one
// offset.
std::pair<Array, Array> rmsNormRopePair(const Array& q, int qHeads, const Array& qWeight, float qEps, const Array& k,
                                        int kHeads, const Array& kWeight, float kEps, int dims, bool traditional,
                                        float base, float scale, const Array& offset) {
  return {rmsNormRope(q, qHeads, qWeight, qEps, dims, traditional, base, scale, offset),
          rmsNormRope(k, kHeads, kWeight, kEps, dims, traditional, base, scale, offset)};
}

// Writes ua into a and ub into b at start along axis, then returns both full results followed by
// the first keep rows of each.
std::array<Array, 4> writeRowsPair(const Array& a, const Array& ua, const Array& b, const Array& ub, int axis,
                                   int start, int keep) {
  // The written range is as long as the update along axis and spans the whole of every other axis.
  auto write = [&](const Array& t, const Array& u) {
    Shape begin(static_cast<std::size_t>(t.ndim()), 0), end = t.shape();
    begin[static_cast<std::size_t>(axis)] = start;
    end[static_cast<std::size_t>(axis)] = start + u.shape(axis);
    return sliceUpdate(t, u, begin, end);
  };
  auto read = [&](const Array& t) {
    Shape begin(static_cast<std::size_t>(t.ndim()), 0), end = t.shape();
    end[static_cast<std::size_t>(axis)] = keep;
    return slice(t, begin, end);
  };
  Array wa = write(a, ua), wb = write(b, ub);
  // The reads take the written arrays, not a and b, so new rows below keep show up in them. With
  // start 3, one new row and keep 4, the kept part is old rows 0 to 2 followed by the new one.
  return {wa, wb, read(wa), read(wb)};
}

// y is normalized before it is added to x, and the sum is then normalized with the second weight.
// Both the sum and its normalized form are returned.
std::pair<Array, Array> rmsNormAddRmsNorm(const Array& y, const Array& w1, float eps1, const Array& x,
                                          const Array& w2, float eps2) {
  Array h = add(x, fast::rmsNorm(y, w1, eps1));
  return {h, fast::rmsNorm(h, w2, eps2)};
}

}  // namespace reference

// The node takes only gates and ups of equal shape and type, since its output copies the gate's
// shape and type; everything else goes through the plain chain.
Array siluMultiply(const Array& gate, const Array& up) {
  if (gate.shape() != up.shape() || gate.dtype() != up.dtype() || !fusable(gate.dtype())) {
    return reference::siluMultiply(gate, up);
  }
  return Array(gate.shape(), gate.dtype(), std::make_shared<detail::SiluMultiply>(), {gate, up});
}

std::pair<Array, Array> topKRoute(const Array& logits, const std::optional<Array>& bias, const TopKRoute& r) {
  const Dtype t = logits.dtype();
  // The node computes in float32 with the chain's roundings; 16-bit scores only where the
  // softmax rounds once (precise), the sigmoid only on float32.
  const bool fits = logits.ndim() >= 1 && fusable(t) && r.k >= 1 && r.k <= logits.shape(-1) &&
                    (r.sigmoid ? t == float32 : (t == float32 || r.preciseSoftmax)) &&
                    (!bias || (bias->dtype() == t && bias->ndim() == 1 && bias->shape(0) == logits.shape(-1)));
  // Arguments the node does not take, such as a bias of another type or rank, are left to the
  // plain ops.
  if (!fits) return reference::topKRoute(logits, bias, r);
  Shape out = logits.shape();
  out.back() = r.k;
  std::vector<Array> in{logits};
  if (bias) in.push_back(*bias);
  // Indices come out as uint32 and weights in the logits' type, both with the last axis cut to k.
  // The flag tells the node whether a second input, the bias, is there.
  auto both = Array::makeSiblings({out, out}, {uint32, t}, std::make_shared<detail::TopKRoute>(r, bias.has_value()), in);
  return {both[0], both[1]};
}

Array weightedSum(const Array& y, const Array& weights) {
  // weights must match y without its last axis, one weight per row. The rank tests come first
  // because the slice of y's shape below needs an axis to drop.
  const bool fits = y.ndim() >= 2 && weights.ndim() == y.ndim() - 1 && fusable(y.dtype()) &&
                    fusable(weights.dtype()) &&
                    Shape(y.shape().begin(), y.shape().end() - 1) == weights.shape();
  if (!fits) return reference::weightedSum(y, weights);
  // Removes the row axis and keeps the features: y [2, 3, 4, 8] with weights [2, 3, 4] gives [2,
  // 3, 8].
  Shape out(y.shape().begin(), y.shape().end() - 2);
  out.push_back(y.shape(-1));
  // The node is handed the promoted type, the one the plain chain multiplies in, while its output
  // stays in y's type.
  return Array(out, y.dtype(), std::make_shared<detail::WeightedSum>(promoteTypes(y.dtype(), weights.dtype())),
               {y, weights});
}

namespace {
// Whether rmsNormRope's node takes these inputs.
bool normRopeFits(const Array& x, int heads, const Array& weight, int dims, const Array& offset) {
  // Order matters in this chain: the rank is tested before the axes are read, and heads > 0 before
  // the modulo and the divisions. The offset may hold one value for the whole batch or one per
  // batch entry.
  return x.ndim() == 3 && x.shape(1) == 1 && heads > 0 && x.shape(2) % heads == 0 && fusable(x.dtype()) &&
         weight.dtype() == x.dtype() && weight.ndim() == 1 && weight.shape(0) == x.shape(2) / heads && dims > 0 &&
         dims % 2 == 0 && dims <= x.shape(2) / heads && isInteger(offset.dtype()) && offset.ndim() <= 1 &&
         (offset.size() == 1 || (offset.ndim() == 1 && offset.shape(0) == x.shape(0)));
}

// The offsets as the rope nodes read them: an int32 vector.
Array int32Offsets(const Array& offset) {
  // An int32 vector passes through untouched, so the common case adds no nodes; a scalar is
  // flattened to a vector of one.
  return offset.ndim() == 1 && offset.dtype() == int32 ? offset : astype(flatten(offset), int32);
}
}  // namespace

std::pair<Array, Array> rmsNormRopePair(const Array& q, int qHeads, const Array& qWeight, float qEps, const Array& k,
                                        int kHeads, const Array& kWeight, float kEps, int dims, bool traditional,
                                        float base, float scale, const Array& offset) {
  // Beyond each input fitting by itself, the two must agree in type, batch size and head width,
  // while head counts may differ. For example, 64 features in 8 heads and 16 features in 2 heads
  // both have width 8.
  const bool fits = normRopeFits(q, qHeads, qWeight, dims, offset) && normRopeFits(k, kHeads, kWeight, dims, offset) &&
                    k.dtype() == q.dtype() && k.shape(0) == q.shape(0) &&
                    k.shape(2) / kHeads == q.shape(2) / qHeads;
  if (!fits) {
    // These are the front ends of this namespace, not the reference versions, so either half can
    // still become a single fused node when only the pairing fails.
    return {rmsNormRope(q, qHeads, qWeight, qEps, dims, traditional, base, scale, offset),
            rmsNormRope(k, kHeads, kWeight, kEps, dims, traditional, base, scale, offset)};
  }
  const int b = q.shape(0), d = q.shape(2) / qHeads;
  // RmsNormRopePair::vjp indexes the inputs in exactly this order, with the shared offset last, so
  // the two lists must change together.
  auto both = Array::makeSiblings(
      {{b, qHeads, 1, d}, {b, kHeads, 1, d}}, {q.dtype(), q.dtype()},
      std::make_shared<detail::RmsNormRopePair>(qHeads, kHeads, qEps, kEps, dims, traditional, base, scale),
      {q, qWeight, k, kWeight, int32Offsets(offset)});
  return {both[0], both[1]};
}

// The single-input form of the pair above, with the same test for its input and the same treatment
// of offsets.
Array rmsNormRope(const Array& x, int heads, const Array& weight, float eps, int dims,
                  bool traditional, float base, float scale, const Array& offset) {
  if (!normRopeFits(x, heads, weight, dims, offset)) {
    return reference::rmsNormRope(x, heads, weight, eps, dims, traditional, base, scale, offset);
  }
  const int d = x.shape(2) / heads;
  // The input order x, weight, offset is the one RmsNormRope::vjp unpacks.
  return Array({x.shape(0), heads, 1, d}, x.dtype(),
               std::make_shared<detail::RmsNormRope>(heads, eps, dims, traditional, base, scale),
               {x, weight, int32Offsets(offset)});
}

std::array<Array, 4> writeRowsPair(const Array& a, const Array& ua, const Array& b, const Array& ub, int axis,
                                   int start, int keep) {
  // An update must have the target's type and its size on every axis but the written one. The axis
  // is checked before it is used as an index.
  auto fits = [&](const Array& t, const Array& u) {
    if (t.ndim() < 1 || u.ndim() != t.ndim() || u.dtype() != t.dtype() || axis < 0 || axis >= t.ndim()) return false;
    for (int i = 0; i < t.ndim(); ++i) {
      if (i != axis && u.shape(i) != t.shape(i)) return false;
    }
    // The written rows must lie wholly inside the target: with 8 rows, two new ones fit at start 6
    // but not at start 7. The kept part must be non-empty and no longer than the target.
    return start >= 0 && u.shape(axis) > 0 && start + u.shape(axis) <= t.shape(axis) && keep > 0 &&
           keep <= t.shape(axis);
  };
  // One misfit sends both writes to the plain ops; there is no half-fused form.
  if (!fits(a, ua) || !fits(b, ub)) return reference::writeRowsPair(a, ua, b, ub, axis, start, keep);
  // The node is given axis and start but not keep, whose value lives only in the shapes of the
  // last two outputs. WriteRowsPair::vjp reads it back from there.
  Shape keptA = a.shape(), keptB = b.shape();
  keptA[static_cast<std::size_t>(axis)] = keep;
  keptB[static_cast<std::size_t>(axis)] = keep;
  auto out = Array::makeSiblings({a.shape(), b.shape(), keptA, keptB}, {a.dtype(), b.dtype(), a.dtype(), b.dtype()},
                                 std::make_shared<detail::WriteRowsPair>(axis, start), {a, ua, b, ub});
  return {out[0], out[1], out[2], out[3]};
}

// Follows the same rule as siluMultiply: equal shapes and one fusable type, or the plain chain.
Array geluApproxMultiply(const Array& gate, const Array& up) {
  if (gate.shape() != up.shape() || gate.dtype() != up.dtype() || !fusable(gate.dtype())) {
    return reference::geluApproxMultiply(gate, up);
  }
  return Array(gate.shape(), gate.dtype(), std::make_shared<detail::GeluApproxMultiply>(), {gate, up});
}

Array reluSquaredMultiply(const Array& gate, const Array& up) {
  if (gate.shape() != up.shape() || gate.dtype() != up.dtype() || !fusable(gate.dtype())) {
    return reference::reluSquaredMultiply(gate, up);
  }
  return Array(gate.shape(), gate.dtype(), std::make_shared<detail::ReluSquaredMultiply>(), {gate, up});
}

// All four arrays must share x's type, y must have its shape, and each weight must match its last
// axis. x's rank is tested first because the weight checks read that axis.
std::pair<Array, Array> rmsNormAddRmsNorm(const Array& y, const Array& w1, float eps1, const Array& x,
                                          const Array& w2, float eps2) {
  const Dtype t = x.dtype();
  auto weightFits = [&](const Array& w) { return w.dtype() == t && w.ndim() == 1 && w.shape(0) == x.shape(-1); };
  const bool fits = x.ndim() >= 1 && x.shape(-1) > 0 && fusable(t) && y.dtype() == t && y.shape() == x.shape() &&
                    weightFits(w1) && weightFits(w2);
  if (!fits) return reference::rmsNormAddRmsNorm(y, w1, eps1, x, w2, eps2);
  // The inputs go in as y, w1, x, w2, following the parameter order rather than x first, and the
  // derivative below depends on it.
  auto both = Array::makeSiblings({x.shape(), x.shape()}, {t, t}, std::make_shared<detail::RmsNormAddRmsNorm>(eps1, eps2),
                                  {y, w1, x, w2});
  return {both[0], both[1]};
}

}  // namespace mx::fused

namespace mx::detail {

namespace {
// The derivative of a fused node: that of its plain chain rebuilt on stand-ins of the inputs.
template <class Chain>
std::vector<Array> chainVjp(const std::vector<Array>& primals, const std::vector<Array>& cotangents,
                            const std::vector<int>& argnums, Chain chain) {
  std::vector<Array> in;
  for (const Array& a : primals) in.push_back(tracer(a));
  Array out = chain(in);
  std::vector<Array> wrt;
  for (int i : argnums) wrt.push_back(in[static_cast<std::size_t>(i)]);
  return backward({out}, {cotangents[0]}, wrt);
}
}  // namespace

std::vector<Array> WeightedSum::vjp(const std::vector<Array>& primals,
                                    const std::vector<Array>& cotangents,
                                    const std::vector<int>& argnums, const std::vector<Array>&) {
  // The chain is the reference one on purpose: calling the fused front end would create the same
  // node, whose derivative would lead back here. The same holds for the other methods below.
  return chainVjp(primals, cotangents, argnums, [](const std::vector<Array>& in) {
    return fused::reference::weightedSum(in[0], in[1]);
  });
}

std::vector<Array> SiluMultiply::vjp(const std::vector<Array>& primals,
                                     const std::vector<Array>& cotangents,
                                     const std::vector<int>& argnums, const std::vector<Array>&) {
  return chainVjp(primals, cotangents, argnums, [](const std::vector<Array>& in) {
    return fused::reference::siluMultiply(in[0], in[1]);
  });
}

std::vector<Array> RmsNormRope::vjp(const std::vector<Array>& primals,
                                    const std::vector<Array>& cotangents,
                                    const std::vector<int>& argnums, const std::vector<Array>&) {
  // this is captured because the head count, epsilon and rotation settings live in the node, not
  // among its inputs. The offset is rebuilt as input 2.
  return chainVjp(primals, cotangents, argnums, [this](const std::vector<Array>& in) {
    return fused::reference::rmsNormRope(in[0], heads, in[1], eps, dims, traditional, base, scale,
                                         in[2]);
  });
}

std::vector<Array> GeluApproxMultiply::vjp(const std::vector<Array>& primals,
                                           const std::vector<Array>& cotangents,
                                           const std::vector<int>& argnums, const std::vector<Array>&) {
  return chainVjp(primals, cotangents, argnums, [](const std::vector<Array>& in) {
    return fused::reference::geluApproxMultiply(in[0], in[1]);
  });
}

// By the chain rule, the gate's gradient is 2 * relu(gate) * up times the cotangent, so it is zero
// wherever the gate is negative.
std::vector<Array> ReluSquaredMultiply::vjp(const std::vector<Array>& primals,
                                            const std::vector<Array>& cotangents,
                                            const std::vector<int>& argnums, const std::vector<Array>&) {
  return chainVjp(primals, cotangents, argnums, [](const std::vector<Array>& in) {
    return fused::reference::reluSquaredMultiply(in[0], in[1]);
  });
}

// Every output carries a cotangent, so the four ops are pulled back from all of them.
std::vector<Array> WriteRowsPair::vjp(const std::vector<Array>& primals, const std::vector<Array>& cotangents,
                                      const std::vector<int>& argnums, const std::vector<Array>& outputs) {
  std::vector<Array> in;
  for (const Array& a : primals) in.push_back(tracer(a));
  // keep is recovered from the third output's size along axis, since the node does not store it.
  const int keep = outputs[2].shape(axis);
  // Pulling back through the plain ops routes the gradients properly: overwritten rows of a and b
  // get none, the updates get theirs, and rows below keep collect the cotangents of both the full
  // and the kept output.
  auto out = fused::reference::writeRowsPair(in[0], in[1], in[2], in[3], axis, start, keep);
  std::vector<Array> wrt;
  for (int i : argnums) wrt.push_back(in[static_cast<std::size_t>(i)]);
  return backward({out[0], out[1], out[2], out[3]}, {cotangents[0], cotangents[1], cotangents[2], cotangents[3]},
                  wrt);
}

// Both outputs carry cotangents, so both chains are pulled back.
std::vector<Array> RmsNormRopePair::vjp(const std::vector<Array>& primals, const std::vector<Array>& cotangents,
                                        const std::vector<int>& argnums, const std::vector<Array>&) {
  std::vector<Array> in;
  for (const Array& a : primals) in.push_back(tracer(a));
  auto [q, k] = fused::reference::rmsNormRopePair(in[0], qHeads, in[1], qEps, in[2], kHeads, in[3], kEps, dims,
                                                  traditional, base, scale, in[4]);
  std::vector<Array> wrt;
  for (int i : argnums) wrt.push_back(in[static_cast<std::size_t>(i)]);
  return backward({q, k}, {cotangents[0], cotangents[1]}, wrt);
}

// Both outputs carry cotangents, so the chain is pulled back from both.
std::vector<Array> RmsNormAddRmsNorm::vjp(const std::vector<Array>& primals,
                                          const std::vector<Array>& cotangents,
                                          const std::vector<int>& argnums, const std::vector<Array>&) {
  std::vector<Array> in;
  for (const Array& a : primals) in.push_back(tracer(a));
  // h is both an output and the input of the second norm, so its own cotangent and the one coming
  // back through that norm add up before they reach x and the first norm.
  auto [h, n] = fused::reference::rmsNormAddRmsNorm(in[0], in[1], eps1, in[2], in[3], eps2);
  std::vector<Array> wrt;
  for (int i : argnums) wrt.push_back(in[static_cast<std::size_t>(i)]);
  return backward({h, n}, {cotangents[0], cotangents[1]}, wrt);
}

}  // namespace mx::detail
