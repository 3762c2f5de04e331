#pragma once
// Feature providers over a fixed name-to-value map, so that one model's output can be handed
// to the next model without copying (a multi-array value shares its array).

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/coreml/MLFeatureProvider.h"

namespace kelmora {

class ZeroCopyFeatureProvider : public coreml::MLFeatureProvider {
 public:
  explicit ZeroCopyFeatureProvider(std::map<std::string, coreml::MLFeatureValue> features)
      : features_(std::move(features)) {}

  std::set<std::string> featureNames() const override;
  std::optional<coreml::MLFeatureValue> featureValue(const std::string& featureName) const override;

  // A provider whose only feature is `source`'s `outputName` under `inputName`, or none when
  // the source has no such output.
  static std::optional<ZeroCopyFeatureProvider> chain(const coreml::MLFeatureProvider& source,
                                                      const std::string& outputName,
                                                      const std::string& inputName);

 private:
  std::map<std::string, coreml::MLFeatureValue> features_;
};

class ZeroCopyDiarizerFeatureProvider : public coreml::MLFeatureProvider {
 public:
  explicit ZeroCopyDiarizerFeatureProvider(std::map<std::string, coreml::MLFeatureValue> features)
      : features_(std::move(features)) {}

  std::set<std::string> featureNames() const override;
  std::optional<coreml::MLFeatureValue> featureValue(const std::string& featureName) const override;

  // `additionalFeatures` with `source`'s `outputName` stored under `inputName`, or none when
  // the source has no such output.
  static std::optional<ZeroCopyDiarizerFeatureProvider> chain(
      const coreml::MLFeatureProvider& source, const std::string& outputName,
      const std::string& inputName, std::map<std::string, coreml::MLFeatureValue> additionalFeatures);

  // One provider per (waveform, mask) pair, features "waveform" and "mask"; stops at the
  // shorter list.
  static std::vector<ZeroCopyDiarizerFeatureProvider> batchProvider(
      const std::vector<std::shared_ptr<coreml::MLMultiArray>>& waveforms,
      const std::vector<std::shared_ptr<coreml::MLMultiArray>>& masks);

 private:
  std::map<std::string, coreml::MLFeatureValue> features_;
};

}  // namespace kelmora
