// Bitwise and shift operations: results per dtype, broadcasting, promotion and refusals.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/mlx/MLX.h"

namespace {

using mx::Array;

TEST(BitwiseTest, AndOrXorAndShiftsOverSignedUnsignedAndBool) {
  const Array a(std::vector<std::int32_t>{12, -8, 7, 0});
  const Array b(std::vector<std::int32_t>{10, 3, 1, 5});
  EXPECT_EQ(mx::bitwiseAnd(a, b).toVector<int>(), (std::vector<int>{8, 0, 1, 0}));
  EXPECT_EQ(mx::bitwiseOr(a, b).toVector<int>(), (std::vector<int>{14, -5, 7, 5}));
  EXPECT_EQ(mx::bitwiseXor(a, b).toVector<int>(), (std::vector<int>{6, -5, 6, 5}));
  EXPECT_EQ(mx::leftShift(a, b).toVector<int>(), (std::vector<int>{12288, -64, 14, 0}));
  EXPECT_EQ(mx::rightShift(a, b).toVector<int>(), (std::vector<int>{0, -1, 3, 0}));  // sign fill
  // Unsigned bytes stay uint8 beside a scalar and shift in zeros.
  const Array bytes(std::vector<std::uint8_t>{0x24, 0xFF, 0x80});
  Array shifted = mx::rightShift(bytes, 6);
  EXPECT_EQ(shifted.dtype(), mx::uint8);
  EXPECT_EQ(shifted.toVector<int>(), (std::vector<int>{0, 3, 2}));
  EXPECT_EQ(mx::bitwiseAnd(mx::rightShift(bytes, 2), 3).toVector<int>(), (std::vector<int>{1, 3, 0}));
  EXPECT_EQ(mx::leftShift(bytes, 1).toVector<int>(), (std::vector<int>{0x48, 0xFE, 0x00}));  // wraps in 8 bits
  // Booleans: and/or/xor stay boolean, shifts count them as uint8.
  const Array t({true, true, false}), f({true, false, false});
  EXPECT_EQ(mx::bitwiseXor(t, f).dtype(), mx::bool_);
  EXPECT_EQ(mx::bitwiseXor(t, f).toVector<int>(), (std::vector<int>{0, 1, 0}));
  EXPECT_EQ(mx::leftShift(t, f).dtype(), mx::uint8);
  EXPECT_EQ(mx::leftShift(t, f).toVector<int>(), (std::vector<int>{2, 1, 0}));
  EXPECT_EQ(mx::leftShift(t, 3).dtype(), mx::int32);  // an integer scalar beside booleans
  EXPECT_EQ(mx::leftShift(t, 3).toVector<int>(), (std::vector<int>{8, 8, 0}));
}

TEST(BitwiseTest, BroadcastsPromotesAndBoundsTheShiftCount) {
  // [2, 1] with [3] on a transposed (strided) operand.
  const Array rows = mx::reshape(Array(std::vector<std::int16_t>{1, 3}), {2, 1});
  const Array cols = mx::transpose(mx::reshape(Array(std::vector<std::int16_t>{0, 1, 2}), {1, 3}));
  Array r = mx::leftShift(rows, mx::reshape(cols, {3}));
  EXPECT_EQ(r.shape(), (mx::Shape{2, 3}));
  EXPECT_EQ(r.toVector<int>(), (std::vector<int>{1, 2, 4, 3, 6, 12}));
  EXPECT_EQ(mx::bitwiseOr(Array(std::vector<std::uint8_t>{1}), Array(std::vector<std::int32_t>{256})).dtype(), mx::int32);
  // Counts outside [0, width) give 0, or the sign fill shifting a negative value right.
  const Array v(std::vector<std::int32_t>{5, -5, 5, -5});
  const Array n(std::vector<std::int32_t>{32, 40, -1, -3});
  EXPECT_EQ(mx::leftShift(v, n).toVector<int>(), (std::vector<int>{0, 0, 0, 0}));
  EXPECT_EQ(mx::rightShift(v, n).toVector<int>(), (std::vector<int>{0, -1, 0, -1}));
  EXPECT_EQ(mx::rightShift(Array(std::vector<std::uint64_t>{1ull << 63}), 63).item<std::uint64_t>(), 1u);
  for (auto op : {mx::bitwiseAnd, mx::bitwiseOr, mx::bitwiseXor, mx::leftShift, mx::rightShift}) {
    EXPECT_THROW(op(Array({1.0f}), Array(std::vector<std::int32_t>{1})), mx::Error);
    EXPECT_THROW(op(Array(std::vector<std::int32_t>{1}), 0.5), mx::Error);
  }
}

}  // namespace
