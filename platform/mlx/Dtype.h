#pragma once
// Element types of arrays, their categories and MLX's promotion lattice.
//
//   mx::promoteTypes(mx::float16, mx::bfloat16) == mx::float32
//   mx::isFloating(mx::bfloat16) == true;  mx::size(mx::uint32) == 4
//
// The enum order is MLX's and matters only for the promotion table. complex64 exists so that
// files and promotion behave as MLX's do; arithmetic on it is refused.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace mx {

enum class Dtype : uint8_t {
  bool_,
  uint8,
  uint16,
  uint32,
  uint64,
  int8,
  int16,
  int32,
  int64,
  float16,
  float32,
  float64,
  bfloat16,
  complex64,
};

inline constexpr Dtype bool_ = Dtype::bool_;
inline constexpr Dtype uint8 = Dtype::uint8;
inline constexpr Dtype uint16 = Dtype::uint16;
inline constexpr Dtype uint32 = Dtype::uint32;
inline constexpr Dtype uint64 = Dtype::uint64;
inline constexpr Dtype int8 = Dtype::int8;
inline constexpr Dtype int16 = Dtype::int16;
inline constexpr Dtype int32 = Dtype::int32;
inline constexpr Dtype int64 = Dtype::int64;
inline constexpr Dtype float16 = Dtype::float16;
inline constexpr Dtype float32 = Dtype::float32;
inline constexpr Dtype float64 = Dtype::float64;
inline constexpr Dtype bfloat16 = Dtype::bfloat16;
inline constexpr Dtype complex64 = Dtype::complex64;

// Bytes per element.
std::size_t size(Dtype dtype);
// "float32", "bfloat16", ... as MLX prints them.
std::string toString(Dtype dtype);

bool isFloating(Dtype dtype);  // float16, float32, float64, bfloat16
bool isInexact(Dtype dtype);   // floating or complex
bool isInteger(Dtype dtype);   // signed or unsigned integers (not bool)
bool isSignedInteger(Dtype dtype);
bool isUnsignedInteger(Dtype dtype);

// MLX's symmetric promotion table (float16 + bfloat16 -> float32, uint64 + signed -> float32).
Dtype promoteTypes(Dtype a, Dtype b);
Dtype resultType(const std::vector<Dtype>& dtypes);
// float32 for bool and integer types; floating and complex types stay.
Dtype atLeastFloat(Dtype dtype);

}  // namespace mx
