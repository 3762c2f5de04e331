// gather, gather_along_axis, gather_nd. Indices outside the gathered axis read as 0 rather
// than outside the tensor; negative indices wrap once.

#include <cstring>

#include "platform/coreml/mil/OpTable.h"
#include "platform/coreml/mil/ops/Kernels.h"

namespace coreml::mil {

namespace {

// Shared by the three ops: gather uses both fields, gather_along_axis only axis, and gather_nd
// only batchDims.
struct GatherParams {
  std::int64_t axis = 0, batchDims = 0;
};

// Fetches the indices and rejects the types that the run functions could not read as int32 values.
const ValueInfo& indicesInput(const TypeContext& ctx) {
  const ValueInfo& i = ctx.in("indices");
  if (isFloat(i.dtype) || i.dtype == DType::Bool || i.dtype == DType::String || i.isState)
    ctx.fail("indices must be integers");
  return i;
}

// Adds the axis length d once to a negative index: with d = 5, -1 becomes 4 but -6 becomes -1. The
// result can still be out of range, so callers test both bounds before using it.
inline std::int64_t wrapIndex(std::int64_t i, std::int64_t d) {
  if (i < 0) i += d;
  return i;
}

// Replaces the gathered axis by the non-batch dimensions of the indices. With x [2, 3, 4, 5], axis
// 2, batch_dims 1 and indices [2, 7], the output is [2, 3] + [7] + [5].
void typeGather(TypeContext& ctx) {
  const ValueInfo& x = ctx.in("x");
  if (x.isState || x.dtype == DType::String) ctx.fail("x must be a tensor");
  const ValueInfo& idx = indicesInput(ctx);
  GatherParams p;
  p.axis = ctx.axis(ctx.constInt("axis", 0), x.rank());
  p.batchDims = ctx.constInt("batch_dims", 0);
  // Batch dimensions are leading ones shared by x and the indices, so they must end at or before
  // the axis.
  if (p.batchDims < 0 || p.batchDims > p.axis || p.batchDims > idx.rank()) ctx.fail("batch_dims out of range");
  Shape out(x.shape.begin(), x.shape.begin() + p.axis);
  out.insert(out.end(), idx.shape.begin() + p.batchDims, idx.shape.end());
  out.insert(out.end(), x.shape.begin() + p.axis + 1, x.shape.end());
  ctx.params = p;
  ctx.outputs = {{x.dtype, out}};
}

// Copies one block of inner values per index. For the shapes above, batch is 2, outerPerBatch 3,
// axisLen 4, inner 5 and nIdx 14 / 2 = 7.
void runGather(RunContext& ctx) {
  const Tensor& x = ctx.in("x");
  const Tensor& idx = ctx.in("indices");
  Tensor& o = ctx.out(0);
  const auto& p = ctx.params<GatherParams>();
  std::int64_t batch = 1;
  for (std::int64_t k = 0; k < p.batchDims; ++k) batch *= x.shape[k];
  std::int64_t outerPerBatch = 1;
  for (std::int64_t k = p.batchDims; k < p.axis; ++k) outerPerBatch *= x.shape[k];
  const std::int64_t axisLen = x.shape[p.axis];
  std::int64_t inner = 1;
  for (std::size_t k = static_cast<std::size_t>(p.axis) + 1; k < x.shape.size(); ++k) inner *= x.shape[k];
  // An empty batch would otherwise divide by zero.
  const std::int64_t nIdx = batch == 0 ? 0 : idx.count() / batch;
  // Elements are moved as raw 32-bit words, so one loop serves float and integer storage without
  // converting anything.
  const auto* in = static_cast<const std::uint32_t*>(x.buffer->data);
  auto* out = static_cast<std::uint32_t*>(o.buffer->data);
  const std::size_t rowBytes = static_cast<std::size_t>(inner) * 4;
  for (std::int64_t b = 0; b < batch; ++b)
    for (std::int64_t a = 0; a < outerPerBatch; ++a)
      for (std::int64_t j = 0; j < nIdx; ++j) {
        // The index depends on b and j but not on a: every outer position of a batch reuses the
        // same indices.
        const std::int64_t i = wrapIndex(idx.i()[b * nIdx + j], axisLen);
        // In the example, b = 1, a = 2, j = 3 lands at ((1 * 3 + 2) * 7 + 3) * 5 = 190.
        std::uint32_t* dst = out + ((b * outerPerBatch + a) * nIdx + j) * inner;
        if (i < 0 || i >= axisLen) std::memset(dst, 0, rowBytes);
        else std::memcpy(dst, in + ((b * outerPerBatch + a) * axisLen + i) * inner, rowBytes);
      }
}

void typeGatherAlongAxis(TypeContext& ctx) {
  const ValueInfo& x = ctx.in("x");
  const ValueInfo& idx = indicesInput(ctx);
  GatherParams p;
  p.axis = ctx.axis(ctx.constInt("axis", 0), x.rank());
  if (idx.rank() != x.rank()) ctx.fail("indices must have the rank of x");
  // Negative sizes stand for dimensions not yet known, so only two known sizes can conflict.
  for (std::int64_t k = 0; k < x.rank(); ++k)
    if (k != p.axis && idx.shape[k] >= 0 && x.shape[k] >= 0 && idx.shape[k] != x.shape[k])
      ctx.fail("indices shape differs from x off the axis");
  ctx.params = p;
  ctx.outputs = {{x.dtype, idx.shape}};
}

// Picks one element per index, with the output laid out exactly like the indices.
void runGatherAlongAxis(RunContext& ctx) {
  const Tensor& x = ctx.in("x");
  const Tensor& idx = ctx.in("indices");
  Tensor& o = ctx.out(0);
  const auto axis = ctx.params<GatherParams>().axis;
  const auto si = kernels::splitAt(idx.shape, axis);
  const auto sx = kernels::splitAt(x.shape, axis);
  const auto* in = static_cast<const std::uint32_t*>(x.buffer->data);
  auto* out = static_cast<std::uint32_t*>(o.buffer->data);
  for (std::int64_t a = 0; a < si.outer; ++a)
    for (std::int64_t j = 0; j < si.axis; ++j)
      for (std::int64_t k = 0; k < si.inner; ++k) {
        // One flat position addresses both the index and its output. With x [2, 5], indices [2, 3]
        // and axis 1, a = 1 and j = 2 give q = 5; an index of 4 there reads in[1 * 5 + 4] = in[9].
        const std::int64_t q = (a * si.axis + j) * si.inner + k;
        const std::int64_t i = wrapIndex(idx.i()[q], sx.axis);
        out[q] = i < 0 || i >= sx.axis ? 0u : in[(a * sx.axis + i) * sx.inner + k];
      }
}

// Each tuple in the last dimension of the indices addresses depth dimensions of x after the batch
// ones. With x [2, 3, 4, 5], batch_dims 1 and indices [2, 7, 2], the output is [2, 7] + [5].
void typeGatherNd(TypeContext& ctx) {
  const ValueInfo& x = ctx.in("x");
  const ValueInfo& idx = indicesInput(ctx);
  GatherParams p;
  p.batchDims = ctx.constInt("batch_dims", 0);
  // The tuple length decides the output's rank, so it has to be known at typing time.
  if (idx.rank() < 1 || idx.shape.back() < 0) ctx.fail("indices must end in a known dimension");
  const std::int64_t depth = idx.shape.back();
  if (p.batchDims < 0 || p.batchDims + depth > x.rank()) ctx.fail("indices reach past the rank of x");
  Shape out(idx.shape.begin(), idx.shape.end() - 1);
  out.insert(out.end(), x.shape.begin() + p.batchDims + depth, x.shape.end());
  ctx.params = p;
  ctx.outputs = {{x.dtype, out}};
}

// For those shapes inner is 5, perBatchX is 3 * 4 * 5 = 60, and each batch has 28 / 2 / 2 = 7
// tuples.
void runGatherNd(RunContext& ctx) {
  const Tensor& x = ctx.in("x");
  const Tensor& idx = ctx.in("indices");
  Tensor& o = ctx.out(0);
  const auto bd = ctx.params<GatherParams>().batchDims;
  const std::int64_t depth = idx.shape.back();
  std::int64_t batch = 1;
  for (std::int64_t k = 0; k < bd; ++k) batch *= x.shape[k];
  std::int64_t inner = 1;
  for (std::size_t k = static_cast<std::size_t>(bd + depth); k < x.shape.size(); ++k) inner *= x.shape[k];
  std::int64_t perBatchX = 1;
  for (std::size_t k = static_cast<std::size_t>(bd); k < x.shape.size(); ++k) perBatchX *= x.shape[k];
  const std::int64_t tuples = depth == 0 || batch == 0 ? 0 : idx.count() / depth / batch;
  const auto* in = static_cast<const std::uint32_t*>(x.buffer->data);
  auto* out = static_cast<std::uint32_t*>(o.buffer->data);
  for (std::int64_t b = 0; b < batch; ++b)
    for (std::int64_t t = 0; t < tuples; ++t) {
      std::int64_t off = 0;
      bool inside = true;
      for (std::int64_t d = 0; d < depth; ++d) {
        const std::int64_t dim = x.shape[static_cast<std::size_t>(bd + d)];
        const std::int64_t i = wrapIndex(idx.i()[(b * tuples + t) * depth + d], dim);
        if (i < 0 || i >= dim) inside = false;
        // Folds the tuple into a row-major block number: (2, 3) over dimensions [3, 4] gives 2 * 4
        // + 3 = 11, which is word 55 of the batch. After an index out of range the number is
        // meaningless, so inside is checked before it is used.
        off = off * dim + i;
      }
      std::uint32_t* dst = out + (b * tuples + t) * inner;
      if (!inside) std::memset(dst, 0, static_cast<std::size_t>(inner) * 4);
      else std::memcpy(dst, in + b * perBatchX + off * inner, static_cast<std::size_t>(inner) * 4);
    }
}

}  // namespace

void registerGatherOps(OpTable& t) {
  t.add("gather", typeGather, runGather);
  t.add("gather_along_axis", typeGatherAlongAxis, runGatherAlongAxis);
  t.add("gather_nd", typeGatherNd, runGatherNd);
}

}  // namespace coreml::mil
