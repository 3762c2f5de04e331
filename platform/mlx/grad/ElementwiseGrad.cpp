// Derivatives of the element-wise primitives (unary, binary, select, type conversion, fill).
// Inputs of a binary node already have the output's dtype; broadcast inputs get their
// cotangent summed back to their shape by the backward pass.
#include <cmath>

#include "platform/mlx/Ops.h"
#include "platform/mlx/detail/Grad.h"
#include "platform/mlx/detail/Primitives.h"

namespace mx::detail {
namespace {

// `out` is the forward result; rules that can be written in terms of it reuse it instead of
// evaluating the function again. For sqrt at x = 4, out = 2 and the slope is 1 / (2 * 2) = 0.25.
// The caller passes a floating x and a floating g.
Array unaryGrad(UnaryOp op, const Array& x, const Array& g, const Array& out) {
  switch (op) {
    case UnaryOp::abs: return multiply(g, sign(x));
    case UnaryOp::negative: return negative(g);
    case UnaryOp::square: return multiply(g, multiply(x, 2.0));
    case UnaryOp::sqrt: return divide(g, multiply(out, 2.0));
    // The slope -0.5 x^(-3/2) equals -0.5 out / x: at x = 4, out = 0.5 gives -0.0625.
    case UnaryOp::rsqrt: return multiply(multiply(g, -0.5), divide(out, x));
    case UnaryOp::reciprocal: return negative(multiply(g, square(out)));
    case UnaryOp::exp: return multiply(g, out);
    case UnaryOp::expm1: return multiply(g, add(out, 1.0));
    case UnaryOp::log: return divide(g, x);
    case UnaryOp::log1p: return divide(g, add(x, 1.0));
    case UnaryOp::log2: return divide(g, multiply(x, std::log(2.0)));
    case UnaryOp::log10: return divide(g, multiply(x, std::log(10.0)));
    case UnaryOp::sin: return multiply(g, cos(x));
    case UnaryOp::cos: return negative(multiply(g, sin(x)));
    case UnaryOp::tan: return multiply(g, add(square(out), 1.0));
    case UnaryOp::tanh: return multiply(g, subtract(1.0, square(out)));
    case UnaryOp::arctan: return divide(g, add(square(x), 1.0));
    case UnaryOp::sigmoid: return multiply(g, multiply(out, subtract(1.0, out)));
    case UnaryOp::erf:
      return multiply(g, multiply(exp(negative(square(x))), 2.0 / std::sqrt(M_PI)));
    case UnaryOp::erfinv:
      // An inverse function's slope is the reciprocal of the forward slope taken at its result,
      // hence erf's factor inverted and evaluated at `out`.
      return multiply(g, multiply(exp(square(out)), std::sqrt(M_PI) / 2.0));
    case UnaryOp::geluApprox: {
      // y = x s(u), u = c (x + a x^3): y' = s(u) + x s(u) (1 - s(u)) c (1 + 3 a x^2).
      const double c = 2.0 * std::sqrt(2.0 / M_PI), a = 0.044715;
      // The sigmoid factor is rebuilt from x, because out / x would be undefined at x = 0, where s
      // = 0.5 and the whole slope is 0.5.
      Array s = sigmoid(multiply(add(x, multiply(power(x, 3), a)), c));
      Array du = multiply(add(multiply(square(x), 3.0 * a), 1.0), c);
      return multiply(g, add(s, multiply(multiply(x, multiply(s, subtract(1.0, s))), du)));
    }
    default:  // sign, rounding, predicates: flat almost everywhere
      return zerosLike(x);
  }
}

// Gradients of a binary op's two inputs (either may be unwanted).
std::pair<Array, Array> binaryGrad(BinaryOp op, const Array& x, const Array& y, const Array& g,
                                   const Array& out) {
  switch (op) {
    case BinaryOp::add: return {g, g};
    case BinaryOp::subtract: return {g, negative(g)};
    case BinaryOp::multiply: return {multiply(g, y), multiply(g, x)};
    // The y slope -x / y^2 is taken as -out / y: x = 6, y = 2 gives out = 3 and -1.5.
    case BinaryOp::divide: return {divide(g, y), negative(divide(multiply(g, out), y))};
    case BinaryOp::power:
      // For x = 2, y = 3 the slopes are 3 * 2^2 = 12 and 8 ln 2, about 5.55.
      return {multiply(g, multiply(y, power(x, subtract(y, 1.0)))),
              multiply(g, multiply(out, log(x)))};
    case BinaryOp::maximum:
    case BinaryOp::minimum: {
      // The two selections below are complementary, so each element of g goes to exactly one
      // input. On a tie x takes all of it.
      Array takeX = op == BinaryOp::maximum ? greaterEqual(x, y) : lessEqual(x, y);
      Array zero = zerosLike(g);
      return {where(takeX, g, zero), where(takeX, zero, g)};
    }
    case BinaryOp::logaddexp:
      // The two sigmoids are the softmax weights of x and y and add up to 1; equal inputs get half
      // each.
      return {multiply(g, sigmoid(subtract(x, y))), multiply(g, sigmoid(subtract(y, x)))};
    case BinaryOp::arctan2: {
      // x is the numerator here, the first argument of arctan2, so its slope is y / d and that of
      // y is -x / d.
      Array d = add(square(x), square(y));
      return {multiply(g, divide(y, d)), negative(multiply(g, divide(x, d)))};
    }
    case BinaryOp::remainder:
      // Treated as x - y * floor(x / y) with the floor held constant: for 7 and 3 the y slope is
      // -2.
      return {g, negative(multiply(g, floorDivide(x, y)))};
    default:  // comparisons, logical ops, floor division
      return {zerosLike(x), zerosLike(y)};
  }
}

}  // namespace

bool elementwiseVjp(const VjpCall& c, std::vector<Array>& grads) {
  Primitive& p = c.primitive;
  const Array& g = c.cotangents[0];
  if (auto* u = dynamic_cast<Unary*>(&p)) {
    const Array& x = c.primals[0];
    if (!isInexact(x.dtype())) {
      grads.push_back(zerosLike(x));
    } else {
      // Predicates such as isnan have a non-floating output and so a non-floating cotangent; zeros
      // of x's type stand in for it.
      grads.push_back(unaryGrad(u->op, x, isInexact(g.dtype()) ? g : zerosLike(x), c.outputs[0]));
    }
    return true;
  }
  if (auto* b = dynamic_cast<Binary*>(&p)) {
    const Array& x = c.primals[0];
    const Array& y = c.primals[1];
    // Integer inputs and boolean outputs carry no gradient. Testing both matters because a
    // comparison of floats has floating inputs but a bool output.
    bool flat = !isInexact(x.dtype()) || !isInexact(c.outputs[0].dtype());
    auto [gx, gy] = flat ? std::make_pair(zerosLike(x), zerosLike(y))
                         : binaryGrad(b->op, x, y, g, c.outputs[0]);
    for (int a : c.argnums) grads.push_back(a == 0 ? gx : gy);
    return true;
  }
  if (dynamic_cast<Select*>(&p)) {
    const Array& cond = c.primals[0];
    Array zero = zerosLike(g);
    for (int a : c.argnums) {
      if (a == 0) grads.push_back(zerosLike(cond));
      // Each branch receives g only where the condition picked it, so the two gradients add up to
      // g.
      if (a == 1) grads.push_back(where(cond, g, zero));
      if (a == 2) grads.push_back(where(cond, zero, g));
    }
    return true;
  }
  if (dynamic_cast<AsType*>(&p)) {
    const Array& x = c.primals[0];
    // The cotangent is converted back so the gradient has the input's own dtype; a non-floating
    // type on either side ends the path with zeros.
    grads.push_back(isInexact(x.dtype()) && isInexact(g.dtype()) ? astype(g, x.dtype())
                                                                  : zerosLike(x));
    return true;
  }
  if (dynamic_cast<Full*>(&p)) {
    // One input element feeds many outputs, so its gradient is their sum: a scalar filled into [2,
    // 3] with g all ones gets 6.
    grads.push_back(sumToShape(g, c.primals[0].shape()));
    return true;
  }
  return false;
}

}  // namespace mx::detail
