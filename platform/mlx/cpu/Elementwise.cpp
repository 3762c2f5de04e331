// evalCpu of element-wise primitives, creation and type conversion.
#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

#include "platform/mlx/detail/ArrayDesc.h"
#include "platform/mlx/detail/Dispatch.h"
#include "platform/mlx/detail/OpsCommon.h"
#include "platform/mlx/detail/Primitives.h"
#include "platform/mlx/kernels/Copy.h"
#include "platform/mlx/kernels/Elementwise.h"
#include "platform/mlx/kernels/Strided.h"
#include "platform/tasks/WorkerPool.h"

namespace mx::detail {

namespace {

// The single-precision erfinv MLX's CPU path uses (random.normal depends on it).
float erfinvf(float a) {
  // One fused step forms 1 - a * a with a single rounding, which matters near |a| = 1 where the
  // difference is tiny. At a = 1 or -1 the log is minus infinity, the tail polynomial below ends
  // at plus infinity, and the product with a gives an infinity of a's sign. Beyond that range the
  // log of a negative number gives NaN.
  float t = std::log(std::fma(a, -a, 1.0f));
  float p;
  // t falls below -6.125 once 1 - a * a is under about 0.0022, so |a| above roughly 0.9989 takes
  // the tail polynomial and the rest takes the central one. Both are evaluated by Horner's rule
  // from the highest power of t down, so the order of the coefficients matters.
  if (std::fabs(t) > 6.125f) {
    p = 3.03697567e-10f;
    p = std::fma(p, t, 2.93243101e-8f);
    p = std::fma(p, t, 1.22150334e-6f);
    p = std::fma(p, t, 2.84108955e-5f);
    p = std::fma(p, t, 3.93552968e-4f);
    p = std::fma(p, t, 3.02698812e-3f);
    p = std::fma(p, t, 4.83185798e-3f);
    p = std::fma(p, t, -2.64646143e-1f);
    p = std::fma(p, t, 8.40016484e-1f);
  } else {
    p = 5.43877832e-9f;
    p = std::fma(p, t, 1.43285448e-7f);
    p = std::fma(p, t, 1.22774793e-6f);
    p = std::fma(p, t, 1.12963626e-7f);
    p = std::fma(p, t, -5.61530760e-5f);
    p = std::fma(p, t, -1.47697632e-4f);
    p = std::fma(p, t, 2.31468678e-3f);
    p = std::fma(p, t, 1.15392581e-2f);
    p = std::fma(p, t, -2.32015476e-1f);
    p = std::fma(p, t, 8.86226892e-1f);
  }
  // p depends on a through its square alone, so this product supplies the sign and makes the
  // function odd. At a = 0, t is 0, p is its last coefficient and the result is 0.
  return a * p;
}

// Scalar form of the unary ops on the arithmetic type A. Small element types are widened by the
// caller and narrowed again afterwards. The switch is resolved at compile time when unaryRow
// passes a constant op, and runs per element in the general path of Unary::evalCpu. An op with no
// case for the type returns x unchanged, which is how floor, ceil and round work on integers.
template <class A>
A applyUnary(UnaryOp op, A x) {
  if constexpr (std::is_same_v<A, bool>) {
    switch (op) {
      case UnaryOp::logicalNot:
        return !x;
      case UnaryOp::square:
        return x;
      case UnaryOp::sign:
        return x;
      default:
        return x;
    }
  } else if constexpr (std::is_integral_v<A>) {
    switch (op) {
      case UnaryOp::abs:
        if constexpr (std::is_signed_v<A>)
          return x < 0 ? static_cast<A>(-x) : x;
        else
          return x;
      case UnaryOp::negative:
        // Types narrower than int are promoted before the minus, so the cast brings the result
        // back modulo the type's range: uint8 1 becomes 255.
        return static_cast<A>(-x);
      case UnaryOp::sign:
        // The difference of two comparisons is -1, 0 or 1. For unsigned types the second
        // comparison is false, leaving 0 or 1.
        return static_cast<A>((x > 0) - (x < A(0)));
      case UnaryOp::square:
        return static_cast<A>(x * x);
      case UnaryOp::logicalNot:
        return static_cast<A>(x == 0);
      default:
        return x;
    }
  } else {
    switch (op) {
      case UnaryOp::abs:
        return std::fabs(x);
      case UnaryOp::negative:
        return -x;
      case UnaryOp::sign:
        // NaN fails both comparisons, so its sign comes out as 0, as it does for either zero.
        return static_cast<A>((x > 0) - (x < 0));
      case UnaryOp::square:
        return x * x;
      case UnaryOp::sqrt:
        return std::sqrt(x);
      case UnaryOp::rsqrt:
        return A(1) / std::sqrt(x);
      case UnaryOp::reciprocal:
        return A(1) / x;
      case UnaryOp::exp:
        return std::exp(x);
      case UnaryOp::expm1:
        return std::expm1(x);
      case UnaryOp::log:
        return std::log(x);
      case UnaryOp::log1p:
        return std::log1p(x);
      case UnaryOp::log2:
        return std::log2(x);
      case UnaryOp::log10:
        return std::log10(x);
      case UnaryOp::sin:
        return std::sin(x);
      case UnaryOp::cos:
        return std::cos(x);
      case UnaryOp::tan:
        return std::tan(x);
      case UnaryOp::tanh:
        return std::tanh(x);
      case UnaryOp::arctan:
        return std::atan(x);
      case UnaryOp::sigmoid: {
        // y is the sigmoid of -|x|, and the positive side is its complement. For x = 2, y = 1 / (1
        // + 7.389) = 0.119 and the result is 0.881; for x = -2 it is 0.119 itself. A large |x|
        // makes exp infinite and y zero, so the result settles at 0 or 1 instead of becoming NaN.
        A y = A(1) / (A(1) + std::exp(std::fabs(x)));
        return x < 0 ? y : A(1) - y;
      }
      case UnaryOp::erf:
        return std::erf(x);
      case UnaryOp::geluApprox: {
        // The tanh form of gelu needs (1 + tanh(z)) / 2, which equals sigmoid(2z). The factor 2 is
        // folded into the constant, so the same overflow-proof sigmoid as above does the work.
        // unaryRow repeats this formula for float, so a change here has to be made there too.
        const A u = A(1.5957691216057308) * (x + A(0.044715) * x * x * x);  // 2 sqrt(2 / pi)
        A y = A(1) / (A(1) + std::exp(std::fabs(u)));
        return x * (u < 0 ? y : A(1) - y);
      }
      case UnaryOp::erfinv:
        if constexpr (std::is_same_v<A, float>)
          return erfinvf(x);
        else
          return static_cast<A>(erfinvf(static_cast<float>(x)));
      case UnaryOp::floor:
        return std::floor(x);
      case UnaryOp::ceil:
        return std::ceil(x);
      case UnaryOp::round:
        // Follows the current rounding mode, which by default sends ties to the even neighbour:
        // 2.5 becomes 2 and 3.5 becomes 4.
        return std::nearbyint(x);
      default:
        return x;
    }
  }
}

// Per-element test behind the unary ops that turn another dtype into bool; Unary::evalCpu calls it
// on its toBool path alone. For floating types, an op other than the three classification tests is
// answered as logicalNot.
template <class T>
bool predicate(UnaryOp op, T v) {
  if constexpr (std::is_floating_point_v<Acc<T>>) {
    Acc<T> x = static_cast<Acc<T>>(v);
    switch (op) {
      case UnaryOp::isnan:
        return std::isnan(x);
      case UnaryOp::isinf:
        return std::isinf(x);
      case UnaryOp::isfinite:
        return std::isfinite(x);
      default:
        // Written as a negated inequality: NaN != 0 holds, so NaN counts as true and its logical
        // not is false. Both zeros give true.
        return !(x != 0);
    }
  } else {
    return op == UnaryOp::logicalNot ? !(v != T(0)) : false;
  }
}

template <class A>
A floorDiv(A a, A b) {
  // An integer division by zero is undefined in C++ and can trap, so it is answered with 0.
  // Floating-point division needs no guard, since it yields an infinity or NaN.
  if constexpr (std::is_integral_v<A>) {
    if constexpr (std::is_same_v<A, bool>)
      return a;
    else
      return b == 0 ? A(0) : static_cast<A>(a / b);
  } else {
    return std::floor(a / b);
  }
}

// Remainder with the sign of the divisor, where C++'s % and fmod take the sign of the dividend.
// For -7 and 3, % gives -1, the signs differ, and adding 3 gives 2; for 7 and -3, 1 becomes -2.
template <class A>
A rem(A a, A b) {
  if constexpr (std::is_same_v<A, bool>) {
    return false;
  } else if constexpr (std::is_integral_v<A>) {
    // Must come before the %, which is undefined for a zero divisor.
    if (b == 0) return 0;
    A r = static_cast<A>(a % b);
    if constexpr (std::is_signed_v<A>) {
      // The test for a nonzero r keeps exact multiples at 0; without it -6 and 3 would give 3,
      // which is outside the range of the result.
      if (r != 0 && ((r < 0) != (b < 0))) r = static_cast<A>(r + b);
    }
    return r;
  } else {
    A r = std::fmod(a, b);
    // With b = 0, fmod returns NaN, and the addition could not change that.
    if (r != 0 && ((r < 0) != (b < 0))) r += b;
    return r;
  }
}

// Scalar form of the arithmetic binary ops; applyCompare holds those with a bool result.
// binaryValue calls it with a constant op, the general path of Binary::evalCpu with one known at
// run time. An op without a case for the type returns a.
template <class A>
A applyBinary(BinaryOp op, A a, A b) {
  if constexpr (std::is_same_v<A, bool>) {
    switch (op) {
      // Bools follow logic instead of integer arithmetic: true + true stays true, so add and
      // maximum are both an or, while multiply and minimum are both an and.
      case BinaryOp::add:
      case BinaryOp::maximum:
      case BinaryOp::logicalOr:
        return a || b;
      case BinaryOp::multiply:
      case BinaryOp::minimum:
      case BinaryOp::logicalAnd:
        return a && b;
      case BinaryOp::subtract:
        // Subtraction modulo 2 is an exclusive or: true - true and false - false are false, the
        // mixed pairs true.
        return a != b;
      default:
        return a;
    }
  } else {
    switch (op) {
      case BinaryOp::add:
        // Operands narrower than int are added as int, and the cast wraps the sum to the type:
        // uint8 200 + 100 is 300 and is stored as 44.
        return static_cast<A>(a + b);
      case BinaryOp::subtract:
        return static_cast<A>(a - b);
      case BinaryOp::multiply:
        return static_cast<A>(a * b);
      case BinaryOp::divide:
        return static_cast<A>(a / b);
      case BinaryOp::floorDivide:
        return floorDiv(a, b);
      case BinaryOp::remainder:
        return rem(a, b);
      case BinaryOp::power:
        if constexpr (std::is_integral_v<A>) {
          // Square-and-multiply, one round per bit of the exponent. For 3 to the 5th: e = 5 makes
          // r = 3 and base = 9, e = 2 makes base = 81, e = 1 makes r = 243. An exponent of 0 skips
          // the loop and gives 1; a negative one returns 0 before it.
          A r = 1, base = a;
          if constexpr (std::is_signed_v<A>) {
            if (b < 0) return 0;
          }
          for (auto e = b; e > 0; e = static_cast<A>(e >> 1)) {
            if (e & 1) r = static_cast<A>(r * base);
            base = static_cast<A>(base * base);
          }
          return r;
        } else {
          return std::pow(a, b);
        }
      case BinaryOp::maximum:
        if constexpr (std::is_floating_point_v<A>) {
          // Comparisons with NaN are false, so the plain ternary would depend on operand order:
          // maximum(NaN, 1) would give 1 but maximum(1, NaN) NaN. Testing first makes NaN win from
          // either side. The minimum below needs the same test.
          if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<A>::quiet_NaN();
        }
        return a > b ? a : b;
      case BinaryOp::minimum:
        if constexpr (std::is_floating_point_v<A>) {
          if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<A>::quiet_NaN();
        }
        return a < b ? a : b;
      case BinaryOp::logaddexp:
        if constexpr (std::is_floating_point_v<A>) {
          A mx = std::max(a, b), mn = std::min(a, b);
          // std::max and std::min give order-dependent answers for NaN, so mx and mn mean nothing
          // until this test has passed.
          if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<A>::quiet_NaN();
          // With two equal infinities mn - mx would be NaN. If the smaller operand is minus
          // infinity it adds nothing, and if the larger is plus infinity so is the sum, so mx is
          // the exact answer in both cases.
          if (mn == -std::numeric_limits<A>::infinity() ||
              mx == std::numeric_limits<A>::infinity()) {
            return mx;
          }
          // Factoring out the larger operand keeps the exponent at or below 0, so exp cannot
          // overflow. For a = b = 1000 the result is 1000 + log(2) = 1000.693, although exp(1000)
          // itself is infinite in float.
          return mx + std::log1p(std::exp(mn - mx));
        } else {
          return a;
        }
      case BinaryOp::arctan2:
        if constexpr (std::is_floating_point_v<A>)
          return std::atan2(a, b);
        else
          return a;
      default:
        return a;
    }
  }
}

// Scalar form of the ops that isComparison lists, with a bool result for any operand type. With a
// NaN operand notEqual is true and the other five comparisons are false; the two logical ops count
// NaN as true, because it differs from 0.
template <class A>
bool applyCompare(BinaryOp op, A a, A b) {
  switch (op) {
    case BinaryOp::equal:
      return a == b;
    case BinaryOp::notEqual:
      return a != b;
    case BinaryOp::less:
      return a < b;
    case BinaryOp::lessEqual:
      return a <= b;
    case BinaryOp::greater:
      return a > b;
    case BinaryOp::greaterEqual:
      return a >= b;
    case BinaryOp::logicalAnd:
      return (a != A(0)) && (b != A(0));
    case BinaryOp::logicalOr:
      return (a != A(0)) || (b != A(0));
    default:
      return false;
  }
}

// Decides whether Binary::evalCpu writes its output as bool through applyCompare or as the operand
// type through applyBinary. The cases must match those of applyCompare: an op listed here but not
// handled there would come out as false everywhere, and one missing here would be written through
// a pointer of the operand type.
bool isComparison(BinaryOp op) {
  switch (op) {
    case BinaryOp::equal:
    case BinaryOp::notEqual:
    case BinaryOp::less:
    case BinaryOp::lessEqual:
    case BinaryOp::greater:
    case BinaryOp::greaterEqual:
    case BinaryOp::logicalAnd:
    case BinaryOp::logicalOr:
      return true;
    default:
      return false;
  }
}

// Dense operands: every input is row-contiguous with the output's element count, a single
// element, or (Binary) one row broadcast along the last axis. These run without the n-d
// machinery, with the op fixed at compile time so each loop is a plain vectorisable loop.

// Large dense loops are split among the workers; below this many elements a loop's start-up
// costs more than it saves.
constexpr std::size_t kMinParallel = std::size_t{1} << 16;
constexpr std::size_t kParallelGrain = std::size_t{1} << 14;

// Runs body(begin, end) over [0, n), inline or on the pool. Exactly 65,536 elements still run as
// one call; 65,537 go to parallelFor with a grain of 16,384. The body may run on several threads
// at once and start at any flat index, so it keeps its buffers local and derives positions from
// begin.
template <class F>
void forRange(std::size_t n, F&& body) {
  if (n <= kMinParallel) {
    body(std::size_t{0}, n);
    return;
  }
  tasks::parallelFor(0, n, kParallelGrain, body);
}

// The dtypes with loops of their own per op (those a language model computes in); the others
// take the general loop with the op chosen per element.
template <class T>
inline constexpr bool hasDenseLoops =
    std::is_same_v<T, float> || isHalf<T> || std::is_same_v<T, int32_t>;

// Carries an op as a type, so that a generic lambda can read it back with decltype(o)::value and
// use it as a template argument.
template <auto V>
using Constant = std::integral_constant<decltype(V), V>;

// Calls f(Constant<op>{}) for the ops with dense loops (those a language model evaluates per
// token); false for the rest, which take the general path. Each op listed is one more
// instantiation of the loops per dtype, so the list stays short.
template <class T, class F>
bool withDenseOp(UnaryOp op, F&& f) {
  // The comma expression runs f, whatever it returns, and then reports true. When the answer is
  // false f has not been called, so callers can test the result or leave a function pointer null.
  if constexpr (std::is_floating_point_v<Acc<T>>) {
    switch (op) {
      case UnaryOp::abs:
        return f(Constant<UnaryOp::abs>{}), true;
      case UnaryOp::negative:
        return f(Constant<UnaryOp::negative>{}), true;
      case UnaryOp::square:
        return f(Constant<UnaryOp::square>{}), true;
      case UnaryOp::sqrt:
        return f(Constant<UnaryOp::sqrt>{}), true;
      case UnaryOp::rsqrt:
        return f(Constant<UnaryOp::rsqrt>{}), true;
      case UnaryOp::reciprocal:
        return f(Constant<UnaryOp::reciprocal>{}), true;
      case UnaryOp::exp:
        return f(Constant<UnaryOp::exp>{}), true;
      case UnaryOp::log:
        return f(Constant<UnaryOp::log>{}), true;
      case UnaryOp::tanh:
        return f(Constant<UnaryOp::tanh>{}), true;
      case UnaryOp::sigmoid:
        return f(Constant<UnaryOp::sigmoid>{}), true;
      case UnaryOp::geluApprox:
        return f(Constant<UnaryOp::geluApprox>{}), true;
      default:
        return false;
    }
  } else {
    // The integer list is shorter because the remaining dense unary ops, such as sqrt and exp,
    // have no integer case in applyUnary.
    switch (op) {
      case UnaryOp::abs:
        return f(Constant<UnaryOp::abs>{}), true;
      case UnaryOp::negative:
        return f(Constant<UnaryOp::negative>{}), true;
      case UnaryOp::square:
        return f(Constant<UnaryOp::square>{}), true;
      default:
        return false;
    }
  }
}

template <class F>
bool withDenseOp(BinaryOp op, F&& f) {
  // Every op listed must produce the operand type, since the dense loops write the output through
  // a T pointer. The comparison and logical ops have bool outputs and so must stay out; returning
  // false sends them to the general path.
  switch (op) {
    case BinaryOp::add:
      return f(Constant<BinaryOp::add>{}), true;
    case BinaryOp::subtract:
      return f(Constant<BinaryOp::subtract>{}), true;
    case BinaryOp::multiply:
      return f(Constant<BinaryOp::multiply>{}), true;
    case BinaryOp::divide:
      return f(Constant<BinaryOp::divide>{}), true;
    case BinaryOp::maximum:
      return f(Constant<BinaryOp::maximum>{}), true;
    case BinaryOp::minimum:
      return f(Constant<BinaryOp::minimum>{}), true;
    default:
      return false;
  }
}

// Innermost unary loop over n consecutive values of the arithmetic type. It is called with y equal
// to x, both on block buffers and on donated arrays, so each branch and the kernels it calls must
// tolerate exact overlap.
template <UnaryOp Op, class A>
void unaryRow(const A* x, A* y, std::size_t n) {
  if constexpr (std::is_same_v<A, float> && Op == UnaryOp::exp) {
    kernels::expF32(x, y, n);
  } else if constexpr (std::is_same_v<A, float> && Op == UnaryOp::sigmoid) {
    kernels::sigmoidF32(x, y, n);
  } else if constexpr (std::is_same_v<A, float> && Op == UnaryOp::geluApprox) {
    // The sigmoid's argument, the vectorised sigmoid, then the product with x; a block at a
    // time so that y may be x.
    constexpr std::size_t kBlock = 256;
    float u[kBlock];
    // 600 elements are processed as blocks of 256, 256 and 88.
    for (std::size_t i = 0; i < n; i += kBlock) {
      const std::size_t m = std::min(kBlock, n - i);
      for (std::size_t j = 0; j < m; ++j) {
        const float v = x[i + j];
        u[j] = 1.5957691216057308f * (v + 0.044715f * v * v * v);
      }
      kernels::sigmoidF32(u, u, m);
      // x is read again here, after the sigmoid, so nothing in this block of y may be written
      // earlier: with y equal to x that would destroy the factor.
      for (std::size_t j = 0; j < m; ++j) y[i + j] = x[i + j] * u[j];
    }
  } else {
    for (std::size_t i = 0; i < n; ++i) y[i] = applyUnary<A>(Op, x[i]);
  }
}

// y = op(x) over n dense elements; the 16-bit floats are widened to float a block at a time.
template <UnaryOp Op, class T>
void unaryDense(const T* x, T* y, std::size_t n) {
  using A = Acc<T>;
  forRange(n, [&](std::size_t begin, std::size_t end) {
    if constexpr (std::is_same_v<A, T>) {
      unaryRow<Op>(x + begin, y + begin, end - begin);
    } else {
      constexpr std::size_t kBlock = 512;
      // Declared inside the loop body, so each call has its own buffer on its own thread's stack
      // and concurrent ranges don't share it.
      A buf[kBlock];
      for (std::size_t i = begin; i < end; i += kBlock) {
        const std::size_t m = std::min(kBlock, end - i);
        if constexpr (std::is_same_v<T, bfloat16_t>) {
          // The bulk converters round as the element type does, in vector lanes.
          kernels::bfloat16ToFloats(reinterpret_cast<const uint16_t*>(x + i), buf, m);
          unaryRow<Op>(buf, buf, m);
          kernels::floatsToBfloat16(buf, reinterpret_cast<uint16_t*>(y + i), m);
        } else {
          // The remaining widened type converts one element at a time, with the same sequence of
          // widen, compute in place and narrow.
          for (std::size_t j = 0; j < m; ++j) buf[j] = static_cast<A>(x[i + j]);
          unaryRow<Op>(buf, buf, m);
          for (std::size_t j = 0; j < m; ++j) y[i + j] = static_cast<T>(buf[j]);
        }
      }
    }
  });
}

// Defines the value of one element of a dense binary op: widen both operands, compute once, narrow
// once. The vector kernels used in its place below have to give the same bits, or a result would
// depend on the path taken.
template <BinaryOp Op, class T>
T binaryValue(T x, T y) {
  using A = Acc<T>;
  return static_cast<T>(applyBinary<A>(Op, static_cast<A>(x), static_cast<A>(y)));
}

// How the two operands of a dense binary loop are laid out against the output.
enum class BinaryLayout {
  dense,        // both as the output
  scalarRight,  // b is one element
  scalarLeft,   // a is one element
  rowRight,     // b is one row of the output's last axis, repeated
  rowLeft,      // a is that row
};

// Innermost binary loop over consecutive elements. z may be x or y when an input has lent its
// buffer; that works because element i is read before it is written and is not needed again.
template <BinaryOp Op, class T>
void binaryDenseRow(const T* x, const T* y, T* z, std::size_t n) {
  if constexpr (std::is_same_v<T, bfloat16_t> &&
                (Op == BinaryOp::add || Op == BinaryOp::multiply)) {
    // The vector kernels round each result as binaryValue does.
    static_assert(sizeof(bfloat16_t) == sizeof(uint16_t));
    auto bits = [](const T* p) { return reinterpret_cast<const uint16_t*>(p); };
    if constexpr (Op == BinaryOp::add) {
      kernels::addBf16(bits(x), bits(y), reinterpret_cast<uint16_t*>(z), n);
    } else {
      kernels::multiplyBf16(bits(x), bits(y), reinterpret_cast<uint16_t*>(z), n);
    }
  } else {
    for (std::size_t i = 0; i < n; ++i) z[i] = binaryValue<Op>(x[i], y[i]);
  }
}

// z = op(x, y) over the flat output range [begin, end) of an output with rows of `row`.
template <BinaryOp Op, BinaryLayout L, class T>
void binaryRange(const T* x, const T* y, T* z, std::size_t begin, std::size_t end,
                 std::size_t row) {
  if constexpr (L == BinaryLayout::dense) {
    binaryDenseRow<Op>(x + begin, y + begin, z + begin, end - begin);
  } else if constexpr (L == BinaryLayout::scalarRight) {
    // Held in a local, so the loop need not reload it after each write to z, which the compiler
    // must otherwise assume could alias y.
    const T yv = y[0];
    if constexpr (Op == BinaryOp::maximum && (std::is_same_v<T, bfloat16_t> || std::is_same_v<T, float16_t>)) {
      // The vector kernel picks the bits binaryValue gives (relu and its kin on 16-bit rows).
      kernels::maximumScalar16(reinterpret_cast<const uint16_t*>(x + begin), yv.bits,
                               reinterpret_cast<uint16_t*>(z + begin), end - begin, std::is_same_v<T, bfloat16_t>);
      return;
    }
    for (std::size_t i = begin; i < end; ++i) z[i] = binaryValue<Op>(x[i], yv);
  } else if constexpr (L == BinaryLayout::scalarLeft) {
    const T xv = x[0];
    for (std::size_t i = begin; i < end; ++i) z[i] = binaryValue<Op>(xv, y[i]);
  } else {
    // Ranges are cut by flat index, so one can begin or end in the middle of a row. With row = 10
    // and the range [16, 35), the pieces are 4 elements from column 6, then 10 from column 0, then
    // 5 from column 0. row must not be 0, which the caller ensures by skipping empty outputs.
    for (std::size_t i = begin; i < end;) {
      const std::size_t j = i % row, len = std::min(row - j, end - i);
      if constexpr (L == BinaryLayout::rowRight) {
        binaryDenseRow<Op>(x + i, y + j, z + i, len);
      } else {
        binaryDenseRow<Op>(x + j, y + i, z + i, len);
      }
      i += len;
    }
  }
}

template <BinaryOp Op, class T>
void binaryDense(BinaryLayout layout, const T* x, const T* y, T* z, std::size_t n,
                 std::size_t row) {
  // Turns the run-time layout into a template argument. The switch runs once per evaluation,
  // outside the parallel loop, so the inner loops carry no layout test.
  auto run = [&](auto l) {
    forRange(n, [&](std::size_t begin, std::size_t end) {
      binaryRange<Op, decltype(l)::value>(x, y, z, begin, end, row);
    });
  };
  switch (layout) {
    case BinaryLayout::dense:
      return run(std::integral_constant<BinaryLayout, BinaryLayout::dense>{});
    case BinaryLayout::scalarRight:
      return run(std::integral_constant<BinaryLayout, BinaryLayout::scalarRight>{});
    case BinaryLayout::scalarLeft:
      return run(std::integral_constant<BinaryLayout, BinaryLayout::scalarLeft>{});
    case BinaryLayout::rowRight:
      return run(std::integral_constant<BinaryLayout, BinaryLayout::rowRight>{});
    case BinaryLayout::rowLeft:
      return run(std::integral_constant<BinaryLayout, BinaryLayout::rowLeft>{});
  }
}

// One row of the general (strided) path with the op fixed at compile time: elements are
// gathered into a block, run through the dense loop and scattered back.
template <UnaryOp Op, class T>
void unaryStridedRow(const T* x, int64_t sx, T* y, int64_t sy, int64_t n) {
  using A = Acc<T>;
  constexpr int64_t kBlock = 512;
  A buf[kBlock];
  // A block is gathered completely before any of it is scattered, so the row can be processed in
  // place when both strides are equal. The arithmetic goes through unaryRow, so strided inputs use
  // the same kernels as contiguous ones.
  for (int64_t i = 0; i < n; i += kBlock) {
    const int64_t m = std::min(kBlock, n - i);
    for (int64_t j = 0; j < m; ++j) buf[j] = static_cast<A>(x[(i + j) * sx]);
    unaryRow<Op>(buf, buf, static_cast<std::size_t>(m));
    for (int64_t j = 0; j < m; ++j) y[(i + j) * sy] = static_cast<T>(buf[j]);
  }
}

// A row function picked once per evaluation and then called for each row; a null pointer means
// that the op has no loop of its own for the type.
template <class T>
using UnaryRowFn = void (*)(const T*, int64_t, T*, int64_t, int64_t);

// One row of the general path for an op known at compile time. A stride of 0 repeats an operand's
// element along the row, which is how a broadcast axis arrives here.
template <BinaryOp Op, class T>
void binaryStridedRow(const T* x, int64_t sx, const T* y, int64_t sy, T* z, int64_t sz, int64_t n) {
  if (sx == 1 && sy == 1 && sz == 1) {
    binaryDenseRow<Op>(x, y, z, static_cast<std::size_t>(n));
  } else {
    for (int64_t i = 0; i < n; ++i) z[i * sz] = binaryValue<Op>(x[i * sx], y[i * sy]);
  }
}

template <class T>
using BinaryRowFn = void (*)(const T*, int64_t, const T*, int64_t, T*, int64_t, int64_t);

// True when flat index i of a is also flat index i of an output with n elements. Shapes need not
// match: an input that broadcasts to the output and has as many elements differs from it at most
// by axes of length 1, as [3] does from [1, 3], and those leave the order unchanged.
bool denseAs(const Array& a, std::size_t n) {
  return a.size() == n && isRowContiguous(a.shape(), a.desc().strides);
}

// Copies into the dense output `out` from src read with element stride srcStride (0: one value
// repeated) as one flat row, skipping the n-d set-up; false when the output is too long to be
// one row of int32 length.
bool copyFlat(const void* src, Dtype srcType, int64_t srcStride, Array& out) {
  // The length is handed over as an int32 axis, so the test must precede the cast; the callers
  // fall back to the n-d copy on false.
  if (out.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) return false;
  const int32_t n = static_cast<int32_t>(out.size());
  const int64_t one = 1;
  kernels::copyStrided(src, srcType, &srcStride, dataPtr(out), out.dtype(), &one, &n, 1);
  return true;
}

// a holds exactly one row of the output's last axis (its other axes are all 1).
bool isLastAxisRow(const Array& a, const Shape& out) {
  // For an output of [2, 5, 8], inputs of [8] and [1, 1, 8] qualify and [5, 1] does not. The
  // stride test refuses a row whose elements are spread out, such as a column of a matrix, because
  // the row loops read consecutive elements. The emptiness tests come first since back() is
  // undefined on an empty shape.
  return a.ndim() > 0 && !out.empty() && a.shape().back() == out.back() &&
         a.size() == static_cast<std::size_t>(out.back()) && a.desc().strides.back() == 1;
}

// The layout of a dense binary loop over `out`, or false when the general path is needed.
bool binaryLayout(const Array& a, const Array& b, const Array& out, BinaryLayout& layout) {
  const std::size_t n = out.size();
  const bool aDense = denseAs(a, n), bDense = denseAs(b, n);
  // The tests go from the simplest loop to the most complex, and the first match wins. One-element
  // outputs with one-element inputs are therefore dense, not scalar. For an output of [4, 8] with
  // a dense a, b of [8] gives rowRight, while b of [4, 1] matches nothing and needs the strided
  // path.
  if (aDense && bDense) {
    layout = BinaryLayout::dense;
  } else if (aDense && b.size() == 1) {
    layout = BinaryLayout::scalarRight;
  } else if (bDense && a.size() == 1) {
    layout = BinaryLayout::scalarLeft;
  } else if (aDense && isLastAxisRow(b, out.shape())) {
    layout = BinaryLayout::rowRight;
  } else if (bDense && isLastAxisRow(a, out.shape())) {
    layout = BinaryLayout::rowLeft;
  } else {
    return false;
  }
  return true;
}

}  // namespace

void Unary::evalCpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) {
  const Array& in = inputs[0];
  Array& out = outputs[0];
  // Marks ops that give bool from another dtype, such as isnan on floats. Their output elements
  // have another type than the input's, so they get a fresh buffer, skip the dense loops and go
  // through predicate. A bool input with a bool output takes the ordinary same-type route.
  bool toBool = out.dtype() == Dtype::bool_ && in.dtype() != Dtype::bool_;
  if (toBool) {
    allocateOutput(out);
  } else {
    // The output may now be the input's own buffer, so the loops below must read an element before
    // writing the one at its place.
    donateOrAllocate(in, out);
  }
  if (!toBool && denseAs(in, out.size())) {
    bool done = false;
    dispatchAll(in.dtype(), "unary", [&](auto tag) {
      using T = decltype(tag);
      if constexpr (hasDenseLoops<T>) {
        done = withDenseOp<T>(op, [&](auto o) {
          unaryDense<decltype(o)::value>(data<T>(in), data<T>(out), out.size());
        });
      }
    });
    // done stays false when the dtype or the op has no dense loop; nothing has been written then,
    // and the general path below does the whole job.
    if (done) return;
  }
  // Read after the output has received its buffer above, so that the strides belong to the memory
  // actually written.
  Strides os = out.desc().strides;
  const Strides& is = in.desc().strides;
  dispatchAll(in.dtype(), "unary", [&](auto tag) {
    using T = decltype(tag);
    const T* src = data<T>(in);
    if (toBool) {
      bool* dst = data<bool>(out);
      // Each call handles one row: off holds the starting element offsets and st the strides, in
      // the order the stride arrays are passed, here input then output. Rows may run on different
      // threads.
      kernels::forEachRowParallel<2>(
          in.shape().data(), in.ndim(), {is.data(), os.data()}, [&](auto off, int64_t n, auto st) {
            for (int64_t i = 0; i < n; ++i) {
              dst[off[1] + i * st[1]] = predicate(op, src[off[0] + i * st[0]]);
            }
          });
    } else {
      T* dst = data<T>(out);
      UnaryRowFn<T> rowFn = nullptr;
      if constexpr (hasDenseLoops<T>) {
        // Ops with dense loops keep their compile-time version for strided input too; the others
        // leave rowFn null and choose the op per element below.
        withDenseOp<T>(op, [&](auto o) { rowFn = unaryStridedRow<decltype(o)::value, T>; });
      }
      kernels::forEachRowParallel<2>(
          in.shape().data(), in.ndim(), {is.data(), os.data()}, [&](auto off, int64_t n, auto st) {
            const T* s = src + off[0];
            T* d = dst + off[1];
            if (rowFn) return rowFn(s, st[0], d, st[1], n);
            for (int64_t i = 0; i < n; ++i) {
              d[i * st[1]] =
                  static_cast<T>(applyUnary<Acc<T>>(op, static_cast<Acc<T>>(s[i * st[0]])));
            }
          });
    }
  });
}

