/*
 * Keeps the lookup tables behind the model factories: configurations by name, and processor
 * creators by type. Every method locks its registry's mutex for its whole body, and the getters
 * return copies, so callers work on results without holding a lock.
 */
#include "lm/common/ModelRegistries.h"

namespace lm {

AbstractModelRegistry::AbstractModelRegistry(const std::vector<ModelConfiguration>& modelConfigurations) {
  // No lock is needed, as no other thread can know the object during construction.
  // insert_or_assign lets a later duplicate win without requiring a default-constructible
  // configuration.
  for (const auto& c : modelConfigurations) registry_.insert_or_assign(c.name(), c);
}

void AbstractModelRegistry::registerConfigurations(const std::vector<ModelConfiguration>& configurations) {
  std::lock_guard<std::mutex> guard(lock_);
  for (const auto& c : configurations) registry_.insert_or_assign(c.name(), c);
}

ModelConfiguration AbstractModelRegistry::configuration(const std::string& id) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = registry_.find(id);
  if (it != registry_.end()) return it->second;
  // An unknown id is not an error here; use contains to tell a registered configuration from this
  // fallback.
  return ModelConfiguration::fromHub(id, "main");
}

bool AbstractModelRegistry::contains(const std::string& id) const {
  std::lock_guard<std::mutex> guard(lock_);
  return registry_.count(id) != 0;
}

std::vector<ModelConfiguration> AbstractModelRegistry::models() const {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<ModelConfiguration> out;
  out.reserve(registry_.size());
  for (const auto& [name, c] : registry_) out.push_back(c);
  return out;
}

void ProcessorTypeRegistry::registerProcessorType(const std::string& processorType, Creator creator) {
  std::lock_guard<std::mutex> guard(serial_);
  creators_[processorType] = std::move(creator);
}

std::shared_ptr<UserInputProcessor> ProcessorTypeRegistry::createModel(const std::string& configuration,
                                                                       const std::string& processorType,
                                                                       std::shared_ptr<const Tokenizer> tokenizer) {
  std::lock_guard<std::mutex> guard(serial_);
  auto it = creators_.find(processorType);
  if (it == creators_.end()) throw ModelFactoryError::unsupportedProcessorType(processorType);
  // The creator runs with the lock held, so processors are built one at a time. If it throws, the
  // guard still releases the lock.
  return it->second(configuration, std::move(tokenizer));
}

std::map<std::string, ProcessorTypeRegistry::Creator> ProcessorTypeRegistry::creators() const {
  std::lock_guard<std::mutex> guard(serial_);
  return creators_;
}

void ProcessorTypeRegistry::setCreators(std::map<std::string, Creator> creators) {
  std::lock_guard<std::mutex> guard(serial_);
  // Replaces the whole table: types missing from the new map become unsupported.
  creators_ = std::move(creators);
}

}  // namespace lm
