/*
 * Loads a model by asking a list of model families in turn until one succeeds. The free load
 * functions go through tryEachFactory, which gets the factories from the shared registry; each
 * factory turns the configuration into local folders with resolve, passes them to its own _load
 * and, for the container forms, puts the result through _wrap. Two mutexes are involved: one
 * guards the registry's list of trampolines, the other the table of named classes that the
 * built-in trampolines consult. Neither is held while a model loads.
 */
#include "lm/common/ModelFactory.h"

#include <exception>

namespace lm {

const std::vector<std::string>& tokenizerDownloadPatterns() {
  static const std::vector<std::string> patterns = {"*.json", "*.jinja"};
  return patterns;
}

const std::vector<std::string>& modelDownloadPatterns() {
  static const std::vector<std::string> patterns = [] {
    std::vector<std::string> p = {"*.safetensors"};
    // Taking over the tokenizer patterns lets the model folder double as the tokenizer folder,
    // which is the default in resolve.
    for (const auto& t : tokenizerDownloadPatterns()) p.push_back(t);
    return p;
  }();
  return patterns;
}

// The model is settled before the tokenizer, so a failed model fetch throws before any tokenizer
// fetch starts. A fetch error is not caught here and reaches the caller.
ResolvedModelConfiguration resolve(const ModelConfiguration& configuration, RepositoryDownloader& downloader,
                                   bool useLatest, const RepositoryFetchProgressHandler& progressHandler) {
  std::filesystem::path modelDirectory;
  if (const auto* hub = std::get_if<HubRepository>(&configuration.id)) {
    modelDirectory = downloader.fetchRepository(hub->id, hub->revision, modelDownloadPatterns(), useLatest,
                                                progressHandler);
  } else {
    modelDirectory = std::get<std::filesystem::path>(configuration.id);
  }
  // Without a tokenizer source of its own, the configuration takes its tokenizer from the model's
  // folder.
  std::filesystem::path tokenizerDirectory = modelDirectory;
  if (configuration.tokenizerSource) {
    if (const auto* repo = std::get_if<TokenizerRepository>(&*configuration.tokenizerSource)) {
      tokenizerDirectory = downloader.fetchRepository(repo->id, repo->revision, tokenizerDownloadPatterns(),
                                                      useLatest, [](const RepositoryFetchProgress&) {});
    } else {
      tokenizerDirectory = std::get<std::filesystem::path>(*configuration.tokenizerSource);
    }
  }
  return configuration.resolved(modelDirectory, tokenizerDirectory);
}

std::shared_ptr<ModelContainer> ModelFactory::_wrap(const ModelContext& context) {
  return std::make_shared<ModelContainer>(context);
}

ModelContext ModelFactory::load(RepositoryDownloader& downloader, const TokenizerLoader& tokenizerLoader,
                                const ModelConfiguration& configuration, bool useLatest,
                                const RepositoryFetchProgressHandler& progressHandler) {
  // If resolving throws, _load is never entered.
  return _load(resolve(configuration, downloader, useLatest, progressHandler), tokenizerLoader);
}

std::shared_ptr<ModelContainer> ModelFactory::loadContainer(RepositoryDownloader& downloader,
                                                            const TokenizerLoader& tokenizerLoader,
                                                            const ModelConfiguration& configuration, bool useLatest,
                                                            const RepositoryFetchProgressHandler& progressHandler) {
  // Going through load and the virtual _wrap means that a family overriding _load or _wrap changes
  // this path too.
  return _wrap(load(downloader, tokenizerLoader, configuration, useLatest, progressHandler));
}

ModelContext ModelFactory::load(const std::filesystem::path& directory, const TokenizerLoader& tokenizerLoader) {
  return _load(ResolvedModelConfiguration::fromDirectory(directory), tokenizerLoader);
}

std::shared_ptr<ModelContainer> ModelFactory::loadContainer(const std::filesystem::path& directory,
                                                            const TokenizerLoader& tokenizerLoader) {
  return _wrap(load(directory, tokenizerLoader));
}

namespace {

struct FactoryClassTable {
  std::mutex lock;
  std::map<std::string, ModelFactoryRegistry::Trampoline> classes;
};

// The table is built on first call, so code running during static initialisation in another source
// file can register a class whatever the initialisation order.
FactoryClassTable& factoryClassTable() {
  static FactoryClassTable table;
  return table;
}

// The name is captured by value and looked up at each call, not when the trampoline is made. A
// class registered after the registry was created is therefore still found by the next
// modelFactories call.
ModelFactoryRegistry::Trampoline builtInLookup(const std::string& className) {
  return [className]() -> std::shared_ptr<ModelFactory> {
    auto trampoline = ModelFactoryRegistry::lookUpFactoryClass(className);
    // An empty function means the name is not registered; calling it would throw
    // std::bad_function_call, so a null factory is returned, which modelFactories leaves out.
    if (!trampoline) return nullptr;
    // The lookup returned a copy and has released the table's lock, so the class's own function
    // may itself use the table.
    return trampoline();
  };
}

// Tries every factory in order; the first success wins, the last failure is rethrown.
template <class F>
auto tryEachFactory(F&& attempt) {
  // The factories come back by value and the registry lock is already released, so long loads do
  // not block addTrampoline. An exception thrown by a trampoline here lies outside the try below
  // and ends the whole call.
  auto factories = ModelFactoryRegistry::shared().modelFactories();
  // This check also guarantees that the loop runs at least once, so the pointer rethrown at the
  // end is never null.
  if (factories.empty()) throw ModelFactoryError::noModelFactoryAvailable();
  std::exception_ptr last;
  for (const auto& factory : factories) {
    try {
      // The result type is deduced from the attempt, which lets one template serve both contexts
      // and containers.
      return attempt(*factory);
    } catch (...) {
      // Each failure replaces the one before it. With two factories, where the first throws an
      // unsupported type and the second a file error, the caller sees only the file error. Any
      // exception, a failed download included, moves on to the next factory, which repeats the
      // attempt from its start.
      last = std::current_exception();
    }
  }
  std::rethrow_exception(last);
}

}  // namespace

// The order here is the order of trying. Trampolines added later go behind these two and are
// reached only when the earlier families are absent or fail.
ModelFactoryRegistry::ModelFactoryRegistry()
    : trampolines_{builtInLookup("Corvalvis.TrampolineModelFactory"),
                   builtInLookup("Corvalm.TrampolineModelFactory")} {}

ModelFactoryRegistry& ModelFactoryRegistry::shared() {
  static ModelFactoryRegistry registry;
  return registry;
}

// Runs every trampoline anew on each call while lock_ is held. A trampoline must not call
// modelFactories or addTrampoline on the same registry, because std::mutex cannot be locked twice
// by one thread. The built-in ones take the table's lock inside this one, so code holding the
// table's lock must not ask for this one.
std::vector<std::shared_ptr<ModelFactory>> ModelFactoryRegistry::modelFactories() {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<std::shared_ptr<ModelFactory>> out;
  for (const auto& trampoline : trampolines_) {
    if (auto factory = trampoline()) out.push_back(std::move(factory));
  }
  return out;
}

// The trampoline must hold a callable, since modelFactories invokes it without testing it first.
void ModelFactoryRegistry::addTrampoline(Trampoline trampoline) {
  std::lock_guard<std::mutex> guard(lock_);
  trampolines_.push_back(std::move(trampoline));
}

void ModelFactoryRegistry::registerFactoryClass(const std::string& className, Trampoline modelFactory) {
  auto& table = factoryClassTable();
  std::lock_guard<std::mutex> guard(table.lock);
  // Registering a name again replaces the earlier function; factories already handed out are
  // unaffected.
  table.classes[className] = std::move(modelFactory);
}

ModelFactoryRegistry::Trampoline ModelFactoryRegistry::lookUpFactoryClass(const std::string& className) {
  auto& table = factoryClassTable();
  std::lock_guard<std::mutex> guard(table.lock);
  auto it = table.classes.find(className);
  if (it == table.classes.end()) return nullptr;
  // Returns a copy, so the caller can run it after the lock is gone, even if the entry is replaced
  // meanwhile.
  return it->second;
}

ModelContext loadModel(RepositoryDownloader& downloader, const TokenizerLoader& tokenizerLoader,
                       const ModelConfiguration& configuration, bool useLatest,
                       const RepositoryFetchProgressHandler& progressHandler) {
  // Capturing by reference is sound because every attempt finishes before tryEachFactory returns.
  return tryEachFactory([&](ModelFactory& f) {
    return f.load(downloader, tokenizerLoader, configuration, useLatest, progressHandler);
  });
}

std::shared_ptr<ModelContainer> loadModelContainer(RepositoryDownloader& downloader, const TokenizerLoader& tokenizerLoader,
                                                   const ModelConfiguration& configuration, bool useLatest,
                                                   const RepositoryFetchProgressHandler& progressHandler) {
  return tryEachFactory([&](ModelFactory& f) {
    return f.loadContainer(downloader, tokenizerLoader, configuration, useLatest, progressHandler);
  });
}

ModelContext loadModel(RepositoryDownloader& downloader, const TokenizerLoader& tokenizerLoader, const std::string& id,
                       const std::string& revision, bool useLatest,
                       const RepositoryFetchProgressHandler& progressHandler) {
  return tryEachFactory([&](ModelFactory& f) {
    // The id and revision become a hub configuration afresh in each attempt, so the factories
    // share no configuration object.
    return f.load(downloader, tokenizerLoader, ModelConfiguration::fromHub(id, revision), useLatest, progressHandler);
  });
}

std::shared_ptr<ModelContainer> loadModelContainer(RepositoryDownloader& downloader, const TokenizerLoader& tokenizerLoader,
                                                   const std::string& id, const std::string& revision,
                                                   bool useLatest,
                                                   const RepositoryFetchProgressHandler& progressHandler) {
  return tryEachFactory([&](ModelFactory& f) {
    return f.loadContainer(downloader, tokenizerLoader, ModelConfiguration::fromHub(id, revision), useLatest,
                           progressHandler);
  });
}

ModelContext loadModel(const std::filesystem::path& directory, const TokenizerLoader& tokenizerLoader) {
  // With a folder there is no downloader, so trying a further family costs no fetch.
  return tryEachFactory([&](ModelFactory& f) { return f.load(directory, tokenizerLoader); });
}

std::shared_ptr<ModelContainer> loadModelContainer(const std::filesystem::path& directory,
                                                   const TokenizerLoader& tokenizerLoader) {
  return tryEachFactory([&](ModelFactory& f) { return f.loadContainer(directory, tokenizerLoader); });
}

}  // namespace lm
