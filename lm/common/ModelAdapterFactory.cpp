/*
 * Builds a model adapter from a configuration by finding its folder, reading the fine-tune type
 * there and looking up a creator for that type. The factory holds a shared registry, so types
 * registered through it are seen by later loads. The folder has to be settled first, because the
 * type is read from a file inside it.
 */
#include "lm/common/ModelAdapterFactory.h"

#include "lm/common/JSONDecoder.h"

namespace lm {

ModelAdapterTypeRegistry::ModelAdapterTypeRegistry(std::map<std::string, ModelAdapterCreator> creators)
    : creators_(std::move(creators)) {}

void ModelAdapterTypeRegistry::registerAdapterType(const std::string& type, ModelAdapterCreator creator) {
  std::lock_guard<std::mutex> guard(lock_);
  creators_[type] = std::move(creator);
}

std::shared_ptr<ModelAdapter> ModelAdapterTypeRegistry::createAdapter(const std::filesystem::path& directory,
                                                                      const std::string& adapterType) const {
  // The creator is copied out so that it can run after the lock is released; a slow load then
  // doesn't block other lookups, and a creator may itself use the registry without deadlocking. An
  // entry registered with an empty function ends up in the same error as a missing one.
  ModelAdapterCreator creator;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = creators_.find(adapterType);
    if (it != creators_.end()) creator = it->second;
  }
  if (!creator) throw ModelAdapterError::unsupportedAdapterType(adapterType);
  return creator(directory);
}

namespace {
struct ModelAdapterBaseConfiguration {
  std::string fineTuneType;
  static ModelAdapterBaseConfiguration decode(const JsonReader& r) {
    return {r.require<std::string>("fine_tune_type")};
  }
};

std::shared_ptr<ModelAdapter> loraCreator(const std::filesystem::path& directory) {
  return std::make_shared<LoRAContainer>(LoRAContainer::fromDirectory(directory));
}
}  // namespace

ModelAdapterFactory& ModelAdapterFactory::shared() {
  // Both names map to one creator, so the type string only selects the entry and is not passed on;
  // the creator receives just the folder.
  static ModelAdapterFactory factory(std::make_shared<ModelAdapterTypeRegistry>(
      std::map<std::string, ModelAdapterCreator>{{"lora", loraCreator}, {"dora", loraCreator}}));
  return factory;
}

ModelAdapterFactory::ModelAdapterFactory(std::shared_ptr<ModelAdapterTypeRegistry> registry)
    : registry_(std::move(registry)) {}

std::shared_ptr<ModelAdapter> ModelAdapterFactory::load(RepositoryDownloader& downloader,
                                                        const ModelConfiguration& configuration, bool useLatest,
                                                        const RepositoryFetchProgressHandler& progressHandler) const {
  std::filesystem::path directory;
  // The variant has two alternatives, so when it holds no folder the std::get below can rely on a
  // hub repository.
  if (const auto* folder = std::get_if<std::filesystem::path>(&configuration.id)) {
    directory = *folder;
  } else {
    const auto& hub = std::get<HubRepository>(configuration.id);
    directory = downloader.fetchRepository(hub.id, hub.revision, modelDownloadPatterns(), useLatest, progressHandler);
  }
  auto document = readAdapterConfigurationDocument(directory);
  auto base = JsonReader(document).decode<ModelAdapterBaseConfiguration>();
  return registry_->createAdapter(directory, base.fineTuneType);
}

}  // namespace lm
