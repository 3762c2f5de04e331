#pragma once
// Applying an adapter folder to a loaded model through the adapter factory.
//
//   auto adapter = lm::applyAdapterFolder(*model, folder, /*fuse=*/false);
//   ...                                   // generate with the adapter
//   lm::unload(*model, *adapter);         // the base model again

#include <filesystem>
#include <memory>

#include "lm/common/LanguageModel.h"
#include "lm/common/LoRAContainer.h"

namespace lm {

// Reads the folder with ModelAdapterFactory::shared() (a local folder: nothing is fetched) and
// loads it into the model, or fuses it when `fuse` is set. Throws what the factory and the
// adapter throw; a refused adapter leaves the model unchanged.
std::shared_ptr<ModelAdapter> applyAdapterFolder(LanguageModel& model, const std::filesystem::path& folder, bool fuse);

}  // namespace lm
