/*
 * Forwards to the array library's quantization calls, packing their separate arrays into a
 * QuantizedTriple and unpacking it again.
 */
#include "lm/common/detail/QuantizedOps.h"

#include "platform/mlx/Quantized.h"

namespace lm::detail {


QuantizedTriple quantize(const mx::Array& w, int groupSize, int bits, QuantizationMode mode) {
  auto parts = mx::quantize(w, groupSize, bits, mode);
  QuantizedTriple out{parts.at(0), parts.at(1), std::nullopt};
  // The parts arrive as weights, scales and, for modes that use them, biases. Without a third part
  // biases stays empty, and the calls below pass that on.
  if (parts.size() > 2) out.biases = parts[2];
  return out;
}

mx::Array dequantize(const QuantizedTriple& q, int groupSize, int bits, QuantizationMode mode) {
  return mx::dequantize(q.weights, q.scales, q.biases, groupSize, bits, mode);
}

mx::Array quantizedMatmul(const mx::Array& x, const QuantizedTriple& w, bool transpose, int groupSize, int bits,
                          QuantizationMode mode) {
  return mx::quantizedMatmul(x, w.weights, w.scales, w.biases, transpose, groupSize, bits, mode);
}

}  // namespace lm::detail
