#pragma once
// Fused element-wise chains of a decoder step. Each gives, bit for bit, what its chain of
// plain ops gives (mx::fused::reference, the oracle of its tests and the source of its
// derivative), in one graph node instead of several:
//
//   auto h = mx::fused::siluMultiply(gate, up);   // silu(gate) * up
//   auto r = mx::fused::reluSquaredMultiply(gate, up);   // relu(gate)² * up
//   auto q = mx::fused::rmsNormRope(qProj, heads, qNorm, 1e-6f, 128, false, 1e6f, 1.0f, offset);
//   auto [q, k] = mx::fused::rmsNormRopePair(qProj, 16, qNorm, 1e-6f, kProj, 8, kNorm, 1e-6f, 128, false, 1e6f,
//                                            1.0f, offset);
//   auto [experts, weights] = mx::fused::topKRoute(logits, bias, {.k = 8, .sigmoid = true});
//   auto y = mx::fused::weightedSum(expertOutputs, weights);   // [B, L, K, H] -> [B, L, H]
//   auto m = mx::fused::gatedQuantizedProducts(x, gate, up, mx::fused::GateActivation::silu);
//
// Where a fused node does not apply (mixed dtypes, shapes that broadcast), the front end
// builds the plain chain instead, so a call always has the chain's meaning.

#include <array>
#include <optional>
#include <utility>

#include "platform/mlx/Array.h"
#include "platform/mlx/Quantized.h"

namespace mx::fused {

// The top-K expert choice of a mixture-of-experts router over logits [..., E].
struct TopKRoute {
  int k = 1;
  bool sigmoid = false;          // scores sigmoid(logits), else softmax over E
  bool preciseSoftmax = false;
  bool chooseByLogits = false;   // the K largest logits rather than scores (+ bias)
  bool weightsFromBiased = false;  // weights from scores + bias, else from the scores
  bool normalize = false;        // weights divided by their sum (+ epsilon)
  float epsilon = 0.0f;
  float scale = 1.0f;            // weights times scale (after any normalisation)
};

// (indices [..., K] uint32 in no fixed order, weights [..., K]) in one node: the choice of
// reference::topKRoute's chain, and its weights but for the order the normalising sum adds
// them in (the chain's order is its partition's).
std::pair<Array, Array> topKRoute(const Array& logits, const std::optional<Array>& bias, const TopKRoute& route);

// sum over K of y [..., K, H] times weights [..., K], cast to y's dtype: the combine of the
// chosen experts' outputs.
Array weightedSum(const Array& y, const Array& weights);

// gate * sigmoid(gate) * up, each step rounded to the dtype as the plain ops round it.
Array siluMultiply(const Array& gate, const Array& up);

// geluApprox(gate) * up (mx::nn::geluApprox), each step rounded to the dtype as the plain ops
// round it.
Array geluApproxMultiply(const Array& gate, const Array& up);

// relu(gate)² * up: maximum(gate, 0), its square and the product with up, each step rounded to
// the dtype as the plain ops round it.
Array reluSquaredMultiply(const Array& gate, const Array& up);

// One position's heads: x [B, 1, heads * D] is split into [B, heads, 1, D], each head is
// RMS-normalised over D with `weight` [D], then rotated as mx::fast::rope rotates it at
// `offset` (int32 scalar or [B]).
Array rmsNormRope(const Array& x, int heads, const Array& weight, float eps, int dims,
                  bool traditional, float base, float scale, const Array& offset);

// rmsNormRope of a position's queries and of its keys, with one rotation (dims, traditional,
// base, scale, offset) for both, as {queries, keys}: one node where both fit rmsNormRope's node
// and share its dtype, batch and head size.
std::pair<Array, Array> rmsNormRopePair(const Array& q, int qHeads, const Array& qWeight, float qEps, const Array& k,
                                        int kHeads, const Array& kWeight, float kEps, int dims, bool traditional,
                                        float base, float scale, const Array& offset);

// Two slice updates along one axis and the slices read after them, as a key-value cache writes
// a step's keys and values and reads its used rows: {a with rows [start, start + n) along
// `axis` replaced by ua (n its extent there), b likewise by ub, the first `keep` rows of each
// result}. One node where the updates have their targets' ranks, dtypes and other extents and
// fit within the rows, and 0 < keep; otherwise the four ops.
std::array<Array, 4> writeRowsPair(const Array& a, const Array& ua, const Array& b, const Array& ub, int axis,
                                   int start, int keep);

// The residual step of a block whose branch and next input are both RMS-normalised over the
// last axis: h = x + rmsNorm(y, w1, eps1) and rmsNorm(h, w2, eps2), as {h, normed h}.
std::pair<Array, Array> rmsNormAddRmsNorm(const Array& y, const Array& w1, float eps1, const Array& x,
                                          const Array& w2, float eps2);

// The arrays of a quantized linear layer without a bias of its own, as quantizedMatmul takes them.
struct QuantizedWeights {
  Array w, scales;
  std::optional<Array> biases;
  int groupSize = 64;
  int bits = 4;
  QuantizationMode mode = QuantizationMode::affine;
};

enum class GateActivation { silu, geluApprox };

// siluMultiply(g, u) or geluApproxMultiply(g, u) of the products g = quantizedMatmul(x, gate)
// and u = quantizedMatmul(x, up) (transposed): an MLP's gated input to its down projection. One
// node where x has few rows (at most kFewRows, a decode step's) of a 16-bit type the products
// keep, and both layers have affine codes of one layout: its pool loop computes both products
// and combines them, bit for bit as the chain does.
Array gatedQuantizedProducts(const Array& x, const QuantizedWeights& gate, const QuantizedWeights& up,
                             GateActivation activation);

namespace reference {
std::pair<Array, Array> topKRoute(const Array& logits, const std::optional<Array>& bias, const TopKRoute& route);
Array weightedSum(const Array& y, const Array& weights);
Array siluMultiply(const Array& gate, const Array& up);
Array rmsNormRope(const Array& x, int heads, const Array& weight, float eps, int dims,
                  bool traditional, float base, float scale, const Array& offset);
Array geluApproxMultiply(const Array& gate, const Array& up);
Array reluSquaredMultiply(const Array& gate, const Array& up);
std::pair<Array, Array> rmsNormRopePair(const Array& q, int qHeads, const Array& qWeight, float qEps, const Array& k,
                                        int kHeads, const Array& kWeight, float kEps, int dims, bool traditional,
                                        float base, float scale, const Array& offset);
std::array<Array, 4> writeRowsPair(const Array& a, const Array& ua, const Array& b, const Array& ub, int axis,
                                   int start, int keep);
std::pair<Array, Array> rmsNormAddRmsNorm(const Array& y, const Array& w1, float eps1, const Array& x,
                                          const Array& w2, float eps2);
Array gatedQuantizedProducts(const Array& x, const QuantizedWeights& gate, const QuantizedWeights& up,
                             GateActivation activation);
}  // namespace reference

}  // namespace mx::fused
