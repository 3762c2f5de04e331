/*
 * Both classes answer lookups from a map set at construction, and both chain functions build that
 * map by asking another provider for one output. The value is fetched at once and stored, so the
 * new provider keeps no reference to its source. A name that is not found travels back as an empty
 * optional, never as an exception.
 */
#include "speech/infrastructure/ZeroCopyFeatureProvider.h"

#include <algorithm>

namespace kelmora {

namespace {
std::set<std::string> keysOf(const std::map<std::string, coreml::MLFeatureValue>& features) {
  std::set<std::string> names;
  for (const auto& [name, value] : features) names.insert(name);
  return names;
}
// The value is returned as a copy, so the caller holds no reference into the map.
std::optional<coreml::MLFeatureValue> lookup(const std::map<std::string, coreml::MLFeatureValue>& features,
                                             const std::string& name) {
  auto it = features.find(name);
  if (it == features.end()) return std::nullopt;
  return it->second;
}
}  // namespace

std::set<std::string> ZeroCopyFeatureProvider::featureNames() const { return keysOf(features_); }

std::optional<coreml::MLFeatureValue> ZeroCopyFeatureProvider::featureValue(const std::string& name) const {
  return lookup(features_, name);
}

std::optional<ZeroCopyFeatureProvider> ZeroCopyFeatureProvider::chain(
    const coreml::MLFeatureProvider& source, const std::string& outputName, const std::string& inputName) {
  auto value = source.featureValue(outputName);
  if (!value) return std::nullopt;
  return ZeroCopyFeatureProvider({{inputName, *value}});
}

std::set<std::string> ZeroCopyDiarizerFeatureProvider::featureNames() const { return keysOf(features_); }

std::optional<coreml::MLFeatureValue> ZeroCopyDiarizerFeatureProvider::featureValue(
    const std::string& name) const {
  return lookup(features_, name);
}

// The map is taken by value, so the entry added below never shows up in the caller's own map.
std::optional<ZeroCopyDiarizerFeatureProvider> ZeroCopyDiarizerFeatureProvider::chain(
    const coreml::MLFeatureProvider& source, const std::string& outputName,
    const std::string& inputName, std::map<std::string, coreml::MLFeatureValue> additionalFeatures) {
  auto value = source.featureValue(outputName);
  if (!value) return std::nullopt;
  // Assignment replaces an entry already stored under inputName, so the chained output wins over
  // an additional feature of the same name.
  additionalFeatures[inputName] = *value;
  return ZeroCopyDiarizerFeatureProvider(std::move(additionalFeatures));
}

std::vector<ZeroCopyDiarizerFeatureProvider> ZeroCopyDiarizerFeatureProvider::batchProvider(
    const std::vector<std::shared_ptr<coreml::MLMultiArray>>& waveforms,
    const std::vector<std::shared_ptr<coreml::MLMultiArray>>& masks) {
  std::vector<ZeroCopyDiarizerFeatureProvider> providers;
  // Pairs are made by position: 3 waveforms and 2 masks give 2 providers, and the third waveform
  // is dropped without an error.
  const std::size_t n = std::min(waveforms.size(), masks.size());
  providers.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    providers.emplace_back(std::map<std::string, coreml::MLFeatureValue>{
        {"waveform", coreml::MLFeatureValue(waveforms[i])}, {"mask", coreml::MLFeatureValue(masks[i])}});
  return providers;
}

}  // namespace kelmora
