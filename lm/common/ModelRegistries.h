#pragma once
// The registries the model factories stand on.
//
//   AbstractModelRegistry: known model configurations of a family, keyed by their name().
//   ModelTypeRegistry<T>: "model_type" string -> function building the architecture from the
//     bytes of "config.json". Its operations never overlap: a creator runs inside
//     createModel while the registry is held, so two models are never built at once through
//     one registry.
//   ProcessorTypeRegistry: processor type -> function building a UserInputProcessor.
//
// Lookups are exact and case-sensitive. None of the locks is re-entrant: creators must not
// call back into their registry.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lm/common/ModelConfiguration.h"
#include "lm/common/ModelFactoryError.h"
#include "lm/common/UserInputProcessor.h"

namespace lm {

class Tokenizer;           // the generation runtime's tokenizer interface

class AbstractModelRegistry {
 public:
  AbstractModelRegistry() = default;
  // Every configuration under its name; with repeated names the later one is kept.
  explicit AbstractModelRegistry(const std::vector<ModelConfiguration>& modelConfigurations);
  virtual ~AbstractModelRegistry() = default;

  // Stores each configuration under its name, replacing one stored under the same name; the
  // whole list is stored under one hold of the lock.
  void registerConfigurations(const std::vector<ModelConfiguration>& configurations);
  // The stored configuration, or a new hub configuration for `id` with revision "main"
  // (returned, not stored).
  ModelConfiguration configuration(const std::string& id) const;
  bool contains(const std::string& id) const;
  // A snapshot of every stored configuration, in no defined order.
  std::vector<ModelConfiguration> models() const;

 private:
  mutable std::mutex lock_;
  std::map<std::string, ModelConfiguration> registry_;
};

template <class T>
class ModelTypeRegistry {
 public:
  using Creator = std::function<std::shared_ptr<T>(const std::string& configuration)>;

  ModelTypeRegistry() = default;
  explicit ModelTypeRegistry(std::map<std::string, Creator> creators) : creators_(std::move(creators)) {}

  void registerModelType(const std::string& modelType, Creator creator) {
    std::lock_guard<std::mutex> guard(serial_);
    creators_[modelType] = std::move(creator);
  }

  // Runs the creator of `modelType` on the bytes; its failure passes through unchanged. A
  // type without a creator fails with ModelFactoryError::unsupportedModelType.
  std::shared_ptr<T> createModel(const std::string& configuration, const std::string& modelType) {
    std::lock_guard<std::mutex> guard(serial_);
    auto it = creators_.find(modelType);
    if (it == creators_.end()) throw ModelFactoryError::unsupportedModelType(modelType);
    return it->second(configuration);
  }

  std::map<std::string, Creator> creators() const {
    std::lock_guard<std::mutex> guard(serial_);
    return creators_;
  }
  void setCreators(std::map<std::string, Creator> creators) {
    std::lock_guard<std::mutex> guard(serial_);
    creators_ = std::move(creators);
  }

 private:
  mutable std::mutex serial_;
  std::map<std::string, Creator> creators_;
};

class ProcessorTypeRegistry {
 public:
  using Creator = std::function<std::shared_ptr<UserInputProcessor>(const std::string& configuration,
                                                                    std::shared_ptr<const Tokenizer> tokenizer)>;

  ProcessorTypeRegistry() = default;
  explicit ProcessorTypeRegistry(std::map<std::string, Creator> creators) : creators_(std::move(creators)) {}

  void registerProcessorType(const std::string& processorType, Creator creator);
  // Unknown types fail with ModelFactoryError::unsupportedProcessorType.
  std::shared_ptr<UserInputProcessor> createModel(const std::string& configuration,
                                                  const std::string& processorType,
                                                  std::shared_ptr<const Tokenizer> tokenizer);
  std::map<std::string, Creator> creators() const;
  void setCreators(std::map<std::string, Creator> creators);

 private:
  mutable std::mutex serial_;
  std::map<std::string, Creator> creators_;
};

}  // namespace lm
