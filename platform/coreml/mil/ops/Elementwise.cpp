// Elementwise binary ops (NumPy broadcasting), unary math ops, clip/threshold and cast.

#include <cmath>
#include <cstring>

#include "platform/coreml/detail/Half.h"
#include "platform/coreml/mil/OpTable.h"
#include "platform/coreml/mil/ops/Kernels.h"
#include "platform/coreml/mil/ops/VectorMath.h"

namespace coreml::mil {

namespace {

using kernels::broadcastStrides;
using kernels::forEachRow;

// ---- binary ----

enum class Bin { Add, Sub, Mul, Div, FloorDiv, Mod, Pow, Max, Min, Eq, Ne, Gt, Ge, Lt, Le, And, Or, Xor };

// Relies on the order of Bin: the six comparisons stand together from Eq to Le, so an enumerator
// inserted between them would be typed as a comparison with a bool result.
bool isComparison(Bin b) { return b >= Bin::Eq && b <= Bin::Le; }
// Everything from And onward counts as logical, so a new arithmetic operator belongs before Eq.
bool isLogical(Bin b) { return b >= Bin::And; }

// Checks both operand types and derives the output's type and shape. runBinary depends on these
// checks: it picks its loop from x's storage alone, so a float operand must never meet an integer
// one.
template <Bin B>
void typeBinary(TypeContext& ctx) {
  const ValueInfo& x = ctx.in("x");
  const ValueInfo& y = ctx.in("y");
  if (x.isState || y.isState) ctx.fail("inputs must be tensors");
  DType out = x.dtype;
  if (isLogical(B)) {
    if (x.dtype != DType::Bool || y.dtype != DType::Bool) ctx.fail("inputs must be bool");
  } else {
    // Bool operands pass only for comparisons; arithmetic needs a float type or I32.
    const bool okX = isFloat(x.dtype) || x.dtype == DType::I32 || (isComparison(B) && x.dtype == DType::Bool);
    const bool okY = isFloat(y.dtype) || y.dtype == DType::I32 || (isComparison(B) && y.dtype == DType::Bool);
    if (!okX || !okY) ctx.fail(std::string("unsupported element types ") + dtypeName(x.dtype) + " and " + dtypeName(y.dtype));
    if (isFloat(x.dtype) != isFloat(y.dtype))
      ctx.fail(std::string("element types ") + dtypeName(x.dtype) + " and " + dtypeName(y.dtype) + " differ");
    // A constant x adapts to a runtime y: a constant F16 x with an F32 y gives F32. Otherwise the
    // result keeps x's type.
    if (x.dtype != y.dtype && x.value != nullptr && y.value == nullptr) out = y.dtype;  // const parameter of another float type
  }
  // Replaces the operand type chosen above, so comparing two F32 tensors yields Bool.
  if (isComparison(B)) out = DType::Bool;
  ctx.outputs = {{out, broadcastShapes(ctx, x.shape, y.shape)}};
}

// Computes one element. Arithmetic arms return T, while comparison and logical arms return 0 or 1
// as int32, the form in which runBinary stores bool results. Integer division, floor division and
// modulo by zero give 0 instead of trapping.
template <Bin B, class T>
inline auto applyBin(T a, T b) {
  if constexpr (B == Bin::Add) return a + b;
  else if constexpr (B == Bin::Sub) return a - b;
  else if constexpr (B == Bin::Mul) return a * b;
  else if constexpr (B == Bin::Div) {
    if constexpr (std::is_integral_v<T>) return b == 0 ? T(0) : static_cast<T>(a / b);
    else return a / b;
  } else if constexpr (B == Bin::FloorDiv) {
    if constexpr (std::is_integral_v<T>) {
      if (b == 0) return T(0);
      T q = a / b;
      // C++ division truncates toward zero, so an inexact quotient of operands with opposite signs
      // is lowered by one: -7 / 2 gives -3 with remainder -1, and becomes -4.
      if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
      return q;
    } else return std::floor(a / b);
  } else if constexpr (B == Bin::Mod) {
    if constexpr (std::is_integral_v<T>) {
      if (b == 0) return T(0);
      T r = a % b;
      // Gives the remainder the divisor's sign: -7 % 2 is -1 and becomes 1, while 7 % -2 is 1 and
      // becomes -1. This pairs with FloorDiv, so quotient times b plus remainder gives a back.
      if (r != 0 && ((r < 0) != (b < 0))) r += b;
      return r;
    } else {
      T r = std::fmod(a, b);
      // The same sign correction for floats. A zero divisor makes fmod return NaN, which stays NaN
      // here.
      if (r != 0 && ((r < 0) != (b < 0))) r += b;
      return r;
    }
  } else if constexpr (B == Bin::Pow) {
    // Goes through double, which holds every int32 exactly. A fractional result is truncated, so 2
    // to the power -1 gives 0.
    if constexpr (std::is_integral_v<T>) return static_cast<T>(std::pow(static_cast<double>(a), static_cast<double>(b)));
    else return std::pow(a, b);
  } else if constexpr (B == Bin::Max) return a > b ? a : b;
  else if constexpr (B == Bin::Min) return a < b ? a : b;
  else if constexpr (B == Bin::Eq) return static_cast<std::int32_t>(a == b);
  else if constexpr (B == Bin::Ne) return static_cast<std::int32_t>(a != b);
  else if constexpr (B == Bin::Gt) return static_cast<std::int32_t>(a > b);
  else if constexpr (B == Bin::Ge) return static_cast<std::int32_t>(a >= b);
  else if constexpr (B == Bin::Lt) return static_cast<std::int32_t>(a < b);
  else if constexpr (B == Bin::Le) return static_cast<std::int32_t>(a <= b);
  else if constexpr (B == Bin::And) return static_cast<std::int32_t>((a != 0) && (b != 0));
  else if constexpr (B == Bin::Or) return static_cast<std::int32_t>((a != 0) || (b != 0));
  else return static_cast<std::int32_t>((a != 0) != (b != 0));
}

// Applies the operator over the whole output, trying the cheapest traversal first: equal shapes,
// then a single-valued y, then broadcasting row by row. T is the stored operand type and O the
// stored result type; they differ when floats are compared.
template <Bin B, class T, class O>
void binaryLoop(const T* a, const T* b, O* out, const Tensor& x, const Tensor& y, const Tensor& o) {
  const std::int64_t n = o.count();
  // Without broadcasting one index serves all three buffers, so the range can be cut anywhere
  // between threads.
  if (x.shape == o.shape && y.shape == o.shape) {
    kernels::parallelRange(n, kernels::kMemoryPassGrain, [&](std::int64_t s, std::int64_t e) {
      for (std::int64_t k = s; k < e; ++k) out[k] = static_cast<O>(applyBin<B, T>(a[k], b[k]));
    });
    return;
  }
  // Takes a one-element y of whatever rank, such as [1] against [8, 64]. A one-element x has no
  // such shortcut and goes through the rows below.
  if (y.count() == 1 && x.shape == o.shape) {
    const T bv = b[0];
    kernels::parallelRange(n, kernels::kMemoryPassGrain, [&](std::int64_t s, std::int64_t e) {
      for (std::int64_t k = s; k < e; ++k) out[k] = static_cast<O>(applyBin<B, T>(a[k], bv));
    });
    return;
  }
  const std::size_t rank = o.shape.size();
  const std::vector<std::vector<std::int64_t>> strides = {broadcastStrides(x.shape, rank, o.shape),
                                                          broadcastStrides(y.shape, rank, o.shape)};
  // Rows may be visited by several threads at once, so the body writes only its own output range,
  // from oo to oo + len. off locates the row in each operand and in holds each operand's step
  // along it.
  forEachRow(o.shape, strides, [&](std::int64_t oo, std::int64_t len, const std::int64_t* off, const std::int64_t* in) {
    const T* pa = a + off[0];
    const T* pb = b + off[1];
    O* po = out + oo;
    // A step of 1 walks the operand and 0 repeats one value. The usual pairs get their own loops,
    // whose plain indexing a compiler can vectorise; the last branch takes whatever steps remain.
    const std::int64_t sa = in[0], sb = in[1];
    if (sa == 1 && sb == 1) {
      for (std::int64_t k = 0; k < len; ++k) po[k] = static_cast<O>(applyBin<B, T>(pa[k], pb[k]));
    } else if (sa == 1 && sb == 0) {  // a row against one value (a decay per head)
      const T bv = pb[0];
      for (std::int64_t k = 0; k < len; ++k) po[k] = static_cast<O>(applyBin<B, T>(pa[k], bv));
    } else if (sa == 0 && sb == 1) {
      const T av = pa[0];
      for (std::int64_t k = 0; k < len; ++k) po[k] = static_cast<O>(applyBin<B, T>(av, pb[k]));
    } else {
      for (std::int64_t k = 0; k < len; ++k) po[k] = static_cast<O>(applyBin<B, T>(pa[k * sa], pb[k * sb]));
    }
  });
}

// Values are held either as float or as int32, so three loop instantiations cover the accepted
// types. x's storage stands for both operands, as typeBinary has made sure.
template <Bin B>
void runBinary(RunContext& ctx) {
  const Tensor& x = ctx.in("x");
  const Tensor& y = ctx.in("y");
  Tensor& o = ctx.out(0);
  if (x.floatStorage()) {
    // Float operands with an integer-stored output are the comparisons, whose 0 or 1 goes to an
    // int32 buffer.
    if (o.floatStorage()) binaryLoop<B, float, float>(x.f(), y.f(), o.f(), x, y, o);
    else binaryLoop<B, float, std::int32_t>(x.f(), y.f(), o.i(), x, y, o);
  } else {
    binaryLoop<B, std::int32_t, std::int32_t>(x.i(), y.i(), o.i(), x, y, o);
  }
}

// ---- unary ----

enum class Un {
  Abs, Sign, Square, Exp, Exp2, Log, Sqrt, Rsqrt, Inverse, Ceil, Floor, Round, Sin, Cos, Tan, Asin, Acos, Atan,
  Atanh, Sinh, Cosh, Tanh, Erf, Clip, Threshold, LogicalNot, Identity,
};

// Constants read at typing time and handed to the run step. a holds epsilon for log, rsqrt and
// inverse, and alpha for clip and threshold; b holds clip's beta. Other ops leave both at 0.
struct UnaryParams {
  float a = 0, b = 0;
};

// Validates x and stores the op's constants; the output has x's type and shape. ctx.params is set
// even for ops without constants, because runUnary reads it unconditionally.
template <Un U>
void typeUnary(TypeContext& ctx) {
  const ValueInfo& x = ctx.in("x");
  if (x.isState) ctx.fail("input 'x' is a state");
  UnaryParams p;
  if constexpr (U == Un::LogicalNot) {
    if (x.dtype != DType::Bool) ctx.fail("input 'x' must be bool");
  } else if constexpr (U == Un::Identity) {
    // any type
  } else if constexpr (U == Un::Abs || U == Un::Sign || U == Un::Square || U == Un::Exp2) {
    ctx.floatInput("x", true);
  } else {
    ctx.floatInput("x");
  }
  // As a float this default becomes the smallest subnormal, about 1.4e-45: it vanishes when added
  // to ordinary values but gives log(0) a finite result near -103.
  if constexpr (U == Un::Log) p.a = static_cast<float>(ctx.constFloat("epsilon", 1e-45));
  // With the default, an input of 0 gives 1 / sqrt(1e-12), about 1e6, instead of infinity.
  if constexpr (U == Un::Rsqrt) p.a = static_cast<float>(ctx.constFloat("epsilon", 1e-12));
  // With the default, an input of 0 gives about 1e4.
  if constexpr (U == Un::Inverse) p.a = static_cast<float>(ctx.constFloat("epsilon", 1e-4));
  if constexpr (U == Un::Clip) {
    p.a = static_cast<float>(ctx.constFloat("alpha"));
    p.b = static_cast<float>(ctx.constFloat("beta"));
  }
  if constexpr (U == Un::Threshold) p.a = static_cast<float>(ctx.constFloat("alpha"));
  ctx.params = p;
  ctx.outputs = {{x.dtype, x.shape}};
  // The output shares x's buffer, which is why identity is registered with a run function that
  // does nothing.
  if constexpr (U == Un::Identity) ctx.aliasOf = "x";
}

template <Un U, class T>
inline T applyUn(T v, const UnaryParams& p) {
  if constexpr (U == Un::Abs) return v < 0 ? -v : v;
  else if constexpr (U == Un::Sign) return static_cast<T>((v > 0) - (v < 0));
  else if constexpr (U == Un::Square) return v * v;
  else if constexpr (U == Un::Exp2) {
    // Computed in double and truncated, so an exponent of -1 gives 0.
    if constexpr (std::is_integral_v<T>) return static_cast<T>(std::exp2(static_cast<double>(v)));
    else return std::exp2(v);
  } else if constexpr (U == Un::LogicalNot) return static_cast<T>(v == 0);
  else if constexpr (std::is_integral_v<T>) return v;
  else if constexpr (U == Un::Exp) return std::exp(v);
  else if constexpr (U == Un::Log) return std::log(v + p.a);
  else if constexpr (U == Un::Sqrt) return std::sqrt(v);
  else if constexpr (U == Un::Rsqrt) return 1.0f / std::sqrt(v + p.a);
  else if constexpr (U == Un::Inverse) return 1.0f / (v + p.a);
  else if constexpr (U == Un::Ceil) return std::ceil(v);
  else if constexpr (U == Un::Floor) return std::floor(v);
  else if constexpr (U == Un::Round) return std::nearbyint(v);
  else if constexpr (U == Un::Sin) return std::sin(v);
  else if constexpr (U == Un::Cos) return std::cos(v);
  else if constexpr (U == Un::Tan) return std::tan(v);
  else if constexpr (U == Un::Asin) return std::asin(v);
  else if constexpr (U == Un::Acos) return std::acos(v);
  else if constexpr (U == Un::Atan) return std::atan(v);
  else if constexpr (U == Un::Atanh) return std::atanh(v);
  else if constexpr (U == Un::Sinh) return std::sinh(v);
  else if constexpr (U == Un::Cosh) return std::cosh(v);
  else if constexpr (U == Un::Tanh) return std::tanh(v);
  else if constexpr (U == Un::Erf) return std::erf(v);
  else if constexpr (U == Un::Clip) return std::fmin(std::fmax(v, p.a), p.b);
  else if constexpr (U == Un::Threshold) return std::fmax(v, p.a);
  else return v;
}

template <Un U>
void runUnary(RunContext& ctx) {
  const Tensor& x = ctx.in("x");
  Tensor& o = ctx.out(0);
  const auto& p = ctx.params<UnaryParams>();
  const std::int64_t n = x.count();
  if (x.floatStorage()) {
    const float* a = x.f();
    float* b = o.f();
    // Up to 16,384 values run as a single range on the calling thread.
    kernels::parallelRange(n, 1 << 14, [&](std::int64_t s, std::int64_t e) {
      // Exp and Tanh hand the whole range to the vectorised routine and return, so the scalar loop
      // below serves the other ops.
      if constexpr (U == Un::Exp) return vec::exp(a + s, b + s, e - s);
      if constexpr (U == Un::Tanh) return vec::tanh(a + s, b + s, e - s);
      for (std::int64_t k = s; k < e; ++k) b[k] = applyUn<U, float>(a[k], p);
    });
  } else {
    const std::int32_t* a = x.i();
    std::int32_t* b = o.i();
    // Integer-stored inputs, bool among them, are handled serially.
    for (std::int64_t k = 0; k < n; ++k) b[k] = applyUn<U, std::int32_t>(a[k], p);
  }
}

void runIdentity(RunContext&) {}

// ---- cast ----

void typeCast(TypeContext& ctx) {
  const ValueInfo& x = ctx.in("x");
  if (x.isState || x.dtype == DType::String) ctx.fail("input 'x' must be a tensor");
  const std::string to = ctx.constString("dtype", "");
  // Wide types map to the 32-bit ones used for storage: fp64 becomes F32 and int64 becomes I32.
  static const std::map<std::string, DType> names = {
      {"fp16", DType::F16}, {"fp32", DType::F32}, {"fp64", DType::F32}, {"int32", DType::I32}, {"int64", DType::I32},
      {"bool", DType::Bool}, {"int8", DType::I8}, {"uint8", DType::U8}, {"int16", DType::I16}, {"uint16", DType::U16},
  };
  auto it = names.find(to);
  if (it == names.end()) ctx.fail("unsupported dtype '" + to + "'");
  ctx.outputs = {{it->second, x.shape}};
  // Between float types other than to fp16 the stored values stay as they are: the result
  // shares the input's buffer, as a reshape does.
  if (isFloat(x.dtype) && isFloat(it->second) && it->second != DType::F16) ctx.aliasOf = "x";
}

// Keeps the low bits of an integral value and reads them as I: 300 becomes 44 as uint8, and 200
// becomes -56 as int8. v must already lie within int64, which runCast's clamp guarantees.
template <class I>
std::int32_t wrapTo(double v) {
  return static_cast<std::int32_t>(static_cast<I>(static_cast<std::int64_t>(v)));
}

// Float targets are handled in bulk and return early; integer and bool targets are converted one
// by one below.
void runCast(RunContext& ctx) {
  const Tensor& x = ctx.in("x");
  Tensor& o = ctx.out(0);
  const std::int64_t n = x.count();
  const DType to = o.dtype;
  if (isFloat(to)) {
    // typeCast aliases such casts to x, so the values are already in place and copying would make
    // memcpy overlap itself.
    if (o.buffer == x.buffer) return;  // shares the input's values
    if (x.floatStorage() && to == DType::F16) return detail::roundToHalf(x.f(), o.f(), static_cast<std::size_t>(n));
    if (x.floatStorage()) std::memcpy(o.f(), x.f(), static_cast<std::size_t>(n) * 4);
    else for (std::int64_t k = 0; k < n; ++k) o.f()[k] = static_cast<float>(x.i()[k]);
    // Reached by integer sources, which were first widened to float and are now rounded to half
    // precision in place.
    if (to == DType::F16) detail::roundToHalf(o.f(), static_cast<std::size_t>(n));
    return;
  }
  for (std::int64_t k = 0; k < n; ++k) {
    // Double represents every float and every int32 exactly, so one path serves both storages.
    const double v = x.floatStorage() ? static_cast<double>(x.f()[k]) : static_cast<double>(x.i()[k]);
    std::int32_t r;
    if (to == DType::Bool) {
      // Tested before the NaN case: NaN differs from 0 and so casts to true, as does 0.5, which
      // truncation would have turned into 0.
      r = v != 0.0;
    } else if (std::isnan(v)) {
      // Converting NaN to an integer is undefined in C++, so it is given a fixed result.
      r = 0;
    } else {
      // Drops the fraction toward zero and clamps to the int32 range, which also makes infinities
      // convertible. Narrow types then wrap instead of saturating: 300.7 becomes 300 and then 44
      // as uint8, and 1e10 becomes 2147483647 and then -1 as int8.
      const double c = std::fmax(std::fmin(std::trunc(v), 2147483647.0), -2147483648.0);
      switch (to) {
        case DType::I8: r = wrapTo<std::int8_t>(c); break;
        case DType::U8: r = wrapTo<std::uint8_t>(c); break;
        case DType::I16: r = wrapTo<std::int16_t>(c); break;
        case DType::U16: r = wrapTo<std::uint16_t>(c); break;
        default: r = static_cast<std::int32_t>(c); break;
      }
    }
    o.i()[k] = r;
  }
}

}  // namespace

// Binds each op name to its typing and run functions. Both must be instantiated for the same
// enumerator, since the run step relies on the types and constants its typing step settled.
void registerElementwiseOps(OpTable& t) {
  t.add("add", typeBinary<Bin::Add>, runBinary<Bin::Add>);
  t.add("sub", typeBinary<Bin::Sub>, runBinary<Bin::Sub>);
  t.add("mul", typeBinary<Bin::Mul>, runBinary<Bin::Mul>);
  t.add("real_div", typeBinary<Bin::Div>, runBinary<Bin::Div>);
  t.add("floor_div", typeBinary<Bin::FloorDiv>, runBinary<Bin::FloorDiv>);
  t.add("mod", typeBinary<Bin::Mod>, runBinary<Bin::Mod>);
  t.add("pow", typeBinary<Bin::Pow>, runBinary<Bin::Pow>);
  t.add("maximum", typeBinary<Bin::Max>, runBinary<Bin::Max>);
  t.add("minimum", typeBinary<Bin::Min>, runBinary<Bin::Min>);
  t.add("equal", typeBinary<Bin::Eq>, runBinary<Bin::Eq>);
  t.add("not_equal", typeBinary<Bin::Ne>, runBinary<Bin::Ne>);
  t.add("greater", typeBinary<Bin::Gt>, runBinary<Bin::Gt>);
  t.add("greater_equal", typeBinary<Bin::Ge>, runBinary<Bin::Ge>);
  t.add("less", typeBinary<Bin::Lt>, runBinary<Bin::Lt>);
  t.add("less_equal", typeBinary<Bin::Le>, runBinary<Bin::Le>);
  t.add("logical_and", typeBinary<Bin::And>, runBinary<Bin::And>);
  t.add("logical_or", typeBinary<Bin::Or>, runBinary<Bin::Or>);
  t.add("logical_xor", typeBinary<Bin::Xor>, runBinary<Bin::Xor>);

  t.add("abs", typeUnary<Un::Abs>, runUnary<Un::Abs>);
  t.add("sign", typeUnary<Un::Sign>, runUnary<Un::Sign>);
  t.add("square", typeUnary<Un::Square>, runUnary<Un::Square>);
  t.add("exp", typeUnary<Un::Exp>, runUnary<Un::Exp>);
  t.add("exp2", typeUnary<Un::Exp2>, runUnary<Un::Exp2>);
  t.add("log", typeUnary<Un::Log>, runUnary<Un::Log>);
  t.add("sqrt", typeUnary<Un::Sqrt>, runUnary<Un::Sqrt>);
  t.add("rsqrt", typeUnary<Un::Rsqrt>, runUnary<Un::Rsqrt>);
  t.add("inverse", typeUnary<Un::Inverse>, runUnary<Un::Inverse>);
  t.add("ceil", typeUnary<Un::Ceil>, runUnary<Un::Ceil>);
  t.add("floor", typeUnary<Un::Floor>, runUnary<Un::Floor>);
  t.add("round", typeUnary<Un::Round>, runUnary<Un::Round>);
  t.add("sin", typeUnary<Un::Sin>, runUnary<Un::Sin>);
  t.add("cos", typeUnary<Un::Cos>, runUnary<Un::Cos>);
  t.add("tan", typeUnary<Un::Tan>, runUnary<Un::Tan>);
  t.add("asin", typeUnary<Un::Asin>, runUnary<Un::Asin>);
  t.add("acos", typeUnary<Un::Acos>, runUnary<Un::Acos>);
  t.add("atan", typeUnary<Un::Atan>, runUnary<Un::Atan>);
  t.add("atanh", typeUnary<Un::Atanh>, runUnary<Un::Atanh>);
  t.add("sinh", typeUnary<Un::Sinh>, runUnary<Un::Sinh>);
  t.add("cosh", typeUnary<Un::Cosh>, runUnary<Un::Cosh>);
  t.add("tanh", typeUnary<Un::Tanh>, runUnary<Un::Tanh>);
  t.add("erf", typeUnary<Un::Erf>, runUnary<Un::Erf>);
  t.add("clip", typeUnary<Un::Clip>, runUnary<Un::Clip>);
  t.add("threshold", typeUnary<Un::Threshold>, runUnary<Un::Threshold>);
  t.add("logical_not", typeUnary<Un::LogicalNot>, runUnary<Un::LogicalNot>);
  t.add("identity", typeUnary<Un::Identity>, runIdentity);
  t.add("cast", typeCast, runCast);
}

}  // namespace coreml::mil
