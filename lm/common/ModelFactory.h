#pragma once
// Turning a model, given as a local folder or as a model-hub repository, into a loaded
// ModelContext or a ready ModelContainer.
//
//   auto container = textFactory.loadContainer(folder, tokenizerLoader);   // no hub access
//   auto container = loadModelContainer(downloader, tokenizerLoader, configuration);
//
// `ModelFactory` is what a model family implements (`_load`, `modelRegistry`); the shared
// load steps are built on it. `ModelFactoryRegistry::shared()` finds the families by their
// class names in a table filled at start-up, and the free load functions try every family
// found, in order, returning the first success or the last failure.
//
// The hub fetcher, `RepositoryDownloader`, is an interface the caller hands in; nothing in
// this library implements it.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lm/common/ModelConfiguration.h"
#include "lm/common/ModelContainer.h"
#include "lm/common/ModelFactoryError.h"
#include "lm/common/ModelRegistries.h"

namespace lm {

class TokenizerLoader;  // loads a Tokenizer from a folder (the generation runtime's interface)

// Progress of a repository fetch.
struct RepositoryFetchProgress {
  std::int64_t completedUnitCount = 0;
  std::int64_t totalUnitCount = 0;
  double fractionCompleted() const {
    return totalUnitCount > 0 ? static_cast<double>(completedUnitCount) / static_cast<double>(totalUnitCount) : 0.0;
  }
};
using RepositoryFetchProgressHandler = std::function<void(const RepositoryFetchProgress&)>;

// Fetches the files of a model-hub repository that match the glob patterns into a local
// folder and returns that folder. The progress handler may be called from any thread.
class RepositoryDownloader {
 public:
  virtual ~RepositoryDownloader() = default;
  virtual std::filesystem::path fetchRepository(const std::string& id, const std::optional<std::string>& revision,
                                                const std::vector<std::string>& patterns, bool useLatest,
                                                const RepositoryFetchProgressHandler& progressHandler) = 0;
};

// "*.json", "*.jinja"
const std::vector<std::string>& tokenizerDownloadPatterns();
// "*.safetensors", "*.json", "*.jinja"
const std::vector<std::string>& modelDownloadPatterns();

// Turns a configuration into local folders: a folder is used as it is; a hub id is fetched
// with the model patterns and the caller's progress handler; a hub tokenizer source is
// fetched with the tokenizer patterns and a handler that ignores every report.
ResolvedModelConfiguration resolve(const ModelConfiguration& configuration, RepositoryDownloader& downloader,
                                   bool useLatest, const RepositoryFetchProgressHandler& progressHandler);

class ModelFactory {
 public:
  virtual ~ModelFactory() = default;

  // The family's known configurations.
  virtual AbstractModelRegistry& modelRegistry() = 0;
  // The family's own loading.
  virtual ModelContext _load(const ResolvedModelConfiguration& configuration, const TokenizerLoader& tokenizerLoader) = 0;
  // Puts a context into a new container with a new lock.
  virtual std::shared_ptr<ModelContainer> _wrap(const ModelContext& context);

  ModelConfiguration configuration(const std::string& id) { return modelRegistry().configuration(id); }
  bool contains(const std::string& id) { return modelRegistry().contains(id); }

  ModelContext load(RepositoryDownloader& downloader, const TokenizerLoader& tokenizerLoader,
                    const ModelConfiguration& configuration, bool useLatest = false,
                    const RepositoryFetchProgressHandler& progressHandler = {});
  std::shared_ptr<ModelContainer> loadContainer(RepositoryDownloader& downloader, const TokenizerLoader& tokenizerLoader,
                                                const ModelConfiguration& configuration, bool useLatest = false,
                                                const RepositoryFetchProgressHandler& progressHandler = {});
  // Local folder: no fetch; model and tokenizer folders are both `directory`.
  ModelContext load(const std::filesystem::path& directory, const TokenizerLoader& tokenizerLoader);
  std::shared_ptr<ModelContainer> loadContainer(const std::filesystem::path& directory,
                                                const TokenizerLoader& tokenizerLoader);
};

// Finds model families at run time by class name.
class ModelFactoryRegistry {
 public:
  using Trampoline = std::function<std::shared_ptr<ModelFactory>()>;

  // Made on first use with the two built-in lookups: the classes named
  // "Corvalvis.TrampolineModelFactory" and "Corvalm.TrampolineModelFactory".
  static ModelFactoryRegistry& shared();

  // Every trampoline in order, keeping the factories they return.
  std::vector<std::shared_ptr<ModelFactory>> modelFactories();
  void addTrampoline(Trampoline trampoline);

  // The table of named factory classes that the built-in lookups consult. A name that is not
  // in the table yields no factory.
  static void registerFactoryClass(const std::string& className, Trampoline modelFactory);
  static Trampoline lookUpFactoryClass(const std::string& className);

 private:
  ModelFactoryRegistry();
  std::mutex lock_;
  std::vector<Trampoline> trampolines_;
};

ModelContext loadModel(RepositoryDownloader& downloader, const TokenizerLoader& tokenizerLoader,
                       const ModelConfiguration& configuration, bool useLatest = false,
                       const RepositoryFetchProgressHandler& progressHandler = {});
std::shared_ptr<ModelContainer> loadModelContainer(RepositoryDownloader& downloader, const TokenizerLoader& tokenizerLoader,
                                                   const ModelConfiguration& configuration, bool useLatest = false,
                                                   const RepositoryFetchProgressHandler& progressHandler = {});
ModelContext loadModel(RepositoryDownloader& downloader, const TokenizerLoader& tokenizerLoader, const std::string& id,
                       const std::string& revision, bool useLatest = false,
                       const RepositoryFetchProgressHandler& progressHandler = {});
std::shared_ptr<ModelContainer> loadModelContainer(RepositoryDownloader& downloader, const TokenizerLoader& tokenizerLoader,
                                                   const std::string& id, const std::string& revision,
                                                   bool useLatest = false,
                                                   const RepositoryFetchProgressHandler& progressHandler = {});
ModelContext loadModel(const std::filesystem::path& directory, const TokenizerLoader& tokenizerLoader);
std::shared_ptr<ModelContainer> loadModelContainer(const std::filesystem::path& directory,
                                                   const TokenizerLoader& tokenizerLoader);

}  // namespace lm
