/*
 * Checks how a model is named, resolved to local folders, matched to a factory and held in a
 * container, without real weights or network access. Registries look configurations up by name,
 * resolve() turns one into local paths through a downloader, a factory builds a context from those
 * paths, and a container runs actions on that context one at a time. RecordingDownloader and
 * FakeFactory stand in for the network and for model construction. The factory registry is shared
 * state, so the test that fills it depends on the order of its steps.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "lm/common/ModelConfiguration.h"
#include "lm/common/ModelContainer.h"
#include "lm/common/ModelFactory.h"
#include "lm/common/ModelFactoryError.h"
#include "lm/common/ModelRegistries.h"
#include "lm/common/SerialAccess.h"
#include "lm/common/Tokenizer.h"
#include "lm/common/UserInputProcessor.h"
#include "platform/mlx/Ops.h"
#include "platform/testing/ExpectThrow.h"

namespace lm {
namespace {

using orvek::testing::expectThrowWhat;
using DirectoryError = ModelConfiguration::DirectoryError;

// A directory configuration takes its name from the last two path components, so
// "/data/models/qwen-4bit" becomes "models/qwen-4bit". A hub configuration keeps its id as the
// name and has no directory until it is resolved, so asking for one throws.
TEST(ModelConfigurationTest, NamesAndDirectories) {
  auto hub = ModelConfiguration::fromHub("org/model", "main");
  EXPECT_EQ(hub.name(), "org/model");
  expectThrowWhat<DirectoryError>([&] { hub.modelDirectory(); },
                                  "Model configuration 'org/model' has not been resolved to a local directory.");
  expectThrowWhat<DirectoryError>([&] { hub.tokenizerDirectory(); },
                                  "Model configuration 'org/model' has not been resolved to a local directory.");

  auto folder = ModelConfiguration::fromDirectory("/data/models/qwen-4bit");
  EXPECT_EQ(folder.name(), "models/qwen-4bit");
  EXPECT_EQ(folder.modelDirectory(), "/data/models/qwen-4bit");
  EXPECT_EQ(folder.tokenizerDirectory(), "/data/models/qwen-4bit");

  // The tokenizer source overrides only the tokenizer lookup. The model directory stays usable,
  // and the error names the tokenizer repository instead of the model.
  folder.tokenizerSource = TokenizerRepository{"org/tok", std::nullopt};
  EXPECT_EQ(folder.modelDirectory(), "/data/models/qwen-4bit");
  expectThrowWhat<DirectoryError>([&] { folder.tokenizerDirectory(); },
                                  "Tokenizer source 'org/tok' has not been resolved to a local directory.");

  // The reverse mix: the model is still remote, but a local tokenizer path can be answered without
  // resolving it.
  hub.tokenizerSource = std::filesystem::path("/tok");
  EXPECT_EQ(hub.tokenizerDirectory(), "/tok");

  // The trailing slash must not count as an empty last component, or the name would differ from
  // the one without the slash.
  auto resolved = ResolvedModelConfiguration::fromDirectory("/data/models/qwen-4bit/");
  EXPECT_EQ(resolved.name, "models/qwen-4bit");
  EXPECT_EQ(resolved.modelDirectory, resolved.tokenizerDirectory);
  EXPECT_TRUE(resolved.defaultPrompt.empty() && resolved.extraEOSTokens.empty() && resolved.eosTokenIds.empty());
  EXPECT_FALSE(resolved.toolCallFormat);

  // The same two tokens in a different order must compare equal.
  auto a = ModelConfiguration::fromHub("x", "main", std::nullopt, "", {"<a>", "<b>"});
  auto b = ModelConfiguration::fromHub("x", "main", std::nullopt, "", {"<b>", "<a>"});
  EXPECT_EQ(a, b);
  EXPECT_NE(a, ModelConfiguration::fromHub("x", "dev"));
}

// Entries are keyed by configuration name. Looking up an unknown id returns a hub configuration on
// "main" without storing it, which is why contains() is still false afterwards.
TEST(ModelRegistriesTest, AbstractModelRegistry) {
  AbstractModelRegistry registry({ModelConfiguration::fromHub("org/a", "main")});
  auto unknown = registry.configuration("org/unknown");
  EXPECT_EQ(unknown, ModelConfiguration::fromHub("org/unknown", "main"));
  EXPECT_FALSE(registry.contains("org/unknown"));

  // Registering a name again replaces the entry: the size stays 1 and the revision moves from
  // "main" to "v2".
  registry.registerConfigurations({ModelConfiguration::fromHub("org/a", "v2", std::nullopt, "hello")});
  EXPECT_EQ(registry.models().size(), 1u);
  EXPECT_EQ(std::get<HubRepository>(registry.configuration("org/a").id).revision, "v2");

  registry.registerConfigurations({ModelConfiguration::fromDirectory("/data/models/qwen")});
  EXPECT_TRUE(registry.contains("models/qwen"));
  EXPECT_FALSE(registry.contains("/data/models/qwen"));
}

// Type names match by exact case, a later registration replaces an earlier one, and whatever a
// creator throws reaches the caller unchanged.
TEST(ModelRegistriesTest, TypeRegistriesAreExact) {
  ModelTypeRegistry<int> registry;
  // Returning the byte count shows that the configuration bytes reach the creator: "abc" gives 3.
  registry.registerModelType("llama", [](const std::string& bytes) { return std::make_shared<int>(int(bytes.size())); });
  EXPECT_EQ(*registry.createModel("abc", "llama"), 3);
  expectThrowWhat<ModelFactoryError>([&] { registry.createModel("{}", "Llama"); }, "Unsupported model type: Llama");
  registry.registerModelType("llama", [](const std::string&) { return std::make_shared<int>(7); });
  EXPECT_EQ(*registry.createModel("abc", "llama"), 7);
  registry.registerModelType("bad", [](const std::string&) -> std::shared_ptr<int> { throw std::runtime_error("own"); });
  expectThrowWhat<std::runtime_error>([&] { registry.createModel("", "bad"); }, "own");

  ProcessorTypeRegistry processors;
  expectThrowWhat<ModelFactoryError>([&] { processors.createModel("{}", "vision", nullptr); },
                                     "Unsupported processor type: vision");
}

TEST(ModelFactoryErrorTest, Texts) {
  // Reads outer.inner before name, so the first failing field decides the message. With "{outer:
  // {}}" both fields are missing, yet only 'outer.inner' is reported. The inputs use unquoted keys
  // and single quotes, so they need the JSON5 parser.
  auto decodeError = [](const std::string& json) -> std::string {
    try {
      auto doc = parseJson5(json);
      JsonReader r(doc);
      r["outer"].require<std::int64_t>("inner");
      r.require<std::string>("name");
    } catch (const DecodingError& e) {
      return ModelFactoryError::configurationDecodingError("config.json", "models/m", e).what();
    }
    // Reached only when decoding succeeds; the empty text then fails the comparison in the caller.
    return "";
  };
  EXPECT_EQ(decodeError("{outer: {inner: 1}}"), "Failed to parse config.json for model 'models/m': Missing field 'name'");
  EXPECT_EQ(decodeError("{outer: {}}"), "Failed to parse config.json for model 'models/m': Missing field 'outer.inner'");
  EXPECT_EQ(decodeError("{outer: {inner: 'x'}}"),
            "Failed to parse config.json for model 'models/m': Type mismatch at 'outer.inner'");
  EXPECT_EQ(decodeError("{outer: {inner: null}}"),
            "Failed to parse config.json for model 'models/m': Missing value at 'outer.inner'");
  EXPECT_EQ(decodeError("not json"), "Failed to parse config.json for model 'models/m': Invalid JSON");
  // A fraction is still a number, so it is reported as invalid data for an integer field and not
  // as a type mismatch like 'x'.
  EXPECT_EQ(decodeError("{outer: {inner: 1.5}}"),
            "Failed to parse config.json for model 'models/m': Invalid data at 'outer.inner'");
  EXPECT_STREQ(ModelFactoryError::configurationFileError("config.json", "models/m", "gone").what(),
               "Error reading 'config.json' for model 'models/m': gone");
  EXPECT_STREQ(ModelFactoryError::noModelFactoryAvailable().what(),
               "No model factory available via ModelFactoryRegistry");
}

struct Fetch {
  std::string id;
  std::optional<std::string> revision;
  std::vector<std::string> patterns;
  bool reportedProgress;
};

// Downloads nothing: it notes the arguments of each fetch in call order and answers with a path
// made from the id, so "org/m" gives "/fetched/org/m".
class RecordingDownloader : public RepositoryDownloader {
 public:
  std::filesystem::path fetchRepository(const std::string& id, const std::optional<std::string>& revision,
                                        const std::vector<std::string>& patterns, bool,
                                        const RepositoryFetchProgressHandler& progress) override {
    bool reported = false;
    if (progress) {
      // One call per fetch lets the caller's handler count how many fetches were given that
      // handler.
      progress(RepositoryFetchProgress{1, 1});
      reported = reports > 0;
    }
    fetches.push_back({id, revision, patterns, reported});
    return "/fetched/" + id;
  }
  std::vector<Fetch> fetches;
  int reports = 0;
};

// Three cases share one downloader, so fetch counts accumulate: none for a purely local model, one
// after a remote tokenizer, two after a remote model.
TEST(ModelFactoryTest, ResolveFetchesOnlyWhatIsRemote) {
  RecordingDownloader downloader;
  int reports = 0;
  auto count = [&](const RepositoryFetchProgress&) { ++reports; };

  auto local = resolve(ModelConfiguration::fromDirectory("/m/a"), downloader, false, count);
  EXPECT_TRUE(downloader.fetches.empty());
  EXPECT_EQ(local.tokenizerDirectory, "/m/a");

  auto localHubTokenizer = resolve(
      ModelConfiguration::fromDirectory("/m/a", TokenizerRepository{"org/tok", "v1"}), downloader, false, count);
  // ASSERT stops the test here if the fetch is absent, since the next lines index into the vector.
  ASSERT_EQ(downloader.fetches.size(), 1u);
  EXPECT_EQ(downloader.fetches[0].patterns, (std::vector<std::string>{"*.json", "*.jinja"}));
  EXPECT_EQ(downloader.fetches[0].revision, "v1");
  // Tokenizer fetches do not report to the caller's progress handler; the count rises only with
  // the model fetch below.
  EXPECT_EQ(reports, 0);
  EXPECT_EQ(localHubTokenizer.tokenizerDirectory, "/fetched/org/tok");

  auto hub = resolve(ModelConfiguration::fromHub("org/m", "main"), downloader, false, count);
  // A hub model without its own tokenizer source needs a single fetch, whose folder serves as both
  // model and tokenizer directory.
  ASSERT_EQ(downloader.fetches.size(), 2u);
  EXPECT_EQ(downloader.fetches[1].patterns, (std::vector<std::string>{"*.safetensors", "*.json", "*.jinja"}));
  EXPECT_EQ(reports, 1);
  EXPECT_EQ(hub.modelDirectory, "/fetched/org/m");
  EXPECT_EQ(hub.tokenizerDirectory, "/fetched/org/m");
  EXPECT_EQ(hub.name, "org/m");
}

// Either throws the given text from _load or returns a context with nothing but the configuration
// set, which is enough to tell which folder was loaded.
class FakeFactory : public ModelFactory {
 public:
  explicit FakeFactory(std::string failure = {}) : failure_(std::move(failure)) {}
  AbstractModelRegistry& modelRegistry() override { return registry_; }
  ModelContext _load(const ResolvedModelConfiguration& c, const TokenizerLoader&) override {
    if (!failure_.empty()) throw std::runtime_error(failure_);
    ModelContext context;
    context.configuration = ModelConfiguration::fromDirectory(c.modelDirectory);
    return context;
  }

 private:
  std::string failure_;
  AbstractModelRegistry registry_;
};

TEST(ModelFactoryTest, FreeLoadFunctionsTryEveryFactory) {
  // Never used by the fake factories.
  struct : TokenizerLoader {
    std::shared_ptr<const Tokenizer> load(const std::filesystem::path&) const override { return nullptr; }
  } unusedLoader;
  const TokenizerLoader* loader = &unusedLoader;
  // Nothing registered under the two built-in class names (a name mapped to a lookup that
  // finds nothing counts as absent).
  ModelFactoryRegistry::registerFactoryClass("Corvalm.TrampolineModelFactory", [] { return nullptr; });
  expectThrowWhat<ModelFactoryError>([&] { loadModelContainer("/m/a", *loader); },
                                     "No model factory available via ModelFactoryRegistry");

  // The same class name is registered again, so this lookup replaces the empty one. With one
  // factory available, its own error must come through instead of the "no factory" message.
  ModelFactoryRegistry::registerFactoryClass("Corvalm.TrampolineModelFactory",
                                             [] { return std::make_shared<FakeFactory>("first failed"); });
  expectThrowWhat<std::runtime_error>([&] { loadModel("/m/a", *loader); }, "first failed");
  EXPECT_EQ(ModelFactoryRegistry::shared().modelFactories().size(), 1u);

  // The failing factory is still registered, so this load succeeds only if a failure makes the
  // search move on to another factory.
  ModelFactoryRegistry::shared().addTrampoline([] { return std::make_shared<FakeFactory>(); });
  auto container = loadModelContainer("/m/a", *loader);
  EXPECT_EQ(container->modelDirectory(), "/m/a");
  EXPECT_EQ(container->tokenizerDirectory(), "/m/a");

  ModelFactoryRegistry::shared().addTrampoline([] { return std::make_shared<FakeFactory>("last failed"); });
  EXPECT_EQ(loadModel("/m/b", *loader).configuration.name(), "m/b");  // second of three succeeds
  // Puts the name back to a lookup that finds nothing, so the failing factory is no longer reached
  // through it.
  ModelFactoryRegistry::registerFactoryClass("Corvalm.TrampolineModelFactory", [] { return nullptr; });
}

// The first action holds the container for 50 ms while three callers start about 0, 20 and 40 ms
// after it, so they queue in a known order. The vector has no lock of its own and relies on the
// container running one action at a time.
TEST(ModelContainerTest, PerformRunsActionsInCallOrder) {
  ModelContainer container(ModelContext{ModelConfiguration::fromDirectory("/m/a"), nullptr, nullptr, nullptr});
  std::vector<int> order;
  std::atomic<bool> firstRunning{false};
  std::string failure;
  std::thread first([&] {
    container.perform([&](ModelContext&) {
      firstRunning = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      order.push_back(0);
    });
  });
  while (!firstRunning) std::this_thread::yield();
  std::vector<std::thread> others;
  for (int i = 1; i <= 3; ++i) {
    // The loop variable is captured by value because it changes while the threads run.
    others.emplace_back([&, i] {
      try {
        container.perform([&](ModelContext&) {
          // Recorded before the throw, so 2 still appears in the order. The exception goes back to
          // this caller alone, and action 3 must still run.
          order.push_back(i);
          if (i == 2) throw std::runtime_error("action failed");
        });
      } catch (const std::runtime_error& e) {
        failure = e.what();
      }
    });
    // Let each caller queue before the next one asks.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  first.join();
  for (auto& t : others) {
    t.join();
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(failure, "action failed");
}

TEST(ModelContainerTest, UpdateChangesTheStoredContextAndPerformWorksOnACopy) {
  ModelContainer container(ModelContext{ModelConfiguration::fromHub("org/m", "main"), nullptr, nullptr, nullptr});
  expectThrowWhat<DirectoryError>([&] { container.modelDirectory(); },
                                  "Model configuration 'org/m' has not been resolved to a local directory.");
  // Assigning to the copy is lost when the action ends, so the stored name is still "org/m"; the
  // same assignment through update() persists.
  container.perform([](ModelContext& copy) { copy.configuration = ModelConfiguration::fromDirectory("/x/y"); });
  EXPECT_EQ(container.configuration().name(), "org/m");
  container.update([](ModelContext& stored) { stored.configuration = ModelConfiguration::fromDirectory("/x/y"); });
  EXPECT_EQ(container.modelDirectory(), "/x/y");

  int consumed = 0;
  // A unique_ptr cannot be copied, so this compiles only if the value is moved into the action.
  // The counter confirms a single run, and 41 + 1 gives 42.
  auto result = container.performNonSendable(std::make_unique<int>(41), [&](ModelContext&, std::unique_ptr<int> v) {
    ++consumed;
    return *v + 1;
  });
  EXPECT_EQ(result, 42);
  EXPECT_EQ(consumed, 1);
  EXPECT_EQ(container.perform(5, [](ModelContext&, int& v) { return v * 2; }), 10);

  struct Processor : UserInputProcessor {
    LMInput prepare(const UserInput&) override { return LMInput(mx::zeros({1, 1})); }
  };
  // Comparing pointers shows that the container hands back this very object and not a copy.
  auto replacement = std::make_shared<Processor>();
  container.update([&](ModelContext& stored) { stored.processor = replacement; });
  EXPECT_EQ(container.processor(), replacement);
}

}  // namespace
}  // namespace lm