void Binary::evalCpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) {
  const Array& a = inputs[0];
  const Array& b = inputs[1];
  Array& out = outputs[0];
  // An input can lend its buffer only if it has the output's dtype and shape: a comparison's bool
  // output cannot take over float operands, and a broadcast operand is too small. The second input
  // is tried only when the first was not taken, and a new buffer is allocated only when both fail.
  if (!(out.dtype() == a.dtype() && a.shape() == out.shape() && tryDonate(a, out)) &&
      !(out.dtype() == b.dtype() && b.shape() == out.shape() && tryDonate(b, out))) {
    allocateOutput(out);
  }
  BinaryLayout layout;
  // Empty outputs are kept from the dense path because the row layouts compute i % row, and row is
  // 0 when the last axis is empty.
  if (out.size() > 0 && binaryLayout(a, b, out, layout)) {
    bool done = false;
    const std::size_t row = out.ndim() > 0 ? static_cast<std::size_t>(out.shape().back()) : 1;
    dispatchAll(a.dtype(), "binary", [&](auto tag) {
      using T = decltype(tag);
      if constexpr (hasDenseLoops<T>) {
        done = withDenseOp(op, [&](auto o) {
          binaryDense<decltype(o)::value>(layout, data<T>(a), data<T>(b), data<T>(out), out.size(),
                                          row);
        });
      }
    });
    if (done) return;
  }
  const Shape& shape = out.shape();
  // Strides are rewritten against the output's shape, with 0 along stretched axes. For a dense a
  // of [3, 1] and an output of [3, 4] they become {1, 0}, so the four elements of a row read the
  // same value.
  Strides as = broadcastStrides(a.shape(), a.desc().strides, shape);
  Strides bs = broadcastStrides(b.shape(), b.desc().strides, shape);
  Strides os = out.desc().strides;
  bool cmp = isComparison(op);
  dispatchAll(a.dtype(), "binary", [&](auto tag) {
    using T = decltype(tag);
    using A = Acc<T>;
    const T* pa = data<T>(a);
    const T* pb = data<T>(b);
    if (cmp) {
      // Comparison results are bool whatever the operand type is, so the output pointer and its
      // strides count bools while the inputs count elements of T.
      bool* po = data<bool>(out);
      kernels::forEachRowParallel<3>(shape.data(), out.ndim(), {as.data(), bs.data(), os.data()},
                                     [&](auto off, int64_t n, auto st) {
                                       for (int64_t i = 0; i < n; ++i) {
                                         po[off[2] + i * st[2]] = applyCompare<A>(
                                             op, static_cast<A>(pa[off[0] + i * st[0]]),
                                             static_cast<A>(pb[off[1] + i * st[1]]));
                                       }
                                     });
    } else {
      T* po = data<T>(out);
      BinaryRowFn<T> rowFn = nullptr;
      if constexpr (hasDenseLoops<T>) {
        withDenseOp(op, [&](auto o) { rowFn = binaryStridedRow<decltype(o)::value, T>; });
      }
      kernels::forEachRowParallel<3>(
          shape.data(), out.ndim(), {as.data(), bs.data(), os.data()},
          [&](auto off, int64_t n, auto st) {
            const T* x = pa + off[0];
            const T* y = pb + off[1];
            T* z = po + off[2];
            if (rowFn) return rowFn(x, st[0], y, st[1], z, st[2], n);
            // Reached by ops or dtypes without loops of their own, such as power. The contiguous
            // case and the one-value-on-the-right case are split off to avoid index
            // multiplications and repeated widening; the last loop handles any strides.
            if (st[0] == 1 && st[1] == 1 && st[2] == 1) {
              for (int64_t i = 0; i < n; ++i) {
                z[i] =
                    static_cast<T>(applyBinary<A>(op, static_cast<A>(x[i]), static_cast<A>(y[i])));
              }
            } else if (st[0] == 1 && st[1] == 0 && st[2] == 1) {
              A yv = static_cast<A>(y[0]);
              for (int64_t i = 0; i < n; ++i) {
                z[i] = static_cast<T>(applyBinary<A>(op, static_cast<A>(x[i]), yv));
              }
            } else {
              for (int64_t i = 0; i < n; ++i) {
                z[i * st[2]] = static_cast<T>(
                    applyBinary<A>(op, static_cast<A>(x[i * st[0]]), static_cast<A>(y[i * st[1]])));
              }
            }
          });
    }
  });
}

