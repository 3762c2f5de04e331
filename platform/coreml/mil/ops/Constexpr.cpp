// Compressed constants, decompressed once at load: constexpr_affine_dequantize,
// constexpr_cast, constexpr_lut_to_dense (both forms), constexpr_blockwise_shift_scale,
// constexpr_sparse_to_dense (both forms).

#include <cstring>

#include "platform/coreml/detail/Half.h"
#include "platform/coreml/mil/OpTable.h"
#include "platform/coreml/mil/ops/Kernels.h"

namespace coreml::mil {

namespace {

// The type functions below read value->count() and value->f() of their inputs, so a missing value
// has to be rejected here, before any of them dereferences it.
const ValueInfo& constInput(const TypeContext& ctx, const std::string& arg) {
  const ValueInfo& v = ctx.in(arg);
  if (v.value == nullptr) ctx.fail("input '" + arg + "' must be a constant");
  return v;
}

// Reads element k as a float whichever storage the tensor has, so integer and float zero points,
// data and offsets go through one formula.
float valueAt(const Tensor& t, std::int64_t k) { return t.floatStorage() ? t.f()[k] : static_cast<float>(t.i()[k]); }

// F16 results are still held as 4-byte floats. The arithmetic runs in full precision and the
// values are rounded to half once at the end, so every op that computes or narrows floats calls
// this last.
void roundIfHalf(Tensor& o) {
  if (o.dtype == DType::F16) detail::roundToHalf(o.f(), static_cast<std::size_t>(o.count()));
}

struct AxisParam {
  std::int64_t axis = 0;
};

void typeAffine(TypeContext& ctx) {
  const ValueInfo& q = constInput(ctx, "quantized_data");
  const ValueInfo& s = constInput(ctx, "scale");
  const ValueInfo& z = constInput(ctx, "zero_point");
  if (isFloat(q.dtype)) ctx.fail("quantized_data must be int8 or uint8");
  if (!isFloat(s.dtype)) ctx.fail("scale must be fp16 or fp32");
  const auto axis = ctx.axis(ctx.constInt("axis", 0), q.rank());
  for (const ValueInfo* v : {&s, &z}) {
    const auto n = v->value->count();
    // A single value of any rank passes and serves every slice. Otherwise a vector is needed with
    // exactly as many values as the axis is long, because runAffine indexes it by the position on
    // that axis.
    if (n != 1 && !(v->rank() == 1 && n == q.shape[axis])) ctx.fail("scale and zero_point must be scalars or one value per slice of the axis");
  }
  ctx.params = AxisParam{axis};
  ctx.outputs = {{s.dtype, q.shape}};
}

void runAffine(RunContext& ctx) {
  const Tensor& q = ctx.in("quantized_data");
  const Tensor& s = ctx.in("scale");
  const Tensor& z = ctx.in("zero_point");
  Tensor& o = ctx.out(0);
  const auto sp = kernels::splitAt(q.shape, ctx.params<AxisParam>().axis);
  for (std::int64_t a = 0; a < sp.outer; ++a)
    for (std::int64_t j = 0; j < sp.axis; ++j) {
      const float sc = valueAt(s, s.count() == 1 ? 0 : j), zp = valueAt(z, z.count() == 1 ? 0 : j);
      for (std::int64_t i = 0; i < sp.inner; ++i) {
        // With shape [2, 3, 4] and axis 1, outer is 2, axis 3 and inner 4, so a = 1, j = 2, i = 0
        // gives element (1 * 3 + 2) * 4 = 20.
        const std::int64_t k = (a * sp.axis + j) * sp.inner + i;
        // The zero point comes off before scaling: a stored 10 with zero point 2 and scale 0.5
        // gives 4.
        o.f()[k] = sc * (static_cast<float>(q.i()[k]) - zp);
      }
    }
  roundIfHalf(o);
}

void typeConstexprCast(TypeContext& ctx) {
  const ValueInfo& v = constInput(ctx, "source_val");
  const std::string to = ctx.constString("output_dtype", "fp32");
  auto dt = dtypeFromName(to);
  if (!dt || !isFloat(*dt) || !isFloat(v.dtype)) ctx.fail("only float casts are supported, got '" + to + "'");
  ctx.outputs = {{*dt, v.shape}};
}

void runConstexprCast(RunContext& ctx) {
  const Tensor& v = ctx.in("source_val");
  Tensor& o = ctx.out(0);
  // Both float types occupy 4 bytes per element here, so widening is a plain copy and only a cast
  // to fp16 changes values, in the rounding that follows.
  std::memcpy(o.f(), v.f(), static_cast<std::size_t>(v.count()) * 4);
  roundIfHalf(o);
}

// Also used by the sparse op, which reads only `packed`. `bits` is set for the packed form alone,
// and a vectorAxis of -1 means each index yields one value.
struct LutParams {
  bool packed = false;  // the older form: byte-packed indices and an explicit shape
  int bits = 0;
  std::int64_t vectorAxis = -1;
};

// Exponent b with 2^b == n, or -1 when there is none: 16 gives 4, while 12 stops at b = 4 and
// gives -1. A table of one entry gives 0, which typeLut also rejects.
int log2Exact(std::int64_t n) {
  int b = 0;
  while ((std::int64_t{1} << b) < n) ++b;
  return (std::int64_t{1} << b) == n ? b : -1;
}

void typeLut(TypeContext& ctx) {
  const ValueInfo& idx = constInput(ctx, "indices");
  const ValueInfo& lut = constInput(ctx, "lut");
  LutParams p;
  if (ctx.has("shape")) {
    p.packed = true;
    const auto shape = ctx.constInts("shape");
    if (lut.rank() != 1) ctx.fail("lut must be a vector");
    p.bits = log2Exact(lut.shape[0]);
    if (p.bits < 1 || p.bits > 8) ctx.fail("lut must have 2, 4, ... 256 entries");
    std::int64_t n = 1;
    for (auto d : shape) {
      // Dividing the limit by d tests the product before it is formed, so n cannot overflow. A
      // zero dim skips the division and makes the count 0.
      if (d < 0 || (d != 0 && n > detail::kMaxTensorElements / d)) ctx.fail("shape out of range");
      n *= d;
    }
    // Each element of indices carries 8 bits: 10 entries of 3 bits need 30, so 4 elements are
    // enough. runLut reads the bits without a bounds check and depends on this.
    if (idx.value->count() * 8 < n * p.bits) ctx.fail("indices hold too few bits for the shape");
    ctx.params = p;
    ctx.outputs = {{lut.dtype, shape}};
    return;
  }
  // Per-block tables: lut [g_0 .. g_{K-1}, palettes, vector size].
  const std::int64_t rank = idx.rank();
  if (lut.rank() != rank + 2) ctx.fail("lut must have rank " + std::to_string(rank + 2));
  const std::int64_t vs = lut.shape[static_cast<std::size_t>(rank + 1)];
  Shape out = idx.shape;
  if (vs > 1) {
    p.vectorAxis = ctx.axis(ctx.constInt("vector_axis"), rank);
    out[p.vectorAxis] *= vs;
  }
  // Each leading lut dim counts the blocks along that dim. Indices [8, 6] with lut [2, 1, 16, 1]
  // have two tables of 16 entries, one for rows 0 to 3 and one for rows 4 to 7.
  for (std::int64_t d = 0; d < rank; ++d)
    if (lut.shape[d] < 1 || idx.shape[d] % lut.shape[d] != 0) ctx.fail("lut blocks do not divide the indices shape");
  ctx.params = p;
  ctx.outputs = {{lut.dtype, out}};
}

void runLut(RunContext& ctx) {
  const Tensor& idx = ctx.in("indices");
  const Tensor& lut = ctx.in("lut");
  Tensor& o = ctx.out(0);
  const auto& p = ctx.params<LutParams>();
  // Entries are moved as raw 32-bit words, so one loop serves any element type. The output takes
  // the lut's dtype, hence nothing is converted or rounded.
  auto* out = static_cast<std::uint32_t*>(o.buffer->data);
  const auto* table = static_cast<const std::uint32_t*>(lut.buffer->data);
  const std::int64_t n = o.count();
  if (p.packed) {
    const std::int64_t palettes = lut.shape[0];
    for (std::int64_t k = 0; k < n; ++k) {
      std::uint32_t v = 0;
      for (int b = 0; b < p.bits; ++b) {
        const std::int64_t s = k * p.bits + b;
        // Bits are taken lowest first and an index may straddle two bytes: with 3 bits, k = 2 uses
        // bits 6 and 7 of byte 0, then bit 0 of byte 1 as its highest bit.
        v |= static_cast<std::uint32_t>((idx.i()[s / 8] >> (s % 8)) & 1) << b;
      }
      out[k] = table[std::min<std::int64_t>(v, palettes - 1)];
    }
    return;
  }
  const std::size_t rank = idx.shape.size();
  const std::int64_t palettes = lut.shape[rank], vs = lut.shape[rank + 1];
  std::vector<std::int64_t> block(rank), ist(rank, 1), ost(rank, 1), lst(rank, 1);
  for (std::size_t d = rank; d-- > 0;) {
    block[d] = idx.shape[d] / lut.shape[d];
    if (d + 1 < rank) {
      ist[d] = ist[d + 1] * idx.shape[d + 1];
      ost[d] = ost[d + 1] * o.shape[d + 1];
      // Strides over the grid of blocks only, leaving out the palette and vector dims. tableIndex
      // therefore counts whole tables and is multiplied by tableSize later.
      lst[d] = lst[d + 1] * lut.shape[d + 1];
    }
  }
  const std::int64_t tableSize = palettes * vs;
  for (std::int64_t q = 0; q < idx.count(); ++q) {
    std::int64_t r = q, tableIndex = 0, outBase = 0;
    for (std::size_t d = rank; d-- > 0;) {
      const std::int64_t i = r % idx.shape[d];
      r /= idx.shape[d];
      tableIndex += (i / block[d]) * lst[d];
      outBase += (static_cast<std::int64_t>(d) == p.vectorAxis ? i * vs : i) * ost[d];
    }
    // A negative index reads the first entry and one beyond the palette reads the last.
    const std::int64_t v = std::min<std::int64_t>(std::max(idx.i()[q], 0), palettes - 1);
    const std::uint32_t* entry = table + tableIndex * tableSize + v * vs;
    // The vs values of an entry lie ost[vectorAxis] apart in the output. Indices [3, 4] with vs =
    // 2 on axis 0 give output [6, 4]; the index at (1, 2) starts at 2 * 4 + 2 = 10 and fills
    // elements 10 and 14. With vs = 1 the axis is -1, so the test keeps it from being used as a
    // subscript.
    for (std::int64_t e = 0; e < vs; ++e) out[outBase + (vs > 1 ? e * ost[p.vectorAxis] : 0)] = entry[e];
  }
}

void typeBlockwise(TypeContext& ctx) {
  const ValueInfo& d = constInput(ctx, "data");
  const ValueInfo& s = constInput(ctx, "scale");
  if (!isFloat(s.dtype)) ctx.fail("scale must be fp16 or fp32");
  if (s.rank() != d.rank()) ctx.fail("scale must have the rank of data");
  for (std::int64_t k = 0; k < d.rank(); ++k)
    if (s.shape[k] < 1 || d.shape[k] % s.shape[k] != 0) ctx.fail("scale blocks do not divide the data shape");
  // Equal shapes let runBlockwise look up the offset with the same block index as the scale.
  if (const ValueInfo* o = ctx.opt("offset"))
    if (o->shape != s.shape || o->value == nullptr) ctx.fail("offset must be a constant of the scale's shape");
  ctx.outputs = {{s.dtype, d.shape}};
}

void runBlockwise(RunContext& ctx) {
  const Tensor& d = ctx.in("data");
  const Tensor& s = ctx.in("scale");
  const Tensor* off = ctx.opt("offset");
  Tensor& o = ctx.out(0);
  const std::size_t rank = d.shape.size();
  std::vector<std::int64_t> block(rank), sst(rank, 1);
  for (std::size_t k = rank; k-- > 0;) {
    block[k] = d.shape[k] / s.shape[k];
    if (k + 1 < rank) sst[k] = sst[k + 1] * s.shape[k + 1];
  }
  const std::int64_t n = d.count();
  for (std::int64_t q = 0; q < n; ++q) {
    std::int64_t r = q, si = 0;
    for (std::size_t k = rank; k-- > 0;) {
      // Turns the position along dim k into a block number: 6 data elements over 3 scales make
      // blocks of 2, so position 5 uses scale 2.
      si += ((r % d.shape[k]) / block[k]) * sst[k];
      r /= d.shape[k];
    }
    const float x = valueAt(d, q) - (off ? valueAt(*off, si) : 0.0f);
    o.f()[q] = valueAt(s, si) * x;
  }
  roundIfHalf(o);
}

void typeSparse(TypeContext& ctx) {
  const ValueInfo& nz = constInput(ctx, "nonzero_data");
  const ValueInfo& mask = constInput(ctx, "mask");
  Shape out = mask.shape;
  if (ctx.has("shape")) {
    out = ctx.constInts("shape");
    const auto n = detail::elementCount(out);
    // A packed mask has one bit per output element, so shape [3, 5] needs 15 bits, or 2 mask
    // elements. Without `shape`, the mask has one element per output and gives the output its
    // shape.
    if (n < 0 || n > detail::kMaxTensorElements || mask.value->count() * 8 < n) ctx.fail("mask holds too few bits for the shape");
  }
  ctx.params = LutParams{ctx.has("shape"), 1, -1};
  if (nz.rank() != 1) ctx.fail("nonzero_data must be a vector");
  ctx.outputs = {{nz.dtype, out}};
}

void runSparse(RunContext& ctx) {
  const Tensor& nz = ctx.in("nonzero_data");
  const Tensor& mask = ctx.in("mask");
  Tensor& o = ctx.out(0);
  const bool packed = ctx.params<LutParams>().packed;
  auto* out = static_cast<std::uint32_t*>(o.buffer->data);
  const auto* values = static_cast<const std::uint32_t*>(nz.buffer->data);
  const std::int64_t n = o.count(), have = nz.count();
  std::int64_t next = 0;
  for (std::int64_t k = 0; k < n; ++k) {
    const bool set = packed ? ((mask.i()[k / 8] >> (k % 8)) & 1) != 0 : mask.i()[k] != 0;
    // Values are consumed in output order, and `next` moves only at set positions, so this loop
    // cannot be split without first counting the set bits before each part. Once the values run
    // out, further set positions become 0; surplus values are ignored.
    out[k] = set && next < have ? values[next++] : 0u;
  }
}

}  // namespace

// Each run function relies on the checks and params of the type function registered beside it, so
// change the two together.
void registerConstexprOps(OpTable& t) {
  t.add("constexpr_affine_dequantize", typeAffine, runAffine);
  t.add("constexpr_cast", typeConstexprCast, runConstexprCast);
  t.add("constexpr_lut_to_dense", typeLut, runLut);
  t.add("constexpr_blockwise_shift_scale", typeBlockwise, runBlockwise);
  t.add("constexpr_sparse_to_dense", typeSparse, runSparse);
}

}  // namespace coreml::mil
