#pragma once
// A value of one model input or output, as the platform's MLFeatureValue. A multi-array value
// holds a shared reference to the array: copying the value never copies the numbers, and the
// array that went in (or an output backing) is the very object that comes back.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/coreml/MLMultiArray.h"

namespace coreml {

// Raw values as the platform's. `double_` is the platform's `double` case.
enum class MLFeatureType : std::int32_t {
  invalid = 0,
  int64 = 1,
  double_ = 2,
  string = 3,
  image = 4,
  multiArray = 5,
  dictionary = 6,
  sequence = 7,
  state = 8,
};

class MLFeatureValue {
 public:
  MLFeatureValue() = default;  // an undefined value of type `invalid`
  explicit MLFeatureValue(std::shared_ptr<MLMultiArray> multiArray);
  explicit MLFeatureValue(std::int64_t int64Value);
  explicit MLFeatureValue(double doubleValue);
  explicit MLFeatureValue(std::string stringValue);

  MLFeatureType type() const { return type_; }
  bool isUndefined() const { return type_ == MLFeatureType::invalid; }
  // The array of a multi-array value, else null.
  const std::shared_ptr<MLMultiArray>& multiArrayValue() const { return multiArray_; }
  // 0 / 0.0 / "" for a value of another type, as the platform answers.
  std::int64_t int64Value() const;
  double doubleValue() const;
  const std::string& stringValue() const { return string_; }

 private:
  MLFeatureType type_ = MLFeatureType::invalid;
  std::shared_ptr<MLMultiArray> multiArray_;
  std::int64_t int64_ = 0;
  double double_ = 0.0;
  std::string string_;
};

}  // namespace coreml