void Select::evalCpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) {
  const Array& c = inputs[0];
  const Array& x = inputs[1];
  const Array& y = inputs[2];
  Array& out = outputs[0];
  // Only the two value operands are offered as the output's buffer, the second just when the first
  // is refused. The condition keeps its own, being bool. Reuse works in place because an element
  // is read before its own position is written.
  if (!(x.shape() == out.shape() && tryDonate(x, out)) &&
      !(y.shape() == out.shape() && tryDonate(y, out))) {
    allocateOutput(out);
  }
  const Shape& shape = out.shape();
  Strides cs = broadcastStrides(c.shape(), c.desc().strides, shape);
  Strides xs = broadcastStrides(x.shape(), x.desc().strides, shape);
  Strides ys = broadcastStrides(y.shape(), y.desc().strides, shape);
  Strides os = out.desc().strides;
  const bool* pc = data<bool>(c);
  // Elements are moved without arithmetic, so only their width matters: a float32 travels as a
  // uint32_t with its bits unchanged, including NaN payloads and negative zero. One loop per width
  // therefore serves every dtype of that size.
  auto run = [&](auto tag) {
    using T = decltype(tag);
    const T* px = data<T>(x);
    const T* py = data<T>(y);
    T* po = data<T>(out);
    kernels::forEachRowParallel<4>(
        shape.data(), out.ndim(), {cs.data(), xs.data(), ys.data(), os.data()},
        [&](auto off, int64_t n, auto st) {
          for (int64_t i = 0; i < n; ++i) {
            // The offsets and strides are ordered condition, x, y, output, and must match the
            // order of the stride arrays passed above.
            po[off[3] + i * st[3]] =
                pc[off[0] + i * st[0]] ? px[off[1] + i * st[1]] : py[off[2] + i * st[2]];
          }
        });
  };
  switch (size(out.dtype())) {
    case 1:
      run(uint8_t{});
      break;
    case 2:
      run(uint16_t{});
      break;
    case 4:
      run(uint32_t{});
      break;
    default:
      run(uint64_t{});
      break;
  }
}

