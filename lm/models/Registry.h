#pragma once
// The text-model type registry: "model_type" of a folder's "config.json" -> the creator that
// decodes the architecture's configuration record from the file's bytes and builds the model.
//
//   auto model = LLMTypeRegistry::shared().createModel(configBytes, "qwen3");
//
// The table lists every model type the text-model factory knows. Types whose architecture
// is not built in this library yet are listed too; creating one fails with
// ModelFactoryError::unsupportedModelType, exactly like a string that is not listed.
// Lookups are exact and case-sensitive; creators run one at a time (the registry is serial).

#include <string>
#include <vector>

#include "lm/common/LanguageModel.h"
#include "lm/common/ModelRegistries.h"

namespace lm {

class LLMTypeRegistry {
 public:
  LLMTypeRegistry() = delete;
  // Built once, on first use, from the table; lives until the process ends.
  static ModelTypeRegistry<LanguageModel>& shared();
  // Every listed "model_type", sorted.
  static std::vector<std::string> modelTypes();
};

}  // namespace lm
