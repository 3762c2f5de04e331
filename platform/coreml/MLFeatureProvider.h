#pragma once
// Named feature values going into and out of a model, as the platform's MLFeatureProvider,
// MLDictionaryFeatureProvider, MLBatchProvider and MLArrayBatchProvider.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/coreml/MLFeatureValue.h"

namespace coreml {

class MLFeatureProvider {
 public:
  virtual ~MLFeatureProvider() = default;
  virtual std::set<std::string> featureNames() const = 0;
  // The value of a feature, or nothing when the provider has no feature of that name.
  virtual std::optional<MLFeatureValue> featureValue(const std::string& featureName) const = 0;
};

class MLDictionaryFeatureProvider : public MLFeatureProvider {
 public:
  explicit MLDictionaryFeatureProvider(std::map<std::string, MLFeatureValue> dictionary);

  std::set<std::string> featureNames() const override;
  std::optional<MLFeatureValue> featureValue(const std::string& featureName) const override;
  const std::map<std::string, MLFeatureValue>& dictionary() const { return dictionary_; }

 private:
  std::map<std::string, MLFeatureValue> dictionary_;
};

class MLBatchProvider {
 public:
  virtual ~MLBatchProvider() = default;
  virtual std::int64_t count() const = 0;
  // Throws MLModelError for an index outside [0, count()).
  virtual std::shared_ptr<const MLFeatureProvider> features(std::int64_t at) const = 0;
};

class MLArrayBatchProvider : public MLBatchProvider {
 public:
  explicit MLArrayBatchProvider(std::vector<std::shared_ptr<const MLFeatureProvider>> array);

  std::int64_t count() const override { return static_cast<std::int64_t>(array_.size()); }
  std::shared_ptr<const MLFeatureProvider> features(std::int64_t at) const override;
  const std::vector<std::shared_ptr<const MLFeatureProvider>>& array() const { return array_; }

 private:
  std::vector<std::shared_ptr<const MLFeatureProvider>> array_;
};

}  // namespace coreml
