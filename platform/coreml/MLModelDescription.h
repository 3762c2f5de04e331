#pragma once
// What a loaded model takes and gives, as the platform's MLModelDescription: feature names,
// types, default shapes and shape constraints (enumerated shapes or ranges per dimension).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/coreml/MLFeatureValue.h"
#include "platform/coreml/MLMultiArray.h"

namespace coreml {

enum class MLMultiArrayShapeConstraintType : std::int32_t { unspecified = 1, enumerated = 2, range = 3 };

// An inclusive size range of one dimension; `upperBound` -1 means unbounded.
struct MLSizeRange {
  std::int64_t lowerBound = 0;
  std::int64_t upperBound = -1;
  bool operator==(const MLSizeRange&) const = default;
};

struct MLMultiArrayShapeConstraint {
  MLMultiArrayShapeConstraintType type = MLMultiArrayShapeConstraintType::unspecified;
  std::vector<MLSizeRange> sizeRangeForDimension;            // type `range`
  std::vector<std::vector<std::int64_t>> enumeratedShapes;   // type `enumerated`
};

struct MLMultiArrayConstraint {
  std::vector<std::int64_t> shape;  // the default shape
  MLMultiArrayDataType dataType = MLMultiArrayDataType::float32;
  MLMultiArrayShapeConstraint shapeConstraint;
};

struct MLStateConstraint {
  std::vector<std::int64_t> bufferShape;
  MLMultiArrayDataType dataType = MLMultiArrayDataType::float32;
};

struct MLFeatureDescription {
  std::string name;
  MLFeatureType type = MLFeatureType::invalid;
  bool isOptional = false;
  std::optional<MLMultiArrayConstraint> multiArrayConstraint;
  std::optional<MLStateConstraint> stateConstraint;
};

struct MLModelMetadata {
  std::string author;
  std::string description;
  std::string versionString;
  std::string license;
  std::map<std::string, std::string> creatorDefined;
};

struct MLModelDescription {
  std::map<std::string, MLFeatureDescription> inputDescriptionsByName;
  std::map<std::string, MLFeatureDescription> outputDescriptionsByName;
  std::map<std::string, MLFeatureDescription> stateDescriptionsByName;
  MLModelMetadata metadata;
};

}  // namespace coreml
