// Front ends of element-wise operations, creation and type conversion.
#include <cmath>

#include "platform/mlx/Ops.h"
#include "platform/mlx/detail/ArrayDesc.h"
#include "platform/mlx/detail/OpsCommon.h"
#include "platform/mlx/detail/Primitives.h"

namespace mx {

using detail::BinaryOp;
using detail::UnaryOp;

namespace detail {

// Counts a negative axis from the end: with 3 dimensions, -1 becomes 2 and -3 becomes 0, while 3
// and -4 throw. A 0-d array has no valid axis. The message quotes the axis as it was passed.
int normalizeAxis(int axis, int ndim, const char* op) {
  int a = axis < 0 ? axis + ndim : axis;
  if (a < 0 || a >= ndim) {
    throw Error::invalidArgument(op, "Invalid axis " + std::to_string(axis) + " for array with " +
                                         std::to_string(ndim) + " dimensions.");
  }
  return a;
}

// Axes are normalized before they are compared, so with 3 dimensions {0, -3} is caught as a
// duplicate. The given order is kept, and an empty list stays empty.
std::vector<int> normalizeAxes(const std::vector<int>& axes, int ndim, const char* op) {
  std::vector<int> out;
  for (int a : axes) {
    int n = normalizeAxis(a, ndim, op);
    for (int b : out) {
      if (b == n) throw Error::invalidArgument(op, "Received duplicate axes.");
    }
    out.push_back(n);
  }
  return out;
}

std::string shapeString(const Shape& shape) {
  std::string s = "(";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i) s += ",";
    s += std::to_string(shape[i]);
  }
  return s + ")";
}

// Aligns the shapes at the right and gives stride 0 to added leading axes and to axes of size 1,
// so that each index along them reads the same element: shape (3,1) with strides (1,1), broadcast
// to (2,3,4), gives (0,1,0). Nothing is checked here; the shapes must be known to broadcast, and
// out must have at least as many axes as inShape.
Strides broadcastStrides(const Shape& inShape, const Strides& inStrides, const Shape& out) {
  Strides s(out.size(), 0);
  int off = static_cast<int>(out.size() - inShape.size());
  for (std::size_t i = 0; i < inShape.size(); ++i) {
    s[i + off] = inShape[i] == 1 ? 0 : inStrides[i];
  }
  return s;
}

}  // namespace detail

Dtype ScalarOrArray::defaultDtype() const {
  if (!isScalar()) return array_.dtype();
  switch (kind_) {
    case Kind::boolean:
      return bool_;
    case Kind::integer:
      return int32;
    default:
      return float32;
  }
}

// An array comes back as it is and ignores partner. A scalar takes the partner's dtype only where
// its kind fits: beside int8, 2 becomes int8 but 2.5 becomes float32; beside float16 both become
// float16. Without a partner the default dtype is used.
Array ScalarOrArray::toArray(std::optional<Dtype> partner) const {
  if (!isScalar()) return array_;
  Dtype d = defaultDtype();
  if (partner) {
    Dtype p = *partner;
    switch (kind_) {
      case Kind::boolean:
        d = p;
        break;
      case Kind::integer:
        // A number beside a bool array would collapse to true or false if it took that dtype, so
        // it becomes int32.
        d = p == bool_ ? int32 : p;
        break;
      default:
        d = isInexact(p) ? p : float32;
        break;
    }
  }
  // A float scalar is rounded to float32 first unless the target is float64.
  double v = value_;
  if (kind_ == Kind::floating && d != float64) v = static_cast<float>(v);
  return Array(v, d);
}

