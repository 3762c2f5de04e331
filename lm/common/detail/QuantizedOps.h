#pragma once
// The one place where lm/common calls the array library's quantization operations.

#include <optional>

#include "lm/common/BaseConfiguration.h"
#include "lm/common/QuantizedKVCache.h"
#include "platform/mlx/Array.h"

namespace lm::detail {

QuantizedTriple quantize(const mx::Array& w, int groupSize, int bits, QuantizationMode mode);
mx::Array dequantize(const QuantizedTriple& q, int groupSize, int bits, QuantizationMode mode);
// x @ w^T (transpose) or x @ w over packed weights.
mx::Array quantizedMatmul(const mx::Array& x, const QuantizedTriple& w, bool transpose, int groupSize, int bits,
                          QuantizationMode mode);

}  // namespace lm::detail
