// evalCpu of element-wise primitives, creation and type conversion.
#include <cmath>
#include <limits>

#include "platform/mlx/detail/ArrayDesc.h"
#include "platform/mlx/detail/Dispatch.h"
#include "platform/mlx/detail/OpsCommon.h"
#include "platform/mlx/detail/Primitives.h"
#include "platform/mlx/kernels/Copy.h"
#include "platform/mlx/kernels/Strided.h"

namespace mx::detail {

namespace {

// The single-precision erfinv MLX's CPU path uses (random.normal depends on it).
float erfinvf(float a) {
  float t = std::log(std::fma(a, -a, 1.0f));
  float p;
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
  return a * p;
}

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
        return static_cast<A>(-x);
      case UnaryOp::sign:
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
        A y = A(1) / (A(1) + std::exp(std::fabs(x)));
        return x < 0 ? y : A(1) - y;
      }
      case UnaryOp::erf:
        return std::erf(x);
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
        return std::nearbyint(x);
      default:
        return x;
    }
  }
}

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
        return !(x != 0);
    }
  } else {
    return op == UnaryOp::logicalNot ? !(v != T(0)) : false;
  }
}

template <class A>
A floorDiv(A a, A b) {
  if constexpr (std::is_integral_v<A>) {
    if constexpr (std::is_same_v<A, bool>)
      return a;
    else
      return b == 0 ? A(0) : static_cast<A>(a / b);
  } else {
    return std::floor(a / b);
  }
}

template <class A>
A rem(A a, A b) {
  if constexpr (std::is_same_v<A, bool>) {
    return false;
  } else if constexpr (std::is_integral_v<A>) {
    if (b == 0) return 0;
    A r = static_cast<A>(a % b);
    if constexpr (std::is_signed_v<A>) {
      if (r != 0 && ((r < 0) != (b < 0))) r = static_cast<A>(r + b);
    }
    return r;
  } else {
    A r = std::fmod(a, b);
    if (r != 0 && ((r < 0) != (b < 0))) r += b;
    return r;
  }
}

template <class A>
A applyBinary(BinaryOp op, A a, A b) {
  if constexpr (std::is_same_v<A, bool>) {
    switch (op) {
      case BinaryOp::add:
      case BinaryOp::maximum:
      case BinaryOp::logicalOr:
        return a || b;
      case BinaryOp::multiply:
      case BinaryOp::minimum:
      case BinaryOp::logicalAnd:
        return a && b;
      case BinaryOp::subtract:
        return a != b;
      default:
        return a;
    }
  } else {
    switch (op) {
      case BinaryOp::add:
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
          if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<A>::quiet_NaN();
          if (mn == -std::numeric_limits<A>::infinity() ||
              mx == std::numeric_limits<A>::infinity()) {
            return mx;
          }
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

}  // namespace

void Unary::evalCpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) {
  const Array& in = inputs[0];
  Array& out = outputs[0];
  bool toBool = out.dtype() == Dtype::bool_ && in.dtype() != Dtype::bool_;
  if (toBool) {
    allocateOutput(out);
  } else {
    donateOrAllocate(in, out);
  }
  Strides os = out.desc().strides;
  const Strides& is = in.desc().strides;
  dispatchAll(in.dtype(), "unary", [&](auto tag) {
    using T = decltype(tag);
    const T* src = data<T>(in);
    if (toBool) {
      bool* dst = data<bool>(out);
      kernels::forEachRowParallel<2>(
          in.shape().data(), in.ndim(), {is.data(), os.data()}, [&](auto off, int64_t n, auto st) {
            for (int64_t i = 0; i < n; ++i) {
              dst[off[1] + i * st[1]] = predicate(op, src[off[0] + i * st[0]]);
            }
          });
    } else {
      T* dst = data<T>(out);
      kernels::forEachRowParallel<2>(
          in.shape().data(), in.ndim(), {is.data(), os.data()}, [&](auto off, int64_t n, auto st) {
            const T* s = src + off[0];
            T* d = dst + off[1];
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
  if (!(out.dtype() == a.dtype() && a.shape() == out.shape() && tryDonate(a, out)) &&
      !(out.dtype() == b.dtype() && b.shape() == out.shape() && tryDonate(b, out))) {
    allocateOutput(out);
  }
  const Shape& shape = out.shape();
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
      kernels::forEachRowParallel<3>(
          shape.data(), out.ndim(), {as.data(), bs.data(), os.data()},
          [&](auto off, int64_t n, auto st) {
            const T* x = pa + off[0];
            const T* y = pb + off[1];
            T* z = po + off[2];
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
  auto run = [&](auto tag) {
    using T = decltype(tag);
    const T* px = data<T>(x);
    const T* py = data<T>(y);
    T* po = data<T>(out);
    kernels::forEachRowParallel<4>(
        shape.data(), out.ndim(), {cs.data(), xs.data(), ys.data(), os.data()},
        [&](auto off, int64_t n, auto st) {
          for (int64_t i = 0; i < n; ++i) {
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
  if (size(in.dtype()) == size(out.dtype())) {
    donateOrAllocate(in, out);
  } else {
    allocateOutput(out);
  }
  kernels::copyStrided(dataPtr(in), in.dtype(), in.desc().strides.data(), dataPtr(out), out.dtype(),
                       out.desc().strides.data(), in.shape().data(), in.ndim());
}

void Full::evalCpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) {
  const Array& v = inputs[0];
  Array& out = outputs[0];
  allocateOutput(out);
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
      p[i] = convert<T>(start + static_cast<double>(i) * step);
    }
  });
}

}  // namespace mx::detail
