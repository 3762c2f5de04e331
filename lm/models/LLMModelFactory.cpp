/*
 * Turns a resolved model folder into a ready ModelContext. The bytes of the configuration file are
 * read once and serve the size check, the base decode, the architecture's constructor and the
 * tool-call inference. The weights then fill the built model on the calling thread while a second
 * thread loads the tokenizer, and both must finish before the message generator and input
 * processor can be made. A failure at any of these stages leaves by exception, so no partly loaded
 * context is returned.
 */
#include "lm/models/LLMModelFactory.h"

#include <exception>
#include <future>
#include <optional>
#include <set>
#include <string>

#include "lm/common/BaseConfiguration.h"
#include "lm/common/ConfigurationLimits.h"
#include "lm/common/JSONDecoder.h"
#include "lm/common/LenientValues.h"
#include "lm/common/Tokenizer.h"
#include "lm/common/WeightLoading.h"
#include "lm/models/KnownModels.h"
#include "lm/models/LLMModel.h"
#include "lm/models/LLMUserInputProcessor.h"
#include "lm/models/Registry.h"
#include "lm/models/ToolCallInference.h"
#include "platform/tasks/Cancellation.h"

namespace lm {

namespace {

const char* const kConfigFile = "config.json";

// Ids from the generation file replace the base ids and are not merged with them: base {2} with
// generation {7} gives {7}. A generation file that decodes but lacks the field leaves the base set
// as it was.
std::set<std::int64_t> endOfSequenceIds(const BaseConfiguration& base, const std::filesystem::path& directory) {
  std::set<std::int64_t> ids;
  if (base.eosTokenIds) ids.insert(base.eosTokenIds->values.begin(), base.eosTokenIds->values.end());
  try {
    const std::string bytes = readFileBytes((directory / "generation_config.json").string());
    auto generation = JSONDecoder::json5().decode<GenerationConfigFile>(bytes);
    if (generation.eosTokenIds) ids = std::set<std::int64_t>(generation.eosTokenIds->values.begin(),
                                                             generation.eosTokenIds->values.end());
  } catch (const std::exception&) {
    // Absent, unreadable or undecodable: the "config.json" ids stand.
  }
  return ids;
}

}  // namespace

std::shared_ptr<LLMModelFactory> LLMModelFactory::shared() {
  static const auto factory = std::make_shared<LLMModelFactory>(LLMTypeRegistry::shared(), LLMRegistry::shared());
  return factory;
}

ModelContext LLMModelFactory::_load(const ResolvedModelConfiguration& configuration,
                                    const TokenizerLoader& tokenizerLoader) {
  std::string bytes;
  const auto configPath = configuration.modelDirectory / kConfigFile;
  if (std::filesystem::is_directory(configPath)) {
    throw ModelFactoryError::configurationFileError(kConfigFile, configuration.name,
                                                    "The file \"" + configPath.string() + "\" is a directory.");
  }
  try {
    bytes = readFileBytes(configPath.string());
  } catch (const std::exception& e) {
    throw ModelFactoryError::configurationFileError(kConfigFile, configuration.name, e.what());
  }

  BaseConfiguration base;
  // A DecodingError from either the size check or the decode is reported against the configuration
  // file; other exceptions pass through as they are.
  try {
    // The sizes first: nothing is built from a configuration that implies too much.
    checkConfigurationSizes(bytes, configuration.modelDirectory);
    base = JSONDecoder::json5().decode<BaseConfiguration>(bytes);
  } catch (const DecodingError& e) {
    throw ModelFactoryError::configurationDecodingError(kConfigFile, configuration.name, e);
  }

  std::shared_ptr<LanguageModel> model;
  try {
    model = typeRegistry_.createModel(bytes, base.modelType);
  } catch (const DecodingError& e) {
    throw ModelFactoryError::configurationDecodingError(kConfigFile, configuration.name, e);
  }

  ResolvedModelConfiguration working = configuration;
  working.eosTokenIds = endOfSequenceIds(base, configuration.modelDirectory);
  // A format already set in the configuration takes precedence; inference only fills a gap.
  if (!working.toolCallFormat) working.toolCallFormat = inferToolCallFormat(base.modelType, bytes);

  // The tokenizer loads on its own thread while the weights load here; it never outlives
  // this call.
  tasks::CancellationSource tokenizerCancellation;
  // The task holds references to this call's arguments, so every way out of the function has to
  // wait for it first.
  auto tokenizerTask = std::async(std::launch::async, [&tokenizerLoader, &configuration,
                                                       token = tokenizerCancellation.token()] {
    tasks::CancellationScope scope(token);
    return tokenizerLoader.load(configuration.tokenizerDirectory);
  });
  try {
    loadWeights(configuration.modelDirectory, *model, std::nullopt, base.perLayerQuantization());
  } catch (...) {
    // Cancelling before waiting lets a loader that checks its token stop early. The tokenizer's
    // own result or error is dropped here, and the weight error is the one rethrown.
    tokenizerCancellation.cancel();
    tokenizerTask.wait();
    throw;
  }
  // Blocks until the tokenizer is ready and rethrows whatever its loader threw, which therefore
  // surfaces only after the weights have loaded.
  std::shared_ptr<const Tokenizer> tokenizer = tokenizerTask.get();

  std::shared_ptr<MessageGenerator> generator;
  // The registry hands back the general LanguageModel type, so an architecture outside LLMModel
  // still gets a usable generator.
  if (auto* textModel = dynamic_cast<LLMModel*>(model.get())) {
    generator = textModel->messageGenerator(*tokenizer);
  } else {
    generator = std::make_shared<DefaultMessageGenerator>();
  }

  std::optional<TokenizerSource> tokenizerSource;
  // Paths are compared by spelling, not by what they point to, so two spellings of one folder
  // count as a separate tokenizer source.
  if (configuration.tokenizerDirectory != configuration.modelDirectory) {
    tokenizerSource = TokenizerSource(configuration.tokenizerDirectory);
  }
  ModelConfiguration modelConfiguration =
      ModelConfiguration::fromDirectory(configuration.modelDirectory, tokenizerSource, configuration.defaultPrompt,
                                        configuration.extraEOSTokens, working.eosTokenIds, working.toolCallFormat);

  ModelContext context{modelConfiguration, model,
                       std::make_shared<LLMUserInputProcessor>(tokenizer, modelConfiguration, generator),
                       tokenizer};
  return context;
}

// The lambda defers the work: the shared factory is fetched when the table entry is called, not
// when it is registered.
void TrampolineModelFactory::registerClass() {
  ModelFactoryRegistry::registerFactoryClass("Corvalm.TrampolineModelFactory", [] { return modelFactory(); });
}

}  // namespace lm
