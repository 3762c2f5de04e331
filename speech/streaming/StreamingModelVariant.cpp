/*
 * Maps each ready-made variant to its names, model repository and engine, so callers can choose an
 * engine by a string and use it through the common interface. One table holds the names and
 * repositories, while two switches hold the chunk sizes, and the engine family and the factory are
 * derived from the first switch. A new variant therefore needs a table row and a case in the
 * switch of its family. There is no mutable state.
 */
#include "speech/streaming/StreamingModelVariant.h"

#include <stdexcept>

#include "speech/streaming/StreamingNemotronAsrManager.h"

namespace kelmora {

namespace StreamingModelVariants {

namespace {
struct Row {
  StreamingModelVariant variant;
  const char* raw;
  const char* display;
  Repo repo;
};
constexpr Row rows[] = {
    {StreamingModelVariant::parakeetEou160ms, "parakeet-eou-160ms", "Parakeet EOU 120M (160ms)", Repo::parakeetEou160},
    {StreamingModelVariant::parakeetEou320ms, "parakeet-eou-320ms", "Parakeet EOU 120M (320ms)", Repo::parakeetEou320},
    {StreamingModelVariant::parakeetEou1280ms, "parakeet-eou-1280ms", "Parakeet EOU 120M (1280ms)", Repo::parakeetEou1280},
    {StreamingModelVariant::nemotron560ms, "nemotron-560ms", "Nemotron 0.6B (560ms)", Repo::nemotronStreaming560},
    {StreamingModelVariant::nemotron1120ms, "nemotron-1120ms", "Nemotron 0.6B (1120ms)", Repo::nemotronStreaming1120},
};
// The enum value is the row index, so rows must follow the declaration order of
// StreamingModelVariant; nemotron560ms has value 3 and finds the fourth row.
const Row& row(StreamingModelVariant variant) { return rows[static_cast<int>(variant)]; }
}  // namespace

std::string rawValue(StreamingModelVariant variant) { return row(variant).raw; }

std::optional<StreamingModelVariant> fromRawValue(std::string_view text) {
  for (const auto& r : rows)
    if (text == r.raw) return r.variant;
  return std::nullopt;
}

std::string displayName(StreamingModelVariant variant) { return row(variant).display; }
Repo repo(StreamingModelVariant variant) { return row(variant).repo; }

// A variant without an end-of-utterance chunk size counts as Nemotron, so one missing from that
// switch would silently get the wrong family and engine.
StreamingEngineFamily engineFamily(StreamingModelVariant variant) {
  return eouChunkSize(variant) ? StreamingEngineFamily::parakeetEou : StreamingEngineFamily::nemotron;
}

std::optional<StreamingChunkSize> eouChunkSize(StreamingModelVariant variant) {
  switch (variant) {
    case StreamingModelVariant::parakeetEou160ms: return StreamingChunkSize::ms160;
    case StreamingModelVariant::parakeetEou320ms: return StreamingChunkSize::ms320;
    case StreamingModelVariant::parakeetEou1280ms: return StreamingChunkSize::ms1280;
    default: return std::nullopt;
  }
}

std::optional<NemotronChunkSize> nemotronChunkSize(StreamingModelVariant variant) {
  switch (variant) {
    case StreamingModelVariant::nemotron560ms: return NemotronChunkSize::ms560;
    case StreamingModelVariant::nemotron1120ms: return NemotronChunkSize::ms1120;
    default: return std::nullopt;
  }
}

// Without a configuration a default-constructed one is used. Models are not loaded here.
std::shared_ptr<StreamingAsrManager> createManager(StreamingModelVariant variant,
                                                   const std::optional<coreml::MLModelConfiguration>& configuration) {
  const auto config = configuration.value_or(coreml::MLModelConfiguration{});
  if (auto size = eouChunkSize(variant)) return std::make_shared<StreamingEouAsrManager>(config, *size, 1280, false);
  return std::make_shared<StreamingNemotronAsrManager>(config, nemotronChunkSize(variant));
}

// The common interface can only load from the default cache, so the concrete type is recovered to
// reach the overload that takes a root. Another implementation of the interface is rejected with
// an exception.
void loadModels(StreamingAsrManager& engine, const std::filesystem::path& root) {
  if (auto* eou = dynamic_cast<StreamingEouAsrManager*>(&engine)) return eou->loadModels(root);
  if (auto* nemotron = dynamic_cast<StreamingNemotronAsrManager*>(&engine)) return nemotron->loadModels(root);
  throw std::invalid_argument("not an engine of a streaming model variant");
}

}  // namespace StreamingModelVariants

namespace StreamingEngineFamilies {

std::string rawValue(StreamingEngineFamily family) {
  return family == StreamingEngineFamily::parakeetEou ? "parakeet-eou" : "nemotron";
}

// These strings must match those in rawValue above for a value to survive the round trip.
std::optional<StreamingEngineFamily> fromRawValue(std::string_view text) {
  if (text == "parakeet-eou") return StreamingEngineFamily::parakeetEou;
  if (text == "nemotron") return StreamingEngineFamily::nemotron;
  return std::nullopt;
}

}  // namespace StreamingEngineFamilies

}  // namespace kelmora
