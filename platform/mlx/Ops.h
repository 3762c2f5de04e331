#pragma once
// The array operations. Every function only records a node; nothing is computed until eval.
//
// Conventions (MLX's): negative axes count from the end; reductions, softmax and logsumexp
// without axes work over all axes; host scalars are weak (x_f16 * 0.5 stays float16);
// "at least float" ops turn integer input into float32. Bad arguments throw mx::Error whose
// text starts with the operation's name in brackets.

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/mlx/Array.h"

namespace mx {

// An array or a host scalar. A scalar is weak: it takes the dtype of the array it meets (an
// integer scalar with a bool array gives int32; a float scalar with an integer array gives
// float32).
class ScalarOrArray {
 public:
  ScalarOrArray(const Array& a) : array_(a) {}  // NOLINT: implicit by design
  ScalarOrArray(bool v) : kind_(Kind::boolean), value_(v ? 1.0 : 0.0) {}
  ScalarOrArray(int v) : kind_(Kind::integer), value_(v) {}
  ScalarOrArray(int64_t v) : kind_(Kind::integer), value_(static_cast<double>(v)) {}
  ScalarOrArray(uint32_t v) : kind_(Kind::integer), value_(v) {}
  ScalarOrArray(float v) : kind_(Kind::floating), value_(v) {}
  ScalarOrArray(double v) : kind_(Kind::floating), value_(v) {}

  bool isScalar() const { return !array_.valid(); }
  // The array, or the scalar as a 0-d array of the dtype it takes beside `partner`.
  Array toArray(std::optional<Dtype> partner = std::nullopt) const;
  // The dtype a scalar takes on its own: bool, int32 or float32.
  Dtype defaultDtype() const;

