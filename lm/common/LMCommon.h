#pragma once
// lm/common: what every language-model architecture stands on.
//
//   auto base = lm::JSONDecoder::json5().decode<lm::BaseConfiguration>(configBytes);
//   auto model = typeRegistry.createModel(configBytes, base.modelType);
//   lm::loadWeights(folder, *model, std::nullopt, base.perLayerQuantization());
//   auto caches = model->newCache(std::nullopt);
//   auto logits = (*model)(tokens, &caches);
//
// Configuration files (JSON5 reader, BaseConfiguration, lenient values), model
// configurations and their resolution, the model context and container with its
// first-come lock, the generic factory and the registries, the language-model interfaces,
// weight loading, the key-value caches with their masks and prompt-cache files, cached
// attention, rotary embeddings, expert switch layers and the Gemma helpers.
//
// Threading: configuration values are plain values; registries and the container lock for
// themselves; models, caches and layers take no locks and are used by one caller at a time
// (the container serialises all use of a loaded model). Logging goes to standard error.

#include "lm/common/Attention.h"
#include "lm/common/AttentionMask.h"
#include "lm/common/ArraysCache.h"
#include "lm/common/BaseConfiguration.h"
#include "lm/common/CacheList.h"
#include "lm/common/ChunkedKVCache.h"
#include "lm/common/Gemma.h"
#include "lm/common/GemmaNorm.h"
#include "lm/common/GenerateParameters.h"
#include "lm/common/JSONDecoder.h"
#include "lm/common/KVCache.h"
#include "lm/common/LanguageModel.h"
#include "lm/common/LenientValues.h"
#include "lm/common/ModelConfiguration.h"
#include "lm/common/ModelContainer.h"
#include "lm/common/ModelFactory.h"
#include "lm/common/ModelFactoryError.h"
#include "lm/common/ModelRegistries.h"
#include "lm/common/PromptCache.h"
#include "lm/common/QuantizedKVCache.h"
#include "lm/common/RoPE.h"
#include "lm/common/RotatingKVCache.h"
#include "lm/common/SerialAccess.h"
#include "lm/common/SwitchLayers.h"
#include "lm/common/ToolCallFormat.h"
#include "lm/common/WeightLoading.h"
