#pragma once
// Checks the graph tests share: which node computes an array, and bit-for-bit equality.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/mlx/MLX.h"
#include "platform/mlx/detail/ArrayDesc.h"

namespace mx::testing {

// The name of the node that computes `a` ("" once evaluated).
inline std::string nodeName(const Array& a) {
  const auto& node = a.desc().node;
  return node ? node->primitive->name() : "";
}

// Same shape, dtype and bytes in row order.
inline void expectSameBits(const Array& got, const Array& want) {
  ASSERT_EQ(got.shape(), want.shape());
  ASSERT_EQ(got.dtype(), want.dtype());
  const auto bytes = [](const Array& a) {
    Array dense = mx::contiguous(a);
    const auto* p = static_cast<const unsigned char*>(dense.rawData());
    return std::vector<unsigned char>(p, p + a.size() * mx::size(a.dtype()));
  };
  EXPECT_TRUE(bytes(got) == bytes(want));
}

}  // namespace mx::testing