namespace {

// Only a scalar facing an array gets a partner, which is why adding 1 to a uint8 or float16 array
// keeps its dtype. Two arrays or two scalars keep their own dtypes, and the caller promotes them.
std::pair<Array, Array> resolvePair(const ScalarOrArray& a, const ScalarOrArray& b) {
  if (a.isScalar() && !b.isScalar()) {
    Array bb = b.toArray();
    return {a.toArray(bb.dtype()), bb};
  }
  if (!a.isScalar() && b.isScalar()) {
    Array aa = a.toArray();
    return {aa, b.toArray(aa.dtype())};
  }
  return {a.toArray(), b.toArray()};
}

// The input is cast to the output dtype, except when that is bool: isnan has to see the original
// floats, which a cast to bool would destroy.
Array unary(UnaryOp op, const Array& a, Dtype outType) {
  Array in = a.dtype() == outType || outType == bool_ ? a : astype(a, outType);
  return Array(a.shape(), outType, detail::makeRecord<detail::Unary>(op), {in});
}

// For functions whose results are not whole numbers in general: integers are raised to a floating
// dtype first. As the cast happens here, the one in unary finds nothing to do.
Array unaryFloat(UnaryOp op, const Array& a) {
  Dtype t = atLeastFloat(a.dtype());
  if (t == complex64) throw Error::unsupportedDtype("unary", "complex64");
  return unary(op, astype(a, t), t);
}

// The operands are cast to computeType and the node yields outType. Comparisons need the two
// apart: an int32 array against 2.5 is compared in float32 but gives bool. Shapes that do not
// broadcast throw before a cast is added.
Array binaryWith(BinaryOp op, Array x, Array y, Dtype computeType, Dtype outType) {
  Shape out = broadcastShapes(x.shape(), y.shape());
  if (x.dtype() != computeType) x = astype(x, computeType);
  if (y.dtype() != computeType) y = astype(y, computeType);
  return Array(std::move(out), outType, detail::makeRecord<detail::Binary>(op), {std::move(x), std::move(y)});
}

// The promoted dtype is also the result's, so two int32 operands stay int32, in floorDivide and
// remainder too.
Array arith(BinaryOp op, const ScalarOrArray& a, const ScalarOrArray& b) {
  auto [x, y] = resolvePair(a, b);
  Dtype t = promoteTypes(x.dtype(), y.dtype());
  if (t == complex64) throw Error::unsupportedDtype("binary", "complex64");
  return binaryWith(op, x, y, t, t);
}

// Differs from arith in lifting the promoted dtype to a floating one, so dividing int32 7 by int32
// 2 gives 3.5.
Array arithFloat(BinaryOp op, const ScalarOrArray& a, const ScalarOrArray& b) {
  auto [x, y] = resolvePair(a, b);
  Dtype t = atLeastFloat(promoteTypes(x.dtype(), y.dtype()));
  if (t == complex64) throw Error::unsupportedDtype("binary", "complex64");
  return binaryWith(op, x, y, t, t);
}

Array compare(BinaryOp op, const ScalarOrArray& a, const ScalarOrArray& b) {
  auto [x, y] = resolvePair(a, b);
  Dtype t = promoteTypes(x.dtype(), y.dtype());
  return binaryWith(op, x, y, t, bool_);
}

}  // namespace

// Pairs axes from the right and counts missing leading ones as 1: (4,1,3) and (2,1) give (4,2,3),
// while (3) and (2) throw. Size 1 also gives way to 0, so (1) and (0) give (0).
Shape broadcastShapes(const Shape& a, const Shape& b) {
  std::size_t n = std::max(a.size(), b.size());
  Shape out(n);
  for (std::size_t i = 0; i < n; ++i) {
    int da = i < n - a.size() ? 1 : a[i - (n - a.size())];
    int db = i < n - b.size() ? 1 : b[i - (n - b.size())];
    if (da == db || db == 1) {
      out[i] = da;
    } else if (da == 1) {
      out[i] = db;
    } else {
      throw Error::invalidArgument("broadcast_shapes", "Shapes " + detail::shapeString(a) +
                                                           " and " + detail::shapeString(b) +
                                                           " cannot be broadcast.");
    }
  }
  return out;
}

// ---- Creation ----
Array full(const Shape& shape, ScalarOrArray value, std::optional<Dtype> dtype) {
  for (int d : shape) {
    if (d < 0) throw Error::invalidArgument("full", "Negative dimensions are not allowed.");
  }
  Array v = value.toArray(dtype);
  // toArray treats dtype as a partner, not a demand: 2.5 with int32 arrives as float32, and an
  // array value keeps its own dtype. This cast settles it.
  if (dtype && v.dtype() != *dtype) v = astype(v, *dtype);
  broadcastShapes(v.shape(), shape);
  return Array(shape, v.dtype(), detail::makeRecord<detail::Full>(), {v});
}
Array zeros(const Shape& shape, Dtype dtype) { return full(shape, Array(0.0, dtype)); }
Array ones(const Shape& shape, Dtype dtype) { return full(shape, Array(1.0, dtype)); }
Array zerosLike(const Array& a) { return zeros(a.shape(), a.dtype()); }
Array onesLike(const Array& a) { return ones(a.shape(), a.dtype()); }

