#pragma once
// Primitive classes shared by the front ends (ops/) and their evalCpu (cpu/).

#include <memory>
#include <string>
#include <vector>

#include "platform/mlx/Primitive.h"

namespace mx::detail {

// What the evaluation's look-ahead found after a product or attention the last time it ran
// (defined with the look-ahead, in cpu/Quantized.cpp); kept with the primitive, which a
// replayed step shares from one replay to the next.
struct LookAheadHint;

#define MX_PRIMITIVE(NAME)                            \
  const char* name() const override { return #NAME; } \
  void evalCpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) override;

// ---- Element-wise ----
enum class UnaryOp {
  abs,
  negative,
  sign,
  square,
  sqrt,
  rsqrt,
  reciprocal,
  exp,
  expm1,
  log,
  log1p,
  log2,
  log10,
  sin,
  cos,
  tan,
  tanh,
  arctan,
  sigmoid,
  erf,
  erfinv,
  // 0.5 x (1 + tanh(sqrt(2 / pi) (x + 0.044715 x^3))), computed as x * sigmoid(2 sqrt(2 / pi)
  // (x + 0.044715 x^3)): the same function without the cancellation in 1 + tanh for negative
  // x, in one pass (nn::geluApprox).
  geluApprox,
  floor,
  ceil,
  round,
  isnan,
  isinf,
  isfinite,
  logicalNot
};
class Unary : public Primitive {
 public:
  explicit Unary(UnaryOp op) : op(op) {}
  MX_PRIMITIVE(Unary)
  UnaryOp op;
};

enum class BinaryOp {
  add,
  subtract,
  multiply,
  divide,
  floorDivide,
  remainder,
  power,
  maximum,
  minimum,
  logaddexp,
  arctan2,
  equal,
  notEqual,
  less,
  lessEqual,
  greater,
  greaterEqual,
  logicalAnd,
  logicalOr,
  equalNan
};
// Inputs share the output dtype (comparisons: bool output); shapes broadcast to the output.
class Binary : public Primitive {
 public:
  explicit Binary(BinaryOp op) : op(op) {}
  MX_PRIMITIVE(Binary)
  BinaryOp op;
};

// where(condition, x, y); inputs broadcast to the output.
class Select : public Primitive {
 public:
  MX_PRIMITIVE(Select)
};

class AsType : public Primitive {
 public:
  MX_PRIMITIVE(AsType)
};

// Fills the output with the (broadcast) single input, densely.
class Full : public Primitive {
 public:
  MX_PRIMITIVE(Full)
};

class Arange : public Primitive {
 public:
  Arange(double start, double step) : start(start), step(step) {}
  MX_PRIMITIVE(Arange)
  double start, step;
};

// ---- Shapes and views ----
class Reshape : public Primitive {
 public:
  MX_PRIMITIVE(Reshape)
};
class Transpose : public Primitive {
 public:
  explicit Transpose(std::vector<int> axes) : axes(std::move(axes)) {}
  MX_PRIMITIVE(Transpose)
  std::vector<int> axes;
};
class Broadcast : public Primitive {
 public:
  MX_PRIMITIVE(Broadcast)
};
class AsStrided : public Primitive {
 public:
  AsStrided(Strides strides, int64_t offset) : strides(std::move(strides)), offset(offset) {}
  MX_PRIMITIVE(AsStrided)
  Strides strides;
  int64_t offset;
};
// Dense row-major copy.
class Copy : public Primitive {
 public:
  MX_PRIMITIVE(Copy)
};
class View : public Primitive {
 public:
  MX_PRIMITIVE(View)
};
class Slice : public Primitive {
 public:
  Slice(Shape start, Shape strides) : start(std::move(start)), strides(std::move(strides)) {}
  MX_PRIMITIVE(Slice)
  Shape start, strides;
};
// Inputs: a, start indices (integer array, one per axis in `axes`).
class DynamicSlice : public Primitive {
 public:
  explicit DynamicSlice(std::vector<int> axes) : axes(std::move(axes)) {}
  MX_PRIMITIVE(DynamicSlice)
  std::vector<int> axes;
};
// Inputs: src, update (already cast and broadcast to the region's shape).
class SliceUpdate : public Primitive {
 public:
  SliceUpdate(Shape start, Shape strides) : start(std::move(start)), strides(std::move(strides)) {}
  MX_PRIMITIVE(SliceUpdate)
  Shape start, strides;
};
// Inputs: src, update, start indices.
class DynamicSliceUpdate : public Primitive {
 public:
  explicit DynamicSliceUpdate(std::vector<int> axes) : axes(std::move(axes)) {}
  MX_PRIMITIVE(DynamicSliceUpdate)
  std::vector<int> axes;
};
class Concatenate : public Primitive {
 public:
  explicit Concatenate(int axis) : axis(axis) {}
  MX_PRIMITIVE(Concatenate)
  int axis;
};
// Inputs: a, pad value (0-d, a's dtype). Constant padding.
class Pad : public Primitive {
 public:
  explicit Pad(Shape low) : low(std::move(low)) {}
  MX_PRIMITIVE(Pad)
  Shape low;
};

// ---- Reductions and friends (over the trailing axes given) ----
enum class ReduceOp { sum, prod, max, min, all, any };
class Reduce : public Primitive {
 public:
  Reduce(ReduceOp op, std::vector<int> axes) : op(op), axes(std::move(axes)) {}
  MX_PRIMITIVE(Reduce)
  ReduceOp op;
  std::vector<int> axes;  // sorted, non-negative
};
// Along the last axis of the input.
class ArgReduce : public Primitive {
 public:
  explicit ArgReduce(bool isMax) : isMax(isMax) {}
  MX_PRIMITIVE(ArgReduce)
  bool isMax;
};
class Softmax : public Primitive {
 public:
  explicit Softmax(bool precise) : precise(precise) {}
  MX_PRIMITIVE(Softmax)
  bool precise;
};
class LogSumExp : public Primitive {
 public:
  MX_PRIMITIVE(LogSumExp)
};
enum class ScanOp { sum, prod, max, min };
class Scan : public Primitive {
 public:
  Scan(ScanOp op, bool reverse, bool inclusive) : op(op), reverse(reverse), inclusive(inclusive) {}
  MX_PRIMITIVE(Scan)
  ScanOp op;
  bool reverse, inclusive;
};
enum class SortKind { sort, argsort, partition, argpartition };
class Sort : public Primitive {
 public:
  Sort(SortKind kind, int kth) : kind(kind), kth(kth) {}
  MX_PRIMITIVE(Sort)
  SortKind kind;
  int kth;
};

// ---- Indexing ----
// take along `axis`: out = a.shape[:axis] + indices.shape + a.shape[axis+1:].
class Gather : public Primitive {
 public:
  explicit Gather(int axis) : axis(axis) {}
  MX_PRIMITIVE(Gather)
  int axis;
};
// Last-axis forms over inputs of equal leading shape.
class TakeAlongAxis : public Primitive {
 public:
  MX_PRIMITIVE(TakeAlongAxis)
};
class PutAlongAxis : public Primitive {
 public:
  MX_PRIMITIVE(PutAlongAxis)
};

// ---- Linear algebra ----
// a [..., M, K] @ b [..., K, N] with equal batch shapes.
class Matmul : public Primitive {
 public:
  MX_PRIMITIVE(Matmul)
};
// Inputs: a [A, M, K], b [B, K, N], lhs [I], rhs [I] (uint32) -> [I, M, N].
// With sortedRhs the pairs come grouped by b's matrix: each run of one matrix whose a matrices
// follow each other is one product of all their rows.
class GatherMm : public Primitive {
 public:
  explicit GatherMm(bool sortedRhs = false) : sortedRhs(sortedRhs) {}
  MX_PRIMITIVE(GatherMm)
  bool sortedRhs;
};

}  // namespace mx::detail

