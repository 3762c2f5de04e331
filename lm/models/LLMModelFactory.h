#pragma once
// The text-model factory: a model folder in, a loaded ModelContext out. It reads
// "config.json" once, builds the architecture its "model_type" names through the type
// registry, settles the end-of-sequence ids ("generation_config.json" wins whole) and the
// tool-call format, loads the weights while the tokenizer loads on a second thread, and
// bundles model, tokenizer, configuration and the text input processor.
//
//   auto container = LLMModelFactory::shared()->loadContainer(folder, tokenizerLoader);
//
// Holds only its two registries; any number of threads may load through it at once.

#include <memory>

#include "lm/common/LanguageModel.h"
#include "lm/common/ModelFactory.h"
#include "lm/common/ModelRegistries.h"

namespace lm {

class LLMModelFactory : public ModelFactory {
 public:
  LLMModelFactory(ModelTypeRegistry<LanguageModel>& typeRegistry, AbstractModelRegistry& modelRegistry)
      : typeRegistry_(typeRegistry), modelRegistry_(modelRegistry) {}

  // The factory over LLMTypeRegistry::shared() and LLMRegistry::shared(), made once.
  static std::shared_ptr<LLMModelFactory> shared();

  ModelTypeRegistry<LanguageModel>& typeRegistry() { return typeRegistry_; }
  AbstractModelRegistry& modelRegistry() override { return modelRegistry_; }

  // Failures: ModelFactoryError::configurationFileError / configurationDecodingError for
  // "config.json", the registry's unsupportedModelType, the architecture's own refusal, the
  // weight loader's error (after the tokenizer thread has ended), the tokenizer loader's.
  ModelContext _load(const ResolvedModelConfiguration& configuration, const TokenizerLoader& tokenizerLoader) override;

 private:
  ModelTypeRegistry<LanguageModel>& typeRegistry_;
  AbstractModelRegistry& modelRegistry_;
};

// What the factory registry finds under the class name "Corvalm.TrampolineModelFactory".
class TrampolineModelFactory {
 public:
  static std::shared_ptr<ModelFactory> modelFactory() { return LLMModelFactory::shared(); }
  // Enters the class name in the factory registry's table; safe to call more than once.
  static void registerClass();
};

}  // namespace lm
