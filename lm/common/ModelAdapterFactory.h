#pragma once
// Turns an adapter named by a ModelConfiguration (a local folder or a hub repository) into a
// ready ModelAdapter: fetches the repository when needed, reads "fine_tune_type" from the
// folder's "adapter_config.json" and asks a registry of adapter kinds to build it.
//
//   auto adapter = lm::ModelAdapterFactory::shared().load(downloader,
//                                                          ModelConfiguration::fromDirectory(dir));
//   lm::load(model, *adapter);
//
// The registry's lock guards its table and is never held while a creator runs.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "lm/common/LoRAContainer.h"
#include "lm/common/ModelConfiguration.h"
#include "lm/common/ModelFactory.h"

namespace lm {

using ModelAdapterCreator = std::function<std::shared_ptr<ModelAdapter>(const std::filesystem::path&)>;

class ModelAdapterTypeRegistry {
 public:
  ModelAdapterTypeRegistry() = default;
  explicit ModelAdapterTypeRegistry(std::map<std::string, ModelAdapterCreator> creators);
  // Replaces any earlier creator of the type.
  void registerAdapterType(const std::string& type, ModelAdapterCreator creator);
  // The creator of the type (exact match) run on the folder; an unknown type throws
  // ModelAdapterError::unsupportedAdapterType.
  std::shared_ptr<ModelAdapter> createAdapter(const std::filesystem::path& directory,
                                              const std::string& adapterType) const;

 private:
  mutable std::mutex lock_;
  std::map<std::string, ModelAdapterCreator> creators_;
};

class ModelAdapterFactory {
 public:
  // The common factory, made on first use; its registry knows "lora" and "dora" (both read by
  // LoRAContainer::fromDirectory).
  static ModelAdapterFactory& shared();
  explicit ModelAdapterFactory(std::shared_ptr<ModelAdapterTypeRegistry> registry);

  // A local folder is used as it is (the downloader is not called); a hub id is fetched with
  // the model patterns, the caller's useLatest flag and progress handler.
  std::shared_ptr<ModelAdapter> load(RepositoryDownloader& downloader, const ModelConfiguration& configuration,
                                     bool useLatest = false,
                                     const RepositoryFetchProgressHandler& progressHandler = nullptr) const;

  ModelAdapterTypeRegistry& registry() const { return *registry_; }

 private:
  std::shared_ptr<ModelAdapterTypeRegistry> registry_;
};

}  // namespace lm