namespace mx::detail {
// Input: a [2] uint32 key. Output: raw bits of the output's dtype (uint8/16/32).
class RandomBits : public Primitive {
 public:
  explicit RandomBits(int width) : width(width) {}
  MX_PRIMITIVE(RandomBits)
  int width;
};
}  // namespace mx::detail

namespace mx::detail {
// Inputs: x [rows, D] (any layout), optional weight [D] (already the output dtype).
class RmsNorm : public Primitive {
 public:
  RmsNorm(float eps, bool hasWeight) : eps(eps), hasWeight(hasWeight) {}
  MX_PRIMITIVE(RmsNorm)
  float eps;
  bool hasWeight;
};
// Inputs: x, y (x's shape), weight [D], all of one floating dtype. Outputs: h = x + y as the
// add node rounds it, and rmsNorm(h, weight) as RmsNorm computes it, both of x's shape.
class AddRmsNorm : public Primitive {
 public:
  explicit AddRmsNorm(float eps) : eps(eps) {}
  MX_PRIMITIVE(AddRmsNorm)
  std::vector<Array> vjp(const std::vector<Array>& primals, const std::vector<Array>& cotangents,
                         const std::vector<int>& argnums,
                         const std::vector<Array>& outputs) override;
  float eps;
};
class LayerNorm : public Primitive {
 public:
  LayerNorm(float eps, bool hasWeight, bool hasBias)
      : eps(eps), hasWeight(hasWeight), hasBias(hasBias) {}
  MX_PRIMITIVE(LayerNorm)
  float eps;
  bool hasWeight, hasBias;
};
// Inputs: x [B, *, T, D], offset (int32 scalar or [B]), optional freqs [dims/2] float32.
class Rope : public Primitive {
 public:
  Rope(int dims, bool traditional, float base, float scale, bool hasFreqs)
      : dims(dims), traditional(traditional), base(base), scale(scale), hasFreqs(hasFreqs) {}
  MX_PRIMITIVE(Rope)
  int dims;
  bool traditional;
  float base, scale;
  bool hasFreqs;
};
// Inputs: q, k, v, [mask broadcast to [B, Hq, Tq, Tk]], [sinks [Hq]].
class ScaledDotProductAttention : public Primitive {
 public:
  ScaledDotProductAttention(float scale, bool causal, bool hasMask, bool hasSinks)
      : scale(scale), causal(causal), hasMask(hasMask), hasSinks(hasSinks) {}
  MX_PRIMITIVE(ScaledDotProductAttention)
  float scale;
  bool causal, hasMask, hasSinks;
  mutable std::shared_ptr<LookAheadHint> lookAhead;  // written only with the evaluation mutex held
};
}  // namespace mx::detail

