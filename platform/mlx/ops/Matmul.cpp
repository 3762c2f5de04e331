// Front ends of matrix products.
#include "platform/mlx/Ops.h"

#include <numeric>
#include <vector>

#include "platform/mlx/detail/ArrayDesc.h"
#include "platform/mlx/detail/OpsCommon.h"
#include "platform/mlx/detail/Primitives.h"

namespace mx {

// Checks and shapes matrix products, plain or picked from batches by index, and builds the record
// that describes them. Operands are promoted to a common floating dtype and brought to the layout
// the record takes: broadcast batch axes for the plain product, and a single batch axis plus flat
// index lists for the gathered one. The gathered form falls back to the plain one when it gets no
// indices, and the scaled sum is put together from the plain product and elementwise operations.
Array matmul(const Array& a, const Array& b) {
  if (a.ndim() == 0 || b.ndim() == 0) {
    throw Error::invalidArgument("matmul",
                                 "Got 0 dimension input. Inputs must have at least one dimension.");
  }
  Dtype t = promoteTypes(a.dtype(), b.dtype());
  if (!isFloating(t)) {
    throw Error::invalidArgument("matmul", "Only real floating point types are supported but " +
                                               toString(a.dtype()) + " and " + toString(b.dtype()) +
                                               " were provided which results in " + toString(t) +
                                               ", which is not a real floating point type.");
  }
  // A vector on the left becomes a row and one on the right a column; the added axis is removed
  // again at the end. For a {5} and b {2, 5, 3}, x is {1, 5}, the product is {2, 1, 3} and the
  // result is {2, 3}.
  Array x = a.ndim() == 1 ? reshape(a, {1, a.shape()[0]}) : a;
  Array y = b.ndim() == 1 ? reshape(b, {b.shape()[0], 1}) : b;
  if (x.shape(-1) != y.shape(-2)) {
    throw Error::invalidArgument(
        "matmul", "Last dimension of first input with shape " + detail::shapeString(a.shape()) +
                      " must match second to last dimension of second input with shape " +
                      detail::shapeString(b.shape()) + ".");
  }
  Shape ba(x.shape().begin(), x.shape().end() - 2), bb(y.shape().begin(), y.shape().end() - 2);
  Shape batch = broadcastShapes(ba, bb);
  Shape sx = batch, sy = batch, so = batch;
  sx.push_back(x.shape(-2));
  sx.push_back(x.shape(-1));
  sy.push_back(y.shape(-2));
  sy.push_back(y.shape(-1));
  so.push_back(x.shape(-2));
  so.push_back(y.shape(-1));
  x = broadcastTo(astype(x, t), sx);
  y = broadcastTo(astype(y, t), sy);
  Array r = Array(so, t, detail::makeRecord<detail::Matmul>(), {x, y});
  if (a.ndim() == 1 && b.ndim() == 1) return reshape(r, Shape(batch));
  if (a.ndim() == 1) return squeeze(r, -2);
  if (b.ndim() == 1) return squeeze(r, -1);
  return r;
}

// Computes alpha * (a @ b) + beta * c. A factor of exactly 1 adds no multiply to the graph.
Array addmm(const Array& c, const Array& a, const Array& b, float alpha, float beta) {
  Array p = matmul(a, b);
  if (alpha != 1.0f) p = multiply(p, alpha);
  Array cc = beta != 1.0f ? multiply(c, beta) : c;
  return add(p, cc);
}

Array gatherMm(const Array& a, const Array& b, std::optional<Array> lhsIndices,
               std::optional<Array> rhsIndices, bool sortedIndices) {
  if (a.ndim() < 2 || b.ndim() < 2) {
    throw Error::invalidArgument("gather_mm", "Arrays must have at least 2 dimensions.");
  }
  Dtype t = promoteTypes(a.dtype(), b.dtype());
  if (!isFloating(t))
    throw Error::invalidArgument("gather_mm", "Only real floating point types are supported.");
  if (a.shape(-1) != b.shape(-2)) {
    throw Error::invalidArgument(
        "gather_mm", "Inner dimensions do not match: " + detail::shapeString(a.shape()) + " and " +
                         detail::shapeString(b.shape()) + ".");
  }
  if (!lhsIndices && !rhsIndices) return matmul(a, b);
  int m = a.shape(-2), k = a.shape(-1), n = b.shape(-1);
  Shape ba(a.shape().begin(), a.shape().end() - 2), bb(b.shape().begin(), b.shape().end() - 2);
  int na = 1, nb = 1;
  for (int d : ba) na *= d;
  for (int d : bb) nb *= d;
  // A side without indices takes its own batch order, made here rather than as graph nodes.
  auto identity = [](int n, const Shape& batch) {
    std::vector<uint32_t> v(static_cast<std::size_t>(n));
    std::iota(v.begin(), v.end(), 0u);
    return Array(v, batch);
  };
  // A side without batch axes gets the scalar index 0, which broadcasts to any index shape on the
  // other side.
  Array lhs = lhsIndices ? *lhsIndices : identity(na, ba);
  Array rhs = rhsIndices ? *rhsIndices : identity(nb, bb);
  if (!isInteger(lhs.dtype()) || !isInteger(rhs.dtype())) {
    throw Error::invalidArgument("gather_mm", "Indices must be integers.");
  }
  Shape is = broadcastShapes(lhs.shape(), rhs.shape());
  Array l = flatten(broadcastTo(astype(lhs, uint32), is));
  Array r = flatten(broadcastTo(astype(rhs, uint32), is));
  // Two scalar index arrays describe one product. The lists still need one entry to match count,
  // which is 1 here, and the final reshape then yields {m, n}.
  if (is.empty()) {
    l = reshape(l, {1});
    r = reshape(r, {1});
  }
  // All batch axes fold into one, so an index counts matrices in row-major order: in a batch of
  // {2, 3}, index 4 is the matrix at {1, 1}.
  Array x = reshape(astype(a, t), {na, m, k});
  Array y = reshape(astype(b, t), {nb, k, n});
  int count = 1;
  for (int d : is) count *= d;
  Array out = Array({count, m, n}, t, detail::makeRecord<detail::GatherMm>(sortedIndices), {x, y, l, r});
  Shape os = is;
  os.push_back(m);
  os.push_back(n);
  return reshape(out, os);
}

}  // namespace mx
