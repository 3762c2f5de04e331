#pragma once
// Primitive classes shared by the front ends (ops/) and their evalCpu (cpu/).

#include <memory>
#include <string>
#include <vector>

#include "platform/mlx/Primitive.h"

namespace mx::detail {

#define MX_PRIMITIVE(NAME)                                                                 \
  const char* name() const override { return #NAME; }                                      \
  void evalCpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) override;

// ---- Element-wise ----
enum class UnaryOp {
  abs, negative, sign, square, sqrt, rsqrt, reciprocal, exp, expm1, log, log1p, log2, log10,
  sin, cos, tan, tanh, arctan, sigmoid, erf, erfinv, floor, ceil, round, isnan, isinf,
  isfinite, logicalNot
};
class Unary : public Primitive {
 public:
  explicit Unary(UnaryOp op) : op(op) {}
  MX_PRIMITIVE(Unary)
  UnaryOp op;
};

enum class BinaryOp {
  add, subtract, multiply, divide, floorDivide, remainder, power, maximum, minimum, logaddexp,
  arctan2, equal, notEqual, less, lessEqual, greater, greaterEqual, logicalAnd, logicalOr,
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
class GatherMm : public Primitive {
 public:
  MX_PRIMITIVE(GatherMm)
};

}  // namespace mx::detail