Array arange(double start, double stop, double step, std::optional<Dtype> dtype) {
  if (step == 0) throw Error::invalidArgument("arange", "Cannot compute length with step 0.");
  // Rounding up counts a last partial step: 0 to 5 by 2 gives ceil(2.5) = 3 values, namely 0, 2
  // and 4. A step that leads away from stop makes len negative, and the result is empty.
  double len = std::ceil((stop - start) / step);
  int n = len > 0 ? static_cast<int>(len) : 0;
  Dtype t = dtype.value_or(float32);
  return Array({n}, t, detail::makeRecord<detail::Arange>(start, step), {});
}
Array arange(int stop, Dtype dtype) {
  return arange(0.0, static_cast<double>(stop), 1.0, std::optional<Dtype>(dtype));
}
Array arange(int start, int stop, int step, Dtype dtype) {
  return arange(static_cast<double>(start), static_cast<double>(stop), static_cast<double>(step),
                std::optional<Dtype>(dtype));
}

// True where column <= row + k; the (n,1) and (1,m) index arrays broadcast to (n,m). For a 3 by 3
// result, k = 0 marks the diagonal and all below it, and k = -1 only what lies below.
Array tri(int n, int m, int k, Dtype dtype) {
  Array rows = reshape(arange(0, n, 1, int32), {n, 1});
  Array cols = reshape(arange(0, m, 1, int32), {1, m});
  return astype(greaterEqual(add(rows, k), cols), dtype);
}
Array eye(int n, Dtype dtype) {
  Array rows = reshape(arange(0, n, 1, int32), {n, 1});
  Array cols = reshape(arange(0, n, 1, int32), {1, n});
  return astype(equal(rows, cols), dtype);
}
Array tril(const Array& a, int k) {
  if (a.ndim() < 2) throw Error::invalidArgument("tril", "Array must be at least 2-D.");
  Array mask = tri(a.shape(-2), a.shape(-1), k, bool_);
  // The mask covers the last two axes and broadcasts over leading ones, so a stack of matrices
  // works. The zero has the dtype of a, which keeps where from promoting the result.
  return where(mask, a, zeros({}, a.dtype()));
}
Array triu(const Array& a, int k) {
  if (a.ndim() < 2) throw Error::invalidArgument("triu", "Array must be at least 2-D.");
  // This mask marks what is dropped, everything up to diagonal k - 1. With k = 0 that is the part
  // strictly below the main diagonal, so the diagonal itself stays.
  Array mask = tri(a.shape(-2), a.shape(-1), k - 1, bool_);
  return where(mask, zeros({}, a.dtype()), a);
}

// ---- Type ----
Array astype(const Array& a, Dtype dtype) {
  // A cast to the same dtype adds no node, so callers need not test for it first.
  if (a.dtype() == dtype) return a;
  return Array(a.shape(), dtype, detail::makeRecord<detail::AsType>(), {a});
}

// ---- Unary ----
Array abs(const Array& a) {
  if (a.dtype() == bool_ || isUnsignedInteger(a.dtype())) return a;
  return unary(UnaryOp::abs, a, a.dtype());
}
Array negative(const Array& a) {
  if (a.dtype() == bool_) throw Error::invalidArgument("negative", "The argument cannot be bool.");
  return unary(UnaryOp::negative, a, a.dtype());
}
Array sign(const Array& a) { return unary(UnaryOp::sign, a, a.dtype()); }
Array square(const Array& a) { return unary(UnaryOp::square, a, a.dtype()); }
Array sqrt(const Array& a) { return unaryFloat(UnaryOp::sqrt, a); }
Array rsqrt(const Array& a) { return unaryFloat(UnaryOp::rsqrt, a); }
Array reciprocal(const Array& a) { return unaryFloat(UnaryOp::reciprocal, a); }
Array exp(const Array& a) { return unaryFloat(UnaryOp::exp, a); }
Array expm1(const Array& a) { return unaryFloat(UnaryOp::expm1, a); }
Array log(const Array& a) { return unaryFloat(UnaryOp::log, a); }
Array log1p(const Array& a) { return unaryFloat(UnaryOp::log1p, a); }
Array log2(const Array& a) { return unaryFloat(UnaryOp::log2, a); }
Array log10(const Array& a) { return unaryFloat(UnaryOp::log10, a); }
Array sin(const Array& a) { return unaryFloat(UnaryOp::sin, a); }
Array cos(const Array& a) { return unaryFloat(UnaryOp::cos, a); }
Array tan(const Array& a) { return unaryFloat(UnaryOp::tan, a); }
Array tanh(const Array& a) { return unaryFloat(UnaryOp::tanh, a); }
Array arctan(const Array& a) { return unaryFloat(UnaryOp::arctan, a); }
Array sigmoid(const Array& a) { return unaryFloat(UnaryOp::sigmoid, a); }
Array erf(const Array& a) { return unaryFloat(UnaryOp::erf, a); }
Array erfinv(const Array& a) { return unaryFloat(UnaryOp::erfinv, a); }
Array detail::geluApproxUnary(const Array& a) { return unaryFloat(UnaryOp::geluApprox, a); }
Array floor(const Array& a) {
  // Integers are already whole, so they come back with their dtype unchanged.
  return isInexact(a.dtype()) ? unary(UnaryOp::floor, a, a.dtype()) : a;
}
Array ceil(const Array& a) { return isInexact(a.dtype()) ? unary(UnaryOp::ceil, a, a.dtype()) : a; }
Array round(const Array& a, int decimals) {
  if (!isInexact(a.dtype())) return a;
  if (decimals == 0) return unary(UnaryOp::round, a, a.dtype());
  // Scales, rounds and scales back: 2.347 with 2 decimals goes to 234.7, 235 and 2.35. A negative
  // count rounds left of the point: 1234.0 with -2 goes to 12.34, 12 and 1200.
  Array s(std::pow(10.0, decimals), atLeastFloat(a.dtype()));
  return astype(divide(unary(UnaryOp::round, multiply(a, s), atLeastFloat(a.dtype())), s),
                a.dtype());
}
Array isnan(const Array& a) {
  // Only inexact dtypes can hold NaN, so the values need not be looked at.
  if (!isInexact(a.dtype())) return zeros(a.shape(), bool_);
  return unary(UnaryOp::isnan, a, bool_);
}
Array isinf(const Array& a) {
  if (!isInexact(a.dtype())) return zeros(a.shape(), bool_);
  return unary(UnaryOp::isinf, a, bool_);
}
Array isfinite(const Array& a) {
  if (!isInexact(a.dtype())) return ones(a.shape(), bool_);
  return unary(UnaryOp::isfinite, a, bool_);
}
Array logicalNot(const Array& a) { return unary(UnaryOp::logicalNot, a, bool_); }