namespace mx::detail {
struct QuantSpec {
  int mode;  // QuantizationMode
  int groupSize;
  int bits;
};
// Input: w (float). Outputs: wq, scales[, biases]. Optional second input: global scale.
class Quantize : public Primitive {
 public:
  Quantize(QuantSpec spec, bool hasGlobal) : spec(spec), hasGlobal(hasGlobal) {}
  MX_PRIMITIVE(Quantize)
  QuantSpec spec;
  bool hasGlobal;
};
// Inputs: wq, scales[, biases][, global scale].
class Dequantize : public Primitive {
 public:
  Dequantize(QuantSpec spec, bool hasBiases, bool hasGlobal)
      : spec(spec), hasBiases(hasBiases), hasGlobal(hasGlobal) {}
  MX_PRIMITIVE(Dequantize)
  QuantSpec spec;
  bool hasBiases, hasGlobal;
};
// Inputs: x [B, M, K], w [Bw, N, Kp] (transpose) , scales, [biases], lhs [I], rhs [I]
// -> [I, M, N]. Batch blocks are selected by the index arrays.
// Unindexed (a plain 2-D weight): x [..., K], w [N, Kp], scales, [biases] -> [..., N].
class QuantizedMatmul : public Primitive {
 public:
  QuantizedMatmul(QuantSpec spec, bool transpose, bool hasBiases, bool indexed = true, bool sortedRhs = false)
      : spec(spec), transpose(transpose), hasBiases(hasBiases), indexed(indexed), sortedRhs(sortedRhs) {}
  MX_PRIMITIVE(QuantizedMatmul)
  QuantSpec spec;
  bool transpose, hasBiases, indexed;
  bool sortedRhs;  // the pairs come grouped by matrix: each run of one matrix is one product
  mutable std::shared_ptr<LookAheadHint> lookAhead;  // written only with the evaluation mutex held
};
class Fp8Convert : public Primitive {
 public:
  explicit Fp8Convert(bool toFp8) : toFp8(toFp8) {}
  MX_PRIMITIVE(Fp8Convert)
  bool toFp8;
};
}  // namespace mx::detail

namespace mx::detail {
struct MappedFile;
// Reads a byte range of a mapped file into the output at evaluation time.
class Load : public Primitive {
 public:
  Load(std::shared_ptr<MappedFile> file, std::size_t offset)
      : file(std::move(file)), offset(offset) {}
  MX_PRIMITIVE(Load)
  std::shared_ptr<MappedFile> file;
  std::size_t offset;
};
}  // namespace mx::detail