void AsType::evalCpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) {
  const Array& in = inputs[0];
  Array& out = outputs[0];
  // Equal widths can be converted in place, as from int32 to float32, since each result covers
  // exactly the element it came from. With different widths a write would overrun inputs not yet
  // read: the first float32 result would cover the first two float16 values.
  if (size(in.dtype()) == size(out.dtype())) {
    donateOrAllocate(in, out);
  } else {
    allocateOutput(out);
  }
  // The flat copy needs input elements in output order. When it declines because of length, or the
  // input is not dense, the n-d copy below does the same conversion through the strides.
  if (denseAs(in, out.size()) && copyFlat(dataPtr(in), in.dtype(), 1, out)) return;
  kernels::copyStrided(dataPtr(in), in.dtype(), in.desc().strides.data(), dataPtr(out), out.dtype(),
                       out.desc().strides.data(), in.shape().data(), in.ndim());
}

void Full::evalCpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) {
  const Array& v = inputs[0];
  Array& out = outputs[0];
  allocateOutput(out);
  // A stride of 0 makes the flat copy read the single value for every output element, converting
  // it to the output's dtype. Several values, or an output too long for one row, use the broadcast
  // strides below.
  if (v.size() == 1 && copyFlat(dataPtr(v), v.dtype(), 0, out)) return;
  Strides vs = broadcastStrides(v.shape(), v.desc().strides, out.shape());
  kernels::copyStrided(dataPtr(v), v.dtype(), vs.data(), dataPtr(out), out.dtype(),
                       out.desc().strides.data(), out.shape().data(), out.ndim());
}

void Arange::evalCpu(const std::vector<Array>&, std::vector<Array>& outputs) {
  Array& out = outputs[0];
  allocateOutput(out);
  dispatchAll(out.dtype(), "arange", [&](auto tag) {
    using T = decltype(tag);
    T* p = data<T>(out);
    for (std::size_t i = 0; i < out.size(); ++i) {
      // Each value is computed from its index instead of by adding step repeatedly, so rounding
      // errors don't accumulate along the array. The arithmetic is in double and is converted to
      // the dtype at the end: start 2 and step 3 give 2, 5, 8.
      p[i] = convert<T>(start + static_cast<double>(i) * step);
    }
  });
}

}  // namespace mx::detail