// ---- Binary ----
Array add(const ScalarOrArray& a, const ScalarOrArray& b) { return arith(BinaryOp::add, a, b); }
Array subtract(const ScalarOrArray& a, const ScalarOrArray& b) {
  return arith(BinaryOp::subtract, a, b);
}
Array multiply(const ScalarOrArray& a, const ScalarOrArray& b) {
  return arith(BinaryOp::multiply, a, b);
}
Array divide(const ScalarOrArray& a, const ScalarOrArray& b) {
  return arithFloat(BinaryOp::divide, a, b);
}
Array floorDivide(const ScalarOrArray& a, const ScalarOrArray& b) {
  return arith(BinaryOp::floorDivide, a, b);
}
Array remainder(const ScalarOrArray& a, const ScalarOrArray& b) {
  return arith(BinaryOp::remainder, a, b);
}
Array power(const ScalarOrArray& a, const ScalarOrArray& b) { return arith(BinaryOp::power, a, b); }
Array maximum(const ScalarOrArray& a, const ScalarOrArray& b) {
  return arith(BinaryOp::maximum, a, b);
}
Array minimum(const ScalarOrArray& a, const ScalarOrArray& b) {
  return arith(BinaryOp::minimum, a, b);
}
Array logaddexp(const ScalarOrArray& a, const ScalarOrArray& b) {
  return arithFloat(BinaryOp::logaddexp, a, b);
}
Array arctan2(const ScalarOrArray& a, const ScalarOrArray& b) {
  return arithFloat(BinaryOp::arctan2, a, b);
}
Array equal(const ScalarOrArray& a, const ScalarOrArray& b) {
  return compare(BinaryOp::equal, a, b);
}
Array notEqual(const ScalarOrArray& a, const ScalarOrArray& b) {
  return compare(BinaryOp::notEqual, a, b);
}
Array less(const ScalarOrArray& a, const ScalarOrArray& b) { return compare(BinaryOp::less, a, b); }
Array lessEqual(const ScalarOrArray& a, const ScalarOrArray& b) {
  return compare(BinaryOp::lessEqual, a, b);
}
Array greater(const ScalarOrArray& a, const ScalarOrArray& b) {
  return compare(BinaryOp::greater, a, b);
}
Array greaterEqual(const ScalarOrArray& a, const ScalarOrArray& b) {
  return compare(BinaryOp::greaterEqual, a, b);
}
Array logicalAnd(const ScalarOrArray& a, const ScalarOrArray& b) {
  auto [x, y] = resolvePair(a, b);
  // Each operand is cast to bool on its own, with no common numeric dtype in between, so 2 and 0.5
  // both count as true.
  return binaryWith(BinaryOp::logicalAnd, x, y, bool_, bool_);
}
Array logicalOr(const ScalarOrArray& a, const ScalarOrArray& b) {
  auto [x, y] = resolvePair(a, b);
  return binaryWith(BinaryOp::logicalOr, x, y, bool_, bool_);
}

