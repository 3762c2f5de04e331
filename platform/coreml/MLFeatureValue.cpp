/*
 * Implements the tagged feature value and the two in-memory providers that carry such values in
 * and out of a model. A value's type is fixed by the constructor used, and the number getters
 * check it rather than convert. The providers take over the container they are given and answer
 * lookups from it.
 */
#include "platform/coreml/MLFeatureValue.h"

#include "platform/coreml/MLFeatureProvider.h"
#include "platform/coreml/MLModelError.h"

namespace coreml {

// A null array gives an undefined value. The test reads the parameter before it is moved from
// because type_ is declared before multiArray_; keep that order.
MLFeatureValue::MLFeatureValue(std::shared_ptr<MLMultiArray> multiArray)
    : type_(multiArray ? MLFeatureType::multiArray : MLFeatureType::invalid), multiArray_(std::move(multiArray)) {}
MLFeatureValue::MLFeatureValue(std::int64_t int64Value) : type_(MLFeatureType::int64), int64_(int64Value) {}
MLFeatureValue::MLFeatureValue(double doubleValue) : type_(MLFeatureType::double_), double_(doubleValue) {}
MLFeatureValue::MLFeatureValue(std::string stringValue)
    : type_(MLFeatureType::string), string_(std::move(stringValue)) {}

// No conversion takes place: a value built from 3.0 answers 0 here.
std::int64_t MLFeatureValue::int64Value() const {
  return type_ == MLFeatureType::int64 ? int64_ : 0;
}
double MLFeatureValue::doubleValue() const { return type_ == MLFeatureType::double_ ? double_ : 0.0; }

MLDictionaryFeatureProvider::MLDictionaryFeatureProvider(std::map<std::string, MLFeatureValue> dictionary)
    : dictionary_(std::move(dictionary)) {}

std::set<std::string> MLDictionaryFeatureProvider::featureNames() const {
  std::set<std::string> names;
  for (const auto& [name, value] : dictionary_) names.insert(name);
  return names;
}

std::optional<MLFeatureValue> MLDictionaryFeatureProvider::featureValue(const std::string& featureName) const {
  auto it = dictionary_.find(featureName);
  if (it == dictionary_.end()) return std::nullopt;
  return it->second;
}

MLArrayBatchProvider::MLArrayBatchProvider(std::vector<std::shared_ptr<const MLFeatureProvider>> array)
    : array_(std::move(array)) {}

std::shared_ptr<const MLFeatureProvider> MLArrayBatchProvider::features(std::int64_t at) const {
  // The check is made on the signed index, before the cast would turn -1 into a huge position.
  // With two providers, 0 and 1 pass.
  if (at < 0 || at >= count()) throw MLModelError::arrayIndexOutOfRange(at, count());
  return array_[static_cast<std::size_t>(at)];
}

}  // namespace coreml
