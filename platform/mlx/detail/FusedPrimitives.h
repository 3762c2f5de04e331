#pragma once
// The nodes of platform/mlx/Fused.h. Their derivatives are those of the plain chains they
// replace (vjp() rebuilds the chain on the node's inputs).

#include <cstddef>
#include <cstdint>

#include "platform/mlx/Fused.h"
#include "platform/mlx/detail/Primitives.h"

namespace mx::kernels {
struct QuantizedMatrix;
}

namespace mx::detail {

struct Node;

// Inputs: logits [..., E], optional bias [E] of the logits' dtype. Outputs: indices [..., K]
// uint32 and weights [..., K] of the logits' dtype.
class TopKRoute : public Primitive {
 public:
  TopKRoute(fused::TopKRoute route, bool hasBias) : route(route), hasBias(hasBias) {}
  MX_PRIMITIVE(TopKRoute)
  fused::TopKRoute route;
  bool hasBias;
};

// Inputs: y [..., K, H], weights [..., K] (both floating). Output [..., H] of y's dtype.
class WeightedSum : public Primitive {
 public:
  WeightedSum(Dtype productType) : productType(productType) {}
  MX_PRIMITIVE(WeightedSum)
  std::vector<Array> vjp(const std::vector<Array>& primals, const std::vector<Array>& cotangents,
                         const std::vector<int>& argnums,
                         const std::vector<Array>& outputs) override;
  Dtype productType;  // y's and the weights' promoted type: the products round to it
};

// Inputs: gate, up (same shape and floating dtype).
class SiluMultiply : public Primitive {
 public:
  MX_PRIMITIVE(SiluMultiply)
  std::vector<Array> vjp(const std::vector<Array>& primals, const std::vector<Array>& cotangents,
                         const std::vector<int>& argnums,
                         const std::vector<Array>& outputs) override;
};

// Inputs: x [B, 1, heads * D], weight [D] (x's dtype), offset (int32 [1] or [B]).
// Output [B, heads, 1, D].
class RmsNormRope : public Primitive {
 public:
  RmsNormRope(int heads, float eps, int dims, bool traditional, float base, float scale)
      : heads(heads), eps(eps), dims(dims), traditional(traditional), base(base), scale(scale) {}
  MX_PRIMITIVE(RmsNormRope)
  std::vector<Array> vjp(const std::vector<Array>& primals, const std::vector<Array>& cotangents,
                         const std::vector<int>& argnums,
                         const std::vector<Array>& outputs) override;
  int heads;
  float eps;
  int dims;
  bool traditional;
  float base, scale;
};

// Inputs: q [B, 1, qHeads * D], its weight [D], k [B, 1, kHeads * D], its weight [D] (all of
// one dtype), offset (int32 [1] or [B]). Outputs [B, qHeads, 1, D] and [B, kHeads, 1, D].
class RmsNormRopePair : public Primitive {
 public:
  RmsNormRopePair(int qHeads, int kHeads, float qEps, float kEps, int dims, bool traditional, float base, float scale)
      : qHeads(qHeads), kHeads(kHeads), qEps(qEps), kEps(kEps), dims(dims), traditional(traditional), base(base),
        scale(scale) {}
  MX_PRIMITIVE(RmsNormRopePair)
  std::vector<Array> vjp(const std::vector<Array>& primals, const std::vector<Array>& cotangents,
                         const std::vector<int>& argnums,
                         const std::vector<Array>& outputs) override;
  int qHeads, kHeads;
  float qEps, kEps;
  int dims;
  bool traditional;
  float base, scale;
};

// Inputs: a, ua, b, ub (writeRowsPair's). Outputs: a and b with the updates written at `start`
// along `axis` (each takes its input's buffer where it can), and views of their first `keep`
// rows along `axis`.
class WriteRowsPair : public Primitive {
 public:
  WriteRowsPair(int axis, int start) : axis(axis), start(start) {}
  MX_PRIMITIVE(WriteRowsPair)
  std::vector<Array> vjp(const std::vector<Array>& primals, const std::vector<Array>& cotangents,
                         const std::vector<int>& argnums,
                         const std::vector<Array>& outputs) override;
  int axis, start;
};

// The cos/sin tables of rope rows (kernels::ropeTable's layout, `positions` x `dims` floats
// per offset group g, at offset offsets[g * offsetStride]), from `freqs` or, when null, from
// `base`. The pointer is the evaluating thread's and stays valid until its next call; the last
// call's tables are kept, so the layers of one decode step compute them once.
struct RopeTableSpec {
  int dims;
  float base, scale;
  std::size_t positions;
  const int32_t* offsets;
  int64_t offsetStride;
  std::size_t groups;
};
const float* ropeTables(const RopeTableSpec& spec, const Array* freqs);

// Inputs: gate, up (same shape and floating dtype).
class GeluApproxMultiply : public Primitive {
 public:
  MX_PRIMITIVE(GeluApproxMultiply)
  std::vector<Array> vjp(const std::vector<Array>& primals, const std::vector<Array>& cotangents,
                         const std::vector<int>& argnums,
                         const std::vector<Array>& outputs) override;
};

// Inputs: gate, up (same shape and floating dtype).
class ReluSquaredMultiply : public Primitive {
 public:
  MX_PRIMITIVE(ReluSquaredMultiply)
  std::vector<Array> vjp(const std::vector<Array>& primals, const std::vector<Array>& cotangents,
                         const std::vector<int>& argnums,
                         const std::vector<Array>& outputs) override;
};

// Inputs: y, w1 [D], x (y's shape), w2 [D], all of one floating dtype. Outputs: h = x +
// rmsNorm(y, w1) and rmsNorm(h, w2), of x's shape.
class RmsNormAddRmsNorm : public Primitive {
 public:
  RmsNormAddRmsNorm(float eps1, float eps2) : eps1(eps1), eps2(eps2) {}
  MX_PRIMITIVE(RmsNormAddRmsNorm)
  std::vector<Array> vjp(const std::vector<Array>& primals, const std::vector<Array>& cotangents,
                         const std::vector<int>& argnums,
                         const std::vector<Array>& outputs) override;
  float eps1, eps2;
};

// Inputs: x [..., K] (few rows, the output's dtype), then the gate's packed weight, scales and
// biases, then the up's, each pair of one layout (affine codes). Output [..., N]: the gated
// combination `activation` names of the two products (gatedQuantizedProducts).
class GatedQuantizedProducts : public Primitive {
 public:
  GatedQuantizedProducts(QuantSpec spec, fused::GateActivation activation) : spec(spec), activation(activation) {}
  MX_PRIMITIVE(GatedQuantizedProducts)
  std::vector<Array> vjp(const std::vector<Array>& primals, const std::vector<Array>& cotangents,
                         const std::vector<int>& argnums,
                         const std::vector<Array>& outputs) override;
  QuantSpec spec;
  fused::GateActivation activation;
  mutable std::shared_ptr<LookAheadHint> lookAhead;  // written only with the evaluation mutex held
};

// When `node` is a GatedQuantizedProducts node whose weights are in place: names its pair as
// the products the next loop is followed by (kernels::expectNextGatedProducts), true. With
// `named` (two entries) and `rows`, also gives the gate's and the up's matrices and the rows of
// x it named them with.
bool expectGatedProducts(const Node& node, kernels::QuantizedMatrix* named = nullptr, int* rows = nullptr);

}  // namespace mx::detail
