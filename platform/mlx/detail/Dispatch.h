/*
 * Turns a Dtype known only at run time into a C++ type by calling a generic callable with a value
 * of the matching host type, and converts single elements between those types. The dispatchers
 * differ in which dtypes they accept, and the rest end in unsupportedDtype, which does not return.
 */
#pragma once
// Compile-time dispatch on a runtime Dtype, and element conversion between host types.

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "platform/mlx/Dtype.h"
#include "platform/mlx/Half.h"

namespace mx::detail {

template <class T>
inline constexpr bool isHalf = std::is_same_v<T, float16_t> || std::is_same_v<T, bfloat16_t>;

// The type arithmetic on T is carried out in: float for the 16-bit floats, T otherwise.
template <class T>
using Acc = std::conditional_t<isHalf<T>, float, T>;

template <class D, class S>
inline D convert(S s) {
  if constexpr (std::is_same_v<D, S>) {
    return s;
  } else if constexpr (std::is_same_v<D, bool>) {
    // Bool is a test against zero, so 0.5 becomes true instead of being truncated to 0 first.
    if constexpr (isHalf<S>)
      return static_cast<float>(s) != 0.0f;
    else
      return s != S(0);
  } else if constexpr (isHalf<D>) {
    if constexpr (isHalf<S>)
      return D(static_cast<float>(s));
    else
      return D(static_cast<float>(s));
  } else if constexpr (isHalf<S>) {
    // Half types reach other types through float, so the target needs no direct conversion from
    // them.
    return static_cast<D>(static_cast<float>(s));
  } else {
    // Floating values going to integers lose their fraction, -1.7 becoming -1; the value must fit
    // the target type.
    return static_cast<D>(s);
  }
}

[[noreturn]] void unsupportedDtype(const char* op, Dtype dtype);

// Calls f(T{}) with the host type of `dtype`; complex64 is refused.
template <class F>
void dispatchAll(Dtype dtype, const char* op, F&& f) {
  // Only the argument's type carries information, its value being zero. The callable must compile
  // for each type listed, whatever dtype arrives.
  switch (dtype) {
    case Dtype::bool_:
      f(bool{});
      return;
    case Dtype::uint8:
      f(uint8_t{});
      return;
    case Dtype::uint16:
      f(uint16_t{});
      return;
    case Dtype::uint32:
      f(uint32_t{});
      return;
    case Dtype::uint64:
      f(uint64_t{});
      return;
    case Dtype::int8:
      f(int8_t{});
      return;
    case Dtype::int16:
      f(int16_t{});
      return;
    case Dtype::int32:
      f(int32_t{});
      return;
    case Dtype::int64:
      f(int64_t{});
      return;
    case Dtype::float16:
      f(float16_t{});
      return;
    case Dtype::float32:
      f(float{});
      return;
    case Dtype::float64:
      f(double{});
      return;
    case Dtype::bfloat16:
      f(bfloat16_t{});
      return;
    default:
      unsupportedDtype(op, dtype);
  }
}

// Floating types only.
template <class F>
void dispatchFloat(Dtype dtype, const char* op, F&& f) {
  // The callable is instantiated for these four types alone, so its body may use operations that
  // integers lack.
  switch (dtype) {
    case Dtype::float16:
      f(float16_t{});
      return;
    case Dtype::float32:
      f(float{});
      return;
    case Dtype::float64:
      f(double{});
      return;
    case Dtype::bfloat16:
      f(bfloat16_t{});
      return;
    default:
      unsupportedDtype(op, dtype);
  }
}

// Numeric types (no bool).
template <class F>
void dispatchNumeric(Dtype dtype, const char* op, F&& f) {
  // Bool is refused at run time only: dispatchAll still instantiates the callable with bool, so it
  // must compile for it.
  if (dtype == Dtype::bool_) unsupportedDtype(op, dtype);
  dispatchAll(dtype, op, std::forward<F>(f));
}

}  // namespace mx::detail
