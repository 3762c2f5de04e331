#pragma once
// Reading a model's floating-point output with its type and size checked.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/coreml/MLMultiArray.h"
#include "speech/diarization-offline/OfflineDiarizationError.h"

namespace kelmora::offline_detail {

// The first `count` elements of a float32, float16 (widened) or float64 array in row-major
// order; another element type, or fewer elements, is processingFailed naming `what`.
inline std::vector<float> readFloats(const coreml::MLMultiArray& array, std::int64_t count, const std::string& what) {
  using T = coreml::MLMultiArrayDataType;
  const T type = array.dataType();
  if (type != T::float32 && type != T::float16 && type != T::float64)
    throw OfflineDiarizationError::processingFailed(what + " output has element type " + coreml::toString(type) +
                                                    ", expected floating point");
  if (array.count() < count)
    throw OfflineDiarizationError::processingFailed(what + " output holds " + std::to_string(array.count()) +
                                                    " values, expected " + std::to_string(count));
  std::vector<float> values;
  if (type == T::float32 && array.count() == count) {
    values.resize(static_cast<std::size_t>(count));
    array.copyTo(values.data());
    return values;
  }
  values.reserve(static_cast<std::size_t>(count));
  for (std::int64_t i = 0; i < count; ++i) values.push_back(static_cast<float>(array.valueAt(i)));
  return values;
}

}  // namespace kelmora::offline_detail