Array isclose(const Array& a, const Array& b, double rtol, double atol, bool equalNan) {
  Dtype t = atLeastFloat(promoteTypes(a.dtype(), b.dtype()));
  Array x = astype(a, t), y = astype(b, t);
  Array close = lessEqual(abs(subtract(x, y)), add(atol, multiply(rtol, abs(y))));
  close = logicalOr(close, equal(x, y));  // equal infinities
  // NaN is unequal even to itself, so a pair of NaNs can count as close only through this test.
  if (equalNan) close = logicalOr(close, logicalAnd(isnan(x), isnan(y)));
  return close;
}
bool allclose(const Array& a, const Array& b, double rtol, double atol) {
  return all(isclose(a, b, rtol, atol)).item<bool>();
}
bool arrayEqual(const Array& a, const Array& b, bool equalNan) {
  // Nothing is broadcast here: (3) and (1,3) differ even with the same values. Dtypes may differ,
  // though, since both sides are promoted before the comparison.
  if (a.shape() != b.shape()) return false;
  Dtype t = promoteTypes(a.dtype(), b.dtype());
  Array x = astype(a, t), y = astype(b, t);
  Array eq = equalNan && isInexact(t) ? logicalOr(equal(x, y), logicalAnd(isnan(x), isnan(y)))
                                      : equal(x, y);
  return all(eq).item<bool>();
}

// The result dtype comes from x and y alone; condition is cast to bool and affects only the shape.
// All three broadcast together: a (3,1) condition, a (4) x and a scalar y give (3,4).
Array where(const Array& condition, const ScalarOrArray& x, const ScalarOrArray& y) {
  auto [xx, yy] = resolvePair(x, y);
  Dtype t = promoteTypes(xx.dtype(), yy.dtype());
  Shape out = broadcastShapes(broadcastShapes(condition.shape(), xx.shape()), yy.shape());
  return Array(out, t, detail::makeRecord<detail::Select>(),
               {astype(condition, bool_), astype(xx, t), astype(yy, t)});
}

Array clip(const Array& a, std::optional<ScalarOrArray> aMin, std::optional<ScalarOrArray> aMax) {
  if (!aMin && !aMax)
    throw Error::invalidArgument("clip", "At most one of a_min and a_max may be None");
  Array r = a;
  // The lower bound is applied first, so the upper one wins if they cross: 5 with bounds 8 and 3
  // goes to 8, then 3. A float bound turns an integer array into a floating result.
  if (aMin) r = maximum(r, *aMin);
  if (aMax) r = minimum(r, *aMax);
  return r;
}

// The operators only forward, so dtype, broadcasting and error rules are those of the named
// functions.
Array operator-(const Array& a) { return negative(a); }
Array operator!(const Array& a) { return logicalNot(a); }
Array operator+(const ScalarOrArray& a, const ScalarOrArray& b) { return add(a, b); }
Array operator-(const ScalarOrArray& a, const ScalarOrArray& b) { return subtract(a, b); }
Array operator*(const ScalarOrArray& a, const ScalarOrArray& b) { return multiply(a, b); }
Array operator/(const ScalarOrArray& a, const ScalarOrArray& b) { return divide(a, b); }
Array operator%(const ScalarOrArray& a, const ScalarOrArray& b) { return remainder(a, b); }
// Gives an element-wise bool array, not one answer; arrayEqual gives a single bool.
Array operator==(const ScalarOrArray& a, const ScalarOrArray& b) { return equal(a, b); }
Array operator!=(const ScalarOrArray& a, const ScalarOrArray& b) { return notEqual(a, b); }
Array operator<(const ScalarOrArray& a, const ScalarOrArray& b) { return less(a, b); }
Array operator<=(const ScalarOrArray& a, const ScalarOrArray& b) { return lessEqual(a, b); }
Array operator>(const ScalarOrArray& a, const ScalarOrArray& b) { return greater(a, b); }
Array operator>=(const ScalarOrArray& a, const ScalarOrArray& b) { return greaterEqual(a, b); }
// An overloaded && or || does not short-circuit: both operands are evaluated, whatever the left
// one holds.
Array operator&&(const ScalarOrArray& a, const ScalarOrArray& b) { return logicalAnd(a, b); }
Array operator||(const ScalarOrArray& a, const ScalarOrArray& b) { return logicalOr(a, b); }

}  // namespace mx
