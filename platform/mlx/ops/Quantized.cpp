// Front ends of quantization, dequantization and quantized products.
#include "platform/mlx/Quantized.h"

#include <vector>

#include "platform/mlx/Ops.h"
#include "platform/mlx/detail/ArrayDesc.h"
#include "platform/mlx/detail/OpsCommon.h"
#include "platform/mlx/detail/Primitives.h"

namespace mx {

// Turns quantization requests into records after checking the group size, bit width, dtypes and
// packed shapes against the chosen mode. Affine mode carries floating scales and biases; the other
// modes carry uint8 scales and no biases, and nvfp4 may add a global scale. The entry points first
// resolve the parameters into one spec, which the packed-shape check and the record then share.
// Both quantized products go through one helper, which chooses between a plain layout and an
// indexed batch layout. The fp8 conversions stand apart and check only dtypes.
std::string toString(QuantizationMode mode) {
  switch (mode) {
    case QuantizationMode::affine:
      return "affine";
    case QuantizationMode::mxfp4:
      return "mxfp4";
    case QuantizationMode::mxfp8:
      return "mxfp8";
    case QuantizationMode::nvfp4:
      return "nvfp4";
  }
  return "affine";
}

// Accepts the exact lower-case names that toString produces and throws on anything else, so there
// is no silent fallback to a default mode.
QuantizationMode quantizationModeFromString(const std::string& name) {
  if (name == "affine") return QuantizationMode::affine;
  if (name == "mxfp4") return QuantizationMode::mxfp4;
  if (name == "mxfp8") return QuantizationMode::mxfp8;
  if (name == "nvfp4") return QuantizationMode::nvfp4;
  throw Error::invalidArgument("quantize", "Invalid quantization mode '" + name + "'.");
}

int defaultGroupSize(QuantizationMode mode) {
  switch (mode) {
    case QuantizationMode::affine:
      return 64;
    case QuantizationMode::nvfp4:
      return 16;
    // Covers mxfp4 and mxfp8.
    default:
      return 32;
  }
}
int defaultBits(QuantizationMode mode) { return mode == QuantizationMode::mxfp8 ? 8 : 4; }

namespace {

// Fills in missing parameters from the mode's defaults, then validates the result. Affine accepts
// a list of sizes and widths; the other modes accept nothing but their own defaults, so passing 64
// as the group size with mxfp4 throws, while passing 32 is the same as leaving it out.
detail::QuantSpec resolveSpec(const char* op, std::optional<int> groupSize, std::optional<int> bits,
                              QuantizationMode mode) {
  int g = groupSize.value_or(defaultGroupSize(mode));
  int b = bits.value_or(defaultBits(mode));
  if (mode == QuantizationMode::affine) {
    if (g != 32 && g != 64 && g != 128) {
      throw Error::invalidArgument(
          op, "The requested group size " + std::to_string(g) +
                  " is not supported. The supported group sizes are 32, 64, and 128.");
    }
    if (b != 2 && b != 3 && b != 4 && b != 5 && b != 6 && b != 8) {
      throw Error::invalidArgument(
          op, "The requested number of bits " + std::to_string(b) +
                  " is not supported. The supported bits are 2, 3, 4, 5, 6 and 8.");
    }
  } else if (g != defaultGroupSize(mode) || b != defaultBits(mode)) {
    throw Error::invalidArgument(op, "Quantization mode " + toString(mode) +
                                         " supports only group size " +
                                         std::to_string(defaultGroupSize(mode)) + " and " +
                                         std::to_string(defaultBits(mode)) + " bits.");
  }
  // The mode is stored as a plain int, which checkPacked casts back to the enum.
  return {static_cast<int>(mode), g, b};
}

// An absent scale passes through in every mode. A present one must go with nvfp4 and comes back
// reshaped to a scalar, so callers may pass shape {} or {1}.
std::optional<Array> checkGlobal(const char* op, const std::optional<Array>& g,
                                 QuantizationMode mode) {
  if (!g) return g;
  if (mode != QuantizationMode::nvfp4)
    throw Error::invalidArgument(op, "Global scale is only supported for nvfp4.");
  if (g->size() != 1 || g->dtype() != float32) {
    throw Error::invalidArgument(op, "The global scale must be a single-element float32 array.");
  }
  return reshape(*g, {});
}

// Checks the packed operands and returns K, the unpacked length of w's last axis.
int checkPacked(const char* op, const Array& wq, const Array& scales,
                const std::optional<Array>& biases, const detail::QuantSpec& s) {
  QuantizationMode mode = static_cast<QuantizationMode>(s.mode);
  if (wq.dtype() != uint32)
    throw Error::invalidArgument(
        op, "The weight matrix should be uint32 but received " + toString(wq.dtype()) + ".");
  if (wq.ndim() < 2)
    throw Error::invalidArgument(op, "The weight matrix must have at least 2 dimensions.");
  // This check has to come before any caller reads biases->dtype(): past it, affine mode is known
  // to have biases and the other modes are known to have none.
  if (mode == QuantizationMode::affine) {
    if (!biases)
      throw Error::invalidArgument(op, "Biases must be provided for affine quantization.");
    if (!isFloating(scales.dtype()))
      throw Error::invalidArgument(op, "Scales must be floating for affine quantization.");
    // Once scales and biases are known to match, comparing scales alone with the expected shape
    // below covers both.
    if (biases->shape() != scales.shape())
      throw Error::invalidArgument(op, "Scales and biases must have the same shape.");
  } else {
    if (biases)
      throw Error::invalidArgument(
          op, "Biases are not supported for " + toString(mode) + " quantization.");
    if (scales.dtype() != uint8)
      throw Error::invalidArgument(op,
                                   "Scales must be uint8 for " + toString(mode) + " quantization.");
  }
  // Each uint32 word holds 32 bits, so 8 words at 4 bits unpack to 64 elements, and 6 words at 3
  // bits also to 64. The product is taken in 64 bits because the word count times 32 may not fit
  // an int.
  int64_t k = static_cast<int64_t>(wq.shape(-1)) * 32 / s.bits;
  Shape expect = wq.shape();
  expect.back() = static_cast<int32_t>(k / s.groupSize);
  // The remainder test also rejects word counts that the bit width does not divide evenly: 7 words
  // at 3 bits give 74, which is no multiple of 32, 64 or 128. The scales must repeat the leading
  // axes of wq and have one entry per group on the last.
  if (k % s.groupSize != 0 || scales.shape() != expect) {
    throw Error::invalidArgument(
        op,
        "Shape of scales and biases does not match the matrix given the quantization parameters. "
        "Provided matrix of shape " +
            detail::shapeString(wq.shape()) + " and scales/biases of shape " +
            detail::shapeString(scales.shape()) + " with group_size=" +
            std::to_string(s.groupSize) + " and bits=" + std::to_string(s.bits) + ".");
  }
  return static_cast<int>(k);
}

}  // namespace

std::vector<Array> quantize(const Array& w, std::optional<int> groupSize, std::optional<int> bits,
                            QuantizationMode mode, const std::optional<Array>& globalScale) {
  const char* op = "quantize";
  auto s = resolveSpec(op, groupSize, bits, mode);
  auto g = checkGlobal(op, globalScale, mode);
  if (!isFloating(w.dtype()))
    throw Error::invalidArgument(op, "Only real floating types can be quantized but w has type " +
                                         toString(w.dtype()) + ".");
  if (w.ndim() < 2)
    throw Error::invalidArgument(
        op, "The matrix to be quantized must have at least 2 dimensions but it has only " +
                std::to_string(w.ndim()) + ".");
  // Whole groups also guarantee whole words: the smallest case per mode, such as 32 elements at 3
  // bits (3 words) or 16 at 4 bits (2 words), already fills its words, so the division by 32 below
  // is exact.
  if (w.shape(-1) % s.groupSize != 0) {
    throw Error::invalidArgument(
        op,
        "The last dimension of the matrix needs to be divisible by the quantization group size " +
            std::to_string(s.groupSize) + ". However the provided matrix has shape " +
            detail::shapeString(w.shape()) + ".");
  }
  // Only the last axis changes. For w {10, 128} with groups of 64 at 4 bits, the packed words are
  // {10, 16} and the scales {10, 2}.
  Shape wq = w.shape(), sc = w.shape();
  wq.back() = static_cast<int32_t>(static_cast<int64_t>(w.shape(-1)) * s.bits / 32);
  sc.back() = w.shape(-1) / s.groupSize;
  std::vector<Array> in{w};
  if (g) in.push_back(*g);
  if (mode == QuantizationMode::affine) {
    // Three outputs, in the order words, scales, biases. The flag for a global scale is false
    // because checkGlobal has already refused one in affine mode.
    return Array::makeSiblings({wq, sc, sc}, {uint32, w.dtype(), w.dtype()},
                               detail::makeRecord<detail::Quantize>(s, false), in);
  }
  // Two outputs, as these modes have no biases. The flag tells the record whether a global scale
  // follows w among the inputs.
  return Array::makeSiblings({wq, sc}, {uint32, uint8},
                             detail::makeRecord<detail::Quantize>(s, g.has_value()), in);
}

Array dequantize(const Array& wq, const Array& scales, const std::optional<Array>& biases,
                 std::optional<int> groupSize, std::optional<int> bits, QuantizationMode mode,
                 const std::optional<Array>& globalScale, std::optional<Dtype> dtype) {
  const char* op = "dequantize";
  auto s = resolveSpec(op, groupSize, bits, mode);
  auto g = checkGlobal(op, globalScale, mode);
  int k = checkPacked(op, wq, scales, biases, s);
  // Without a requested dtype, affine output follows the scales and biases. The other modes have
  // uint8 scales, which say nothing about a floating type, so they use bfloat16.
  Dtype t = dtype
                ? *dtype
                : (mode == QuantizationMode::affine ? promoteTypes(scales.dtype(), biases->dtype())
                                                    : bfloat16);
  if (!isFloating(t))
    throw Error::invalidArgument(op, "Output dtype must be a real floating type.");
  Shape out = wq.shape();
  out.back() = k;
  std::vector<Array> in{wq, scales};
  // The optional inputs follow wq and scales, and the two flags in the record say which are
  // present. At most one is, since biases require affine mode and a global scale requires nvfp4.
  if (biases) in.push_back(*biases);
  if (g) in.push_back(*g);
  return Array(out, t, detail::makeRecord<detail::Dequantize>(s, biases.has_value(), g.has_value()),
               in);
}

namespace {

// Given indices as a gathered product reads them: uint32, broadcast to the pairs' shape (no
// node when they already are).
Array pairIndices(const Array& indices, const Shape& pairs) {
  Array a = broadcastTo(astype(indices, uint32), pairs);
  // A scalar pair shape still means one product, so it becomes a list of one entry, the same shape
  // identityIndices gives for that case.
  return pairs.empty() ? reshape(a, {1}) : a;
}

// The batch index of each pair when a side has no index list: its own batch axes `batch`
// counted row-major, broadcast to the pairs' shape, computed from the shapes alone.
Array identityIndices(const Shape& batch, const Shape& pairs) {
  // Batch axes line up with the last axes of pairs, as in broadcasting. The subtraction cannot
  // wrap, because pairs comes from a broadcast that includes batch and so has at least as many
  // axes.
  const std::size_t n = pairs.size(), offset = n - batch.size();
  std::vector<int64_t> stride(n, 0);
  int64_t step = 1;
  for (std::size_t i = batch.size(); i-- > 0;) {
    // An axis of length 1 gets stride 0, so its index repeats along the broadcast axis. For batch
    // {2, 1} and pairs {2, 3} the strides are {1, 0} and the list is 0, 0, 0, 1, 1, 1.
    stride[offset + i] = batch[i] == 1 ? 0 : step;
    step *= batch[i];
  }
  std::size_t count = 1;
  for (int d : pairs) count *= static_cast<std::size_t>(d);
  std::vector<uint32_t> v(count);
  std::vector<int> at(n, 0);
  for (std::size_t p = 0; p < count; ++p) {
    int64_t index = 0;
    for (std::size_t i = 0; i < n; ++i) index += at[i] * stride[i];
    v[p] = static_cast<uint32_t>(index);
    // Steps the position like an odometer: the last axis moves first, and an axis that reaches its
    // length returns to 0 and carries into the one before it.
    for (std::size_t i = n; i-- > 0;) {
      if (++at[i] < pairs[i]) break;
      at[i] = 0;
    }
  }
  return Array(v, Shape{static_cast<int>(count)});
}

// Shared by both quantized products. Without index lists and with a two-axis weight it records a
// plain product; otherwise it flattens the batches and supplies one index per side for each output
// matrix.
Array quantizedProduct(const char* op, const Array& x, const Array& w, const Array& scales,
                       const std::optional<Array>& biases, std::optional<Array> lhs,
                       std::optional<Array> rhs, bool transpose, std::optional<int> groupSize,
                       std::optional<int> bits, QuantizationMode mode, bool sortedRhs = false) {
  auto s = resolveSpec(op, groupSize, bits, mode);
  int k = checkPacked(op, w, scales, biases, s);
  // Relies on checkPacked having run, because biases is dereferenced here in affine mode. In the
  // other modes the scales are uint8 and x alone decides the dtype.
  Dtype t = mode == QuantizationMode::affine
                ? promoteTypes(x.dtype(), promoteTypes(scales.dtype(), biases->dtype()))
                : x.dtype();
  if (!isFloating(t))
    throw Error::invalidArgument(
        op, "Only real floating types are supported but x has type " + toString(x.dtype()) + ".");
  if (x.ndim() == 0) throw Error::invalidArgument(op, "x must have at least one dimension.");
  int wRows = w.shape(-2);
  // The stored last axis is counted in packed words, so k stands in for it. For 10 rows of 64
  // elements, transpose takes x with last axis 64 and gives 10; without it, x needs 10 and the
  // result has 64.
  int inDim = transpose ? k : wRows;
  int outDim = transpose ? wRows : k;
  if (x.shape(-1) != inDim) {
    throw Error::invalidArgument(op,
                                 "The shapes of the weight and scales are incompatible based on "
                                 "the input. Provided input of shape " +
                                     detail::shapeString(x.shape()) + " and weights of shape " +
                                     detail::shapeString(w.shape()) +
                                     " (transpose=" + (transpose ? "true" : "false") + ").");
  }
  if (!lhs && !rhs && w.ndim() == 2) {
    // A plain weight: every leading axis of x is batch, folded into the rows.
    std::vector<Array> in{astype(x, t), w, scales};
    if (biases) in.push_back(*biases);
    Shape os = x.shape();
    os.back() = outDim;
    return Array(std::move(os), t,
                 detail::makeRecord<detail::QuantizedMatmul>(s, transpose, biases.has_value(), false),
                 std::move(in));
  }
  Array xx = x.ndim() == 1 ? reshape(x, {1, x.shape()[0]}) : x;
  Shape bx(xx.shape().begin(), xx.shape().end() - 2), bw(w.shape().begin(), w.shape().end() - 2);
  int m = xx.shape(-2);
  // Stays 1 for a weight without batch axes, which makes the reshape below a batch of one.
  int nw = 1;
  for (int d : bw) nw *= d;
  if (lhs && !isInteger(lhs->dtype())) throw Error::invalidArgument(op, "Indices must be integers.");
  if (rhs && !isInteger(rhs->dtype())) throw Error::invalidArgument(op, "Indices must be integers.");
  // An index list replaces the batch axes of its side, so its shape rather than the operand's
  // takes part in the broadcast. Lists of {4, 1} and {3} give {4, 3}, that is 12 products.
  const Shape outBatch = broadcastShapes(lhs ? lhs->shape() : bx, rhs ? rhs->shape() : bw);
  // The product reads x as [nx, m, K] and the indices as flat lists, whatever their shapes:
  // missing index lists are made here from the shapes rather than as graph nodes.
  std::vector<Array> in{astype(xx, t), reshape(w, {nw, w.shape(-2), w.shape(-1)}),
                        reshape(scales, {nw, scales.shape(-2), scales.shape(-1)})};
  // The shape of scales serves here too, as checkPacked required biases to match it.
  if (biases) in.push_back(reshape(*biases, {nw, scales.shape(-2), scales.shape(-1)}));
  // The index lists come last, lhs before rhs, after the optional biases. The record's biases and
  // index flags describe this layout, so order and flags have to change together.
  in.push_back(lhs ? pairIndices(*lhs, outBatch) : identityIndices(bx, outBatch));
  in.push_back(rhs ? pairIndices(*rhs, outBatch) : identityIndices(bw, outBatch));
  Shape os = outBatch;
  os.push_back(m);
  os.push_back(outDim);
  return Array(std::move(os), t,
               detail::makeRecord<detail::QuantizedMatmul>(s, transpose, biases.has_value(), true, sortedRhs),
               std::move(in));
}

}  // namespace

Array quantizedMatmul(const Array& x, const Array& w, const Array& scales,
                      const std::optional<Array>& biases, bool transpose,
                      std::optional<int> groupSize, std::optional<int> bits,
                      QuantizationMode mode) {
  // Batched weights: the batch axes of x and w broadcast together (x of at most 2 axes is one
  // batch), each side indexed by its own batch order.
  if (w.ndim() > 2 && x.ndim() <= 2) {
    Array xx = x.ndim() == 1 ? reshape(x, {1, x.shape()[0]}) : x;
    // The leading axis of 1 broadcasts against the batch of w: for x {3, 64} and a weight batch of
    // {2}, both products read x matrix 0, while the weights are taken as 0 and 1.
    return quantizedProduct("quantized_matmul", reshape(xx, {1, xx.shape(0), xx.shape(1)}), w, scales, biases,
                            std::nullopt, std::nullopt, transpose, groupSize, bits, mode);
  }
  return quantizedProduct("quantized_matmul", x, w, scales, biases, std::nullopt, std::nullopt,
                          transpose, groupSize, bits, mode);
}

Array gatherQmm(const Array& x, const Array& w, const Array& scales,
                const std::optional<Array>& biases, const std::optional<Array>& lhsIndices,
                const std::optional<Array>& rhsIndices, bool transpose,
                std::optional<int> groupSize, std::optional<int> bits, QuantizationMode mode,
                bool sortedIndices) {
  // With no lists there is nothing to gather. This return also means that at least one list is
  // present below, so the other can be filled in alone.
  if (!lhsIndices && !rhsIndices) {
    return quantizedMatmul(x, w, scales, biases, transpose, groupSize, bits, mode);
  }
  if (x.ndim() < 2 || w.ndim() < 2)
    throw Error::invalidArgument("gather_qmm", "Arrays must have at least 2 dimensions.");
  Array xx = x.ndim() == 2 ? reshape(x, {1, x.shape(0), x.shape(1)}) : x;
  // w, scales and biases gain the batch axis alike, because checkPacked compares their whole
  // shapes, leading axes included.
  Array ww = w.ndim() == 2 ? reshape(w, {1, w.shape(0), w.shape(1)}) : w;
  Array ss = scales.ndim() == 2 ? reshape(scales, {1, scales.shape(0), scales.shape(1)}) : scales;
  std::optional<Array> bb = biases;
  if (biases && biases->ndim() == 2) bb = reshape(*biases, {1, biases->shape(0), biases->shape(1)});
  Shape bx(xx.shape().begin(), xx.shape().end() - 2), bw(ww.shape().begin(), ww.shape().end() - 2);
  int nx = 1, nw = 1;
  for (int d : bx) nx *= d;
  for (int d : bw) nw *= d;
  // A missing list numbers that side's own matrices in batch order: a batch of {2, 3} gives 0 to 5
  // in shape {2, 3}, which then has to broadcast with the other list.
  Array l = lhsIndices ? *lhsIndices : reshape(arange(0, nx, 1, uint32), bx);
  Array r = rhsIndices ? *rhsIndices : reshape(arange(0, nw, 1, uint32), bw);
  return quantizedProduct("gather_qmm", xx, ww, ss, bb, l, r, transpose, groupSize, bits, mode, sortedIndices);
}

Array fromFp8(const Array& x, Dtype dtype) {
  if (x.dtype() != uint8) throw Error::invalidArgument("from_fp8", "Input must be uint8.");
  if (!isFloating(dtype))
    throw Error::invalidArgument("from_fp8", "Output dtype must be floating.");
  // Both fp8 conversions share one record type, whose flag gives the direction: false decodes from
  // uint8, true encodes to it. The shape is unchanged either way.
  return Array(x.shape(), dtype, detail::makeRecord<detail::Fp8Convert>(false), {x});
}

Array toFp8(const Array& x) {
  if (!isFloating(x.dtype())) throw Error::invalidArgument("to_fp8", "Input must be floating.");
  return Array(x.shape(), uint8, detail::makeRecord<detail::Fp8Convert>(true), {x});
}

}  // namespace mx
