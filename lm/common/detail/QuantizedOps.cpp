#include "lm/common/detail/QuantizedOps.h"

#include <stdexcept>

namespace lm::detail {

// The array library has no quantization operations yet; these fail clearly until it does.
QuantizedTriple quantize(const mx::Array&, int, int, QuantizationMode) {
  throw std::logic_error("[quantize] not available in the array library yet");
}
mx::Array dequantize(const QuantizedTriple&, int, int, QuantizationMode) {
  throw std::logic_error("[dequantize] not available in the array library yet");
}
mx::Array quantizedMatmul(const mx::Array&, const QuantizedTriple&, bool, int, int, QuantizationMode) {
  throw std::logic_error("[quantizedMatmul] not available in the array library yet");
}

}  // namespace lm::detail
