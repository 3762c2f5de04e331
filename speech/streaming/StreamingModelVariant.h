#pragma once
// The five ready-made streaming engine configurations and the factory that builds an engine,
// unloaded, for one of them.
//
//   auto variant = StreamingModelVariants::fromRawValue("nemotron-560ms");   // or none
//   std::shared_ptr<StreamingAsrManager> engine = StreamingModelVariants::createManager(*variant);
//   engine->loadModels();
//
// Plain values; any thread.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "speech/infrastructure/Repo.h"
#include "speech/streaming/NemotronStreamingConfig.h"
#include "speech/streaming/StreamingAsrManager.h"
#include "speech/streaming/StreamingEouAsrManager.h"

namespace kelmora {

enum class StreamingModelVariant { parakeetEou160ms, parakeetEou320ms, parakeetEou1280ms, nemotron560ms, nemotron1120ms };

enum class StreamingEngineFamily { parakeetEou, nemotron };

namespace StreamingModelVariants {
inline constexpr StreamingModelVariant allCases[] = {
    StreamingModelVariant::parakeetEou160ms, StreamingModelVariant::parakeetEou320ms,
    StreamingModelVariant::parakeetEou1280ms, StreamingModelVariant::nemotron560ms,
    StreamingModelVariant::nemotron1120ms};

// "parakeet-eou-160ms", ..., "nemotron-1120ms".
std::string rawValue(StreamingModelVariant variant);
// Exact, case-sensitive match; none otherwise.
std::optional<StreamingModelVariant> fromRawValue(std::string_view text);
std::string displayName(StreamingModelVariant variant);
Repo repo(StreamingModelVariant variant);
StreamingEngineFamily engineFamily(StreamingModelVariant variant);
std::optional<StreamingChunkSize> eouChunkSize(StreamingModelVariant variant);
std::optional<NemotronChunkSize> nemotronChunkSize(StreamingModelVariant variant);
// A new, unloaded engine: the end-of-utterance engine with a debounce of 1,280 ms and debug
// features off, or the Nemotron engine requesting the variant's chunk size.
std::shared_ptr<StreamingAsrManager> createManager(StreamingModelVariant variant,
                                                   const std::optional<coreml::MLModelConfiguration>& configuration = std::nullopt);
// Loads an engine made by createManager from the models root `root` (fetching its folder
// there when missing) instead of the default model cache.
void loadModels(StreamingAsrManager& engine, const std::filesystem::path& root);
}  // namespace StreamingModelVariants

namespace StreamingEngineFamilies {
// "parakeet-eou", "nemotron".
std::string rawValue(StreamingEngineFamily family);
std::optional<StreamingEngineFamily> fromRawValue(std::string_view text);
}  // namespace StreamingEngineFamilies

}  // namespace kelmora
