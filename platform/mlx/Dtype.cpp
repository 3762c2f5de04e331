/*
 * Classifies element types, measures and names them, and works out the type that mixed operands
 * share. The only data is constant tables, so calls need no order. The category tests build on one
 * another, and resultType folds promoteTypes over a list. toString and promoteTypes index by enum
 * value, so adding or moving an enumerator means changing the names and both axes of kPromotion
 * too.
 */
#include "platform/mlx/Dtype.h"

#include <stdexcept>

namespace mx {

std::size_t size(Dtype dtype) {
  switch (dtype) {
    case Dtype::bool_:
    case Dtype::uint8:
    case Dtype::int8:
      return 1;
    case Dtype::uint16:
    case Dtype::int16:
    case Dtype::float16:
    case Dtype::bfloat16:
      return 2;
    case Dtype::uint32:
    case Dtype::int32:
    case Dtype::float32:
      return 4;
    case Dtype::uint64:
    case Dtype::int64:
    case Dtype::float64:
    case Dtype::complex64:
      return 8;
  }
  // Reached only by a value that is no enumerator. With no default case, compilers can warn when a
  // new type lacks a size.
  return 0;
}

std::string toString(Dtype dtype) {
  // Indexed unchecked, so the value must be an enumerator, 0 to 13.
  static const char* names[] = {"bool",    "uint8",   "uint16",   "uint32",   "uint64",
                                "int8",    "int16",   "int32",    "int64",    "float16",
                                "float32", "float64", "bfloat16", "complex64"};
  return names[static_cast<int>(dtype)];
}

bool isFloating(Dtype d) {
  return d == Dtype::float16 || d == Dtype::float32 || d == Dtype::float64 || d == Dtype::bfloat16;
}
bool isInexact(Dtype d) { return isFloating(d) || d == Dtype::complex64; }
bool isSignedInteger(Dtype d) {
  return d == Dtype::int8 || d == Dtype::int16 || d == Dtype::int32 || d == Dtype::int64;
}
bool isUnsignedInteger(Dtype d) {
  return d == Dtype::uint8 || d == Dtype::uint16 || d == Dtype::uint32 || d == Dtype::uint64;
}
bool isInteger(Dtype d) { return isSignedInteger(d) || isUnsignedInteger(d); }

namespace {
// The digit counts bytes, not bits: u8 is uint64, while uint8 is u1.
constexpr Dtype b_ = Dtype::bool_, u1 = Dtype::uint8, u2 = Dtype::uint16, u4 = Dtype::uint32,
                u8 = Dtype::uint64, i1 = Dtype::int8, i2 = Dtype::int16, i4 = Dtype::int32,
                i8 = Dtype::int64, f2 = Dtype::float16, f4 = Dtype::float32, f8 = Dtype::float64,
                bf = Dtype::bfloat16, c8 = Dtype::complex64;

// Rows and columns in enum order.
constexpr Dtype kPromotion[14][14] = {
    //          b   u1  u2  u4  u8  i1  i2  i4  i8  f2  f4  f8  bf  c8
    /* b  */ {b_, u1, u2, u4, u8, i1, i2, i4, i8, f2, f4, f8, bf, c8},
    /* u1 */ {u1, u1, u2, u4, u8, i2, i2, i4, i8, f2, f4, f8, bf, c8},
    /* u2 */ {u2, u2, u2, u4, u8, i4, i4, i4, i8, f2, f4, f8, bf, c8},
    /* u4 */ {u4, u4, u4, u4, u8, i8, i8, i8, i8, f2, f4, f8, bf, c8},
    /* u8 */ {u8, u8, u8, u8, u8, f4, f4, f4, f4, f2, f4, f8, bf, c8},
    /* i1 */ {i1, i2, i4, i8, f4, i1, i2, i4, i8, f2, f4, f8, bf, c8},
    /* i2 */ {i2, i2, i4, i8, f4, i2, i2, i4, i8, f2, f4, f8, bf, c8},
    /* i4 */ {i4, i4, i4, i8, f4, i4, i4, i4, i8, f2, f4, f8, bf, c8},
    /* i8 */ {i8, i8, i8, i8, f4, i8, i8, i8, i8, f2, f4, f8, bf, c8},
    /* f2 */ {f2, f2, f2, f2, f2, f2, f2, f2, f2, f2, f4, f8, f4, c8},
    /* f4 */ {f4, f4, f4, f4, f4, f4, f4, f4, f4, f4, f4, f8, f4, c8},
    /* f8 */ {f8, f8, f8, f8, f8, f8, f8, f8, f8, f8, f8, f8, f8, c8},
    /* bf */ {bf, bf, bf, bf, bf, bf, bf, bf, bf, f4, f4, f8, bf, c8},
    /* c8 */ {c8, c8, c8, c8, c8, c8, c8, c8, c8, c8, c8, c8, c8, c8},
};
}  // namespace

// For example uint8 with int8 reads row 1, column 5 and gives int16, which holds both ranges.
Dtype promoteTypes(Dtype a, Dtype b) {
  return kPromotion[static_cast<int>(a)][static_cast<int>(b)];
}

Dtype resultType(const std::vector<Dtype>& dtypes) {
  if (dtypes.empty()) throw std::invalid_argument("[resultType] No dtypes given.");
  Dtype r = dtypes[0];
  // The first pass pairs dtypes[0] with itself, which the table's diagonal leaves unchanged. Order
  // can matter: {uint64, int8, float16} passes through float32 and stays there, but {int8,
  // float16, uint64} ends as float16.
  for (Dtype d : dtypes) r = promoteTypes(r, d);
  return r;
}

// Testing isInexact rather than isFloating keeps complex64 from becoming float32.
Dtype atLeastFloat(Dtype d) { return isInexact(d) ? d : Dtype::float32; }

}  // namespace mx