 private:
  enum class Kind { none, boolean, integer, floating };
  Array array_;
  Kind kind_ = Kind::none;
  double value_ = 0.0;
};

// ---- Creation ----
Array zeros(const Shape& shape, Dtype dtype = float32);
Array ones(const Shape& shape, Dtype dtype = float32);
Array full(const Shape& shape, ScalarOrArray value, std::optional<Dtype> dtype = std::nullopt);
Array zerosLike(const Array& a);
Array onesLike(const Array& a);
// [start, stop) by step; dtype defaults to int32 for integral arguments, else float32.
Array arange(double start, double stop, double step = 1.0, std::optional<Dtype> dtype = {});
Array arange(int stop, Dtype dtype = int32);
Array arange(int start, int stop, int step = 1, Dtype dtype = int32);
Array eye(int n, Dtype dtype = float32);
// Lower-triangular ones of [n, m] with diagonal offset k.
Array tri(int n, int m, int k = 0, Dtype dtype = float32);
Array tril(const Array& a, int k = 0);
Array triu(const Array& a, int k = 0);

// ---- Type and layout ----
Array astype(const Array& a, Dtype dtype);
// Reinterprets the bits; the last axis scales by the size ratio.
Array view(const Array& a, Dtype dtype);
Array contiguous(const Array& a);
Array stopGradient(const Array& a);

// ---- Shapes (views wherever strides allow) ----
// One dimension may be -1.
Array reshape(const Array& a, Shape shape);
Array flatten(const Array& a, int startAxis = 0, int endAxis = -1);
Array squeeze(const Array& a);
Array squeeze(const Array& a, const std::vector<int>& axes);
Array squeeze(const Array& a, int axis);
Array expandDims(const Array& a, const std::vector<int>& axes);
Array expandDims(const Array& a, int axis);
Array transpose(const Array& a);
Array transpose(const Array& a, const std::vector<int>& axes);
Array swapaxes(const Array& a, int axis1, int axis2);
Array moveaxis(const Array& a, int source, int destination);
Array broadcastTo(const Array& a, const Shape& shape);
std::vector<Array> broadcastArrays(const std::vector<Array>& arrays);
Shape broadcastShapes(const Shape& a, const Shape& b);
Array asStrided(const Array& a, Shape shape, Strides strides, int64_t offset = 0);

// ---- Slicing ----
// Numpy-normalised starts/stops (negatives add the axis length, clamped); steps may be
// negative. A slice of the whole array with unit steps returns the input itself.
Array slice(const Array& a, Shape start, Shape stop, Shape strides);
Array slice(const Array& a, Shape start, Shape stop);
// Slices [start, start + sliceSize) on `axes`, with start given as an integer array.
Array sliceDynamic(const Array& a, const Array& start, std::vector<int> axes, Shape sliceSize);
// `src` with the region replaced by `update` (cast to src's dtype and broadcast). Done in
// place when src is held only by this update.
Array sliceUpdate(const Array& src, const Array& update, Shape start, Shape stop, Shape strides);
Array sliceUpdate(const Array& src, const Array& update, Shape start, Shape stop);
Array sliceUpdateDynamic(const Array& src, const Array& update, const Array& start,
                         std::vector<int> axes);
// `n` equal parts along axis (error if not divisible); parts are views.
std::vector<Array> split(const Array& a, int numSplits, int axis = 0);
// Parts [0:i1], [i1:i2], ..., [ik:] along axis.
std::vector<Array> split(const Array& a, const Shape& indices, int axis = 0);
Array concatenate(const std::vector<Array>& arrays, int axis = 0);
Array stack(const std::vector<Array>& arrays, int axis = 0);
// Pads with `padWidth` (before, after) per axis; mode "constant" or "edge".
Array pad(const Array& a, const std::vector<std::pair<int, int>>& padWidth,
          ScalarOrArray constantValues = 0, const std::string& mode = "constant");
Array pad(const Array& a, const std::vector<int>& axes, const Shape& lowPadSize,
          const Shape& highPadSize, ScalarOrArray padValue = 0,
          const std::string& mode = "constant");
Array repeat(const Array& a, int repeats, int axis);
Array repeat(const Array& a, int repeats);
Array tile(const Array& a, std::vector<int> reps);

// ---- Element-wise ----
Array abs(const Array& a);
Array negative(const Array& a);
Array sign(const Array& a);
Array square(const Array& a);
Array sqrt(const Array& a);
Array rsqrt(const Array& a);
Array reciprocal(const Array& a);
Array exp(const Array& a);
Array expm1(const Array& a);
Array log(const Array& a);
Array log1p(const Array& a);
Array log2(const Array& a);
Array log10(const Array& a);
Array sin(const Array& a);
Array cos(const Array& a);
Array tan(const Array& a);
Array tanh(const Array& a);
Array arctan(const Array& a);
Array sigmoid(const Array& a);
Array erf(const Array& a);
Array erfinv(const Array& a);
Array floor(const Array& a);
Array ceil(const Array& a);
Array round(const Array& a, int decimals = 0);
Array isnan(const Array& a);
Array isinf(const Array& a);
Array isfinite(const Array& a);
Array logicalNot(const Array& a);

Array add(const ScalarOrArray& a, const ScalarOrArray& b);
Array subtract(const ScalarOrArray& a, const ScalarOrArray& b);
Array multiply(const ScalarOrArray& a, const ScalarOrArray& b);
Array divide(const ScalarOrArray& a, const ScalarOrArray& b);
// Integers truncate toward zero (C division); floats floor(a / b).
Array floorDivide(const ScalarOrArray& a, const ScalarOrArray& b);
// Sign of the divisor, for integers and floats.
Array remainder(const ScalarOrArray& a, const ScalarOrArray& b);
Array power(const ScalarOrArray& a, const ScalarOrArray& b);
Array maximum(const ScalarOrArray& a, const ScalarOrArray& b);
Array minimum(const ScalarOrArray& a, const ScalarOrArray& b);
Array logaddexp(const ScalarOrArray& a, const ScalarOrArray& b);
Array arctan2(const ScalarOrArray& a, const ScalarOrArray& b);
Array equal(const ScalarOrArray& a, const ScalarOrArray& b);
Array notEqual(const ScalarOrArray& a, const ScalarOrArray& b);
Array less(const ScalarOrArray& a, const ScalarOrArray& b);
Array lessEqual(const ScalarOrArray& a, const ScalarOrArray& b);
Array greater(const ScalarOrArray& a, const ScalarOrArray& b);
Array greaterEqual(const ScalarOrArray& a, const ScalarOrArray& b);
Array logicalAnd(const ScalarOrArray& a, const ScalarOrArray& b);
Array logicalOr(const ScalarOrArray& a, const ScalarOrArray& b);
// Bitwise operations on integer and boolean arrays; the operands promote as in arithmetic and
// broadcast, floating-point operands throw. And, or and xor keep booleans boolean; the shifts
// take booleans as uint8. Right shifts of signed types fill with the sign. A shift amount that
// is negative or not below the type's width in bits gives 0 (the sign fill for a right shift of
// a negative signed value) instead of the processor's wrapped count.
Array bitwiseAnd(const ScalarOrArray& a, const ScalarOrArray& b);
Array bitwiseOr(const ScalarOrArray& a, const ScalarOrArray& b);
Array bitwiseXor(const ScalarOrArray& a, const ScalarOrArray& b);
Array leftShift(const ScalarOrArray& a, const ScalarOrArray& b);
Array rightShift(const ScalarOrArray& a, const ScalarOrArray& b);
// True where |a - b| <= atol + rtol * |b| (NaNs equal when equalNan).
Array isclose(const Array& a, const Array& b, double rtol = 1e-5, double atol = 1e-8,
              bool equalNan = false);
bool allclose(const Array& a, const Array& b, double rtol = 1e-5, double atol = 1e-8);
bool arrayEqual(const Array& a, const Array& b, bool equalNan = false);

// Output promote(x, y); the condition is cast to bool; all three broadcast.
Array where(const Array& condition, const ScalarOrArray& x, const ScalarOrArray& y);
// minimum(maximum(a, aMin), aMax); either bound may be absent.
Array clip(const Array& a, std::optional<ScalarOrArray> aMin, std::optional<ScalarOrArray> aMax);

Array operator-(const Array& a);
Array operator!(const Array& a);
Array operator+(const ScalarOrArray& a, const ScalarOrArray& b);
Array operator-(const ScalarOrArray& a, const ScalarOrArray& b);
Array operator*(const ScalarOrArray& a, const ScalarOrArray& b);
Array operator/(const ScalarOrArray& a, const ScalarOrArray& b);
Array operator%(const ScalarOrArray& a, const ScalarOrArray& b);
Array operator==(const ScalarOrArray& a, const ScalarOrArray& b);
Array operator!=(const ScalarOrArray& a, const ScalarOrArray& b);
Array operator<(const ScalarOrArray& a, const ScalarOrArray& b);
Array operator<=(const ScalarOrArray& a, const ScalarOrArray& b);
Array operator>(const ScalarOrArray& a, const ScalarOrArray& b);
Array operator>=(const ScalarOrArray& a, const ScalarOrArray& b);
Array operator&&(const ScalarOrArray& a, const ScalarOrArray& b);
Array operator||(const ScalarOrArray& a, const ScalarOrArray& b);

// ---- Reductions (no axes = all axes) ----
Array sum(const Array& a, bool keepdims = false);
Array sum(const Array& a, const std::vector<int>& axes, bool keepdims = false);
Array sum(const Array& a, int axis, bool keepdims = false);
Array prod(const Array& a, bool keepdims = false);
Array prod(const Array& a, const std::vector<int>& axes, bool keepdims = false);
Array prod(const Array& a, int axis, bool keepdims = false);
Array max(const Array& a, bool keepdims = false);
Array max(const Array& a, const std::vector<int>& axes, bool keepdims = false);
Array max(const Array& a, int axis, bool keepdims = false);
Array min(const Array& a, bool keepdims = false);
Array min(const Array& a, const std::vector<int>& axes, bool keepdims = false);
Array min(const Array& a, int axis, bool keepdims = false);
Array mean(const Array& a, bool keepdims = false);
Array mean(const Array& a, const std::vector<int>& axes, bool keepdims = false);
Array mean(const Array& a, int axis, bool keepdims = false);
Array var(const Array& a, bool keepdims = false, int ddof = 0);
Array var(const Array& a, const std::vector<int>& axes, bool keepdims = false, int ddof = 0);
Array var(const Array& a, int axis, bool keepdims = false, int ddof = 0);
Array all(const Array& a, bool keepdims = false);
Array all(const Array& a, const std::vector<int>& axes, bool keepdims = false);
Array all(const Array& a, int axis, bool keepdims = false);
Array any(const Array& a, bool keepdims = false);
Array any(const Array& a, const std::vector<int>& axes, bool keepdims = false);
Array any(const Array& a, int axis, bool keepdims = false);
Array logsumexp(const Array& a, bool keepdims = false);
Array logsumexp(const Array& a, const std::vector<int>& axes, bool keepdims = false);
Array logsumexp(const Array& a, int axis, bool keepdims = false);
// uint32 indices; the first occurrence wins on ties.
Array argmax(const Array& a, bool keepdims = false);
Array argmax(const Array& a, int axis, bool keepdims = false);
Array argmin(const Array& a, bool keepdims = false);
Array argmin(const Array& a, int axis, bool keepdims = false);

// m = max, e = exp(x - m), e / sum(e). precise: float16/bfloat16 compute in float32.
Array softmax(const Array& a, bool precise = false);
Array softmax(const Array& a, const std::vector<int>& axes, bool precise = false);
Array softmax(const Array& a, int axis, bool precise = false);

// ---- Scans ----
Array cumsum(const Array& a, int axis, bool reverse = false, bool inclusive = true);
Array cumsum(const Array& a, bool reverse = false, bool inclusive = true);  // flattened
Array cumprod(const Array& a, int axis, bool reverse = false, bool inclusive = true);
Array cummax(const Array& a, int axis, bool reverse = false, bool inclusive = true);
Array cummin(const Array& a, int axis, bool reverse = false, bool inclusive = true);

// ---- Sorting ----
// Ascending and stable, NaN last.
Array sort(const Array& a, int axis = -1);
Array argsort(const Array& a, int axis = -1);
// Element `kth` is where a full sort puts it; smaller before, larger after.
Array partition(const Array& a, int kth, int axis = -1);
Array argpartition(const Array& a, int kth, int axis = -1);
// The k largest values along axis, not sorted.
Array topk(const Array& a, int k, int axis = -1);

// ---- Gather and scatter ----
// Integer indices; negative signed indices wrap once. No axis = flattened.
Array take(const Array& a, const Array& indices, int axis);
Array take(const Array& a, const Array& indices);
Array take(const Array& a, int index, int axis);
Array takeAlongAxis(const Array& a, const Array& indices, int axis);
Array putAlongAxis(const Array& a, const Array& indices, const ScalarOrArray& values, int axis);

// ---- Linear algebra ----
// Numpy matmul semantics with broadcast batch axes; floating dtypes only.
Array matmul(const Array& a, const Array& b);
// alpha * (a @ b) + beta * c
Array addmm(const Array& c, const Array& a, const Array& b, float alpha = 1.0f, float beta = 1.0f);
// Block i is a[lhsIndices[i]] @ b[rhsIndices[i]], over the flattened batch axes.
Array gatherMm(const Array& a, const Array& b, std::optional<Array> lhsIndices = std::nullopt,
               std::optional<Array> rhsIndices = std::nullopt, bool sortedIndices = false);

// ---- Convolution ----
// Channels-last cross-correlation: input [N, L, C_in], weight [C_out, K, C_in / groups],
// output [N, L_out, C_out] with L_out = (L + 2·padding − dilation·(K − 1) − 1) / stride + 1
// (an input shorter than one window gives L_out = 0). Positions outside the input read as
// zero; dtype promote(input, weight), floating only; sums in float32.
Array conv1d(const Array& input, const Array& weight, int stride = 1, int padding = 0, int dilation = 1,
             int groups = 1);

}  // namespace mx
