#pragma once
// The offline pipeline's loaded model set: "Segmentation.mlmodelc", "FBank.mlmodelc",
// "Embedding.mlmodelc" and "PldaRho.mlmodelc" of Repo::diarizer (variant "offline", folder
// "speaker-diarization" below the models root), and psi from "plda-parameters.json".
//
//   auto models = OfflineDiarizerModels::load(modelsRoot);   // fetches what is missing
//
// A plain value; copies share the model objects. Failures: OfflineDiarizationError
// (modelNotLoaded naming a model missing from a loaded set, processingFailed for the PLDA
// parameters), otherwise the download and load errors of DownloadUtils, unchanged.

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "platform/coreml/MLModel.h"
#include "speech/infrastructure/DownloadUtils.h"

namespace kelmora {

struct OfflineDiarizerModels {
  std::shared_ptr<coreml::MLModel> segmentationModel;
  std::shared_ptr<coreml::MLModel> fbankModel;
  std::shared_ptr<coreml::MLModel> embeddingModel;
  std::shared_ptr<coreml::MLModel> pldaRhoModel;
  std::vector<double> pldaPsi;
  double compilationDuration = 0;  // seconds, downloads included

  // The largest "plda-parameters.json" read, and the most psi values taken from it.
  static constexpr std::uintmax_t maxParameterFileBytes = 16u << 20;
  static constexpr std::size_t maxPsiValues = 65536;

  static std::filesystem::path defaultModelsDirectory();
  // `directory`: the models root (none: defaultModelsDirectory()). The configuration has no
  // effect: segmentation, embedding and PLDA use all compute units, FBank the CPU only.
  static OfflineDiarizerModels load(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                    const std::optional<coreml::MLModelConfiguration>& configuration = std::nullopt,
                                    const DownloadUtils::ProgressHandler& progressHandler = {});
  // The psi values of the first of "plda-parameters.json", "speaker-diarization/...",
  // "speaker-diarization-coreml/..." and "speaker-diarization-offline/..." below `directory`
  // that exists. Every value must be finite.
  static std::vector<double> loadPLDAPsi(const std::filesystem::path& directory);
};

}  // namespace kelmora
