#pragma once
// The diarizer's two models, fetched from the model hub into the model cache and loaded:
// "pyannote_segmentation.mlmodelc" and "wespeaker_v2.mlmodelc" of Repo::diarizer.
//
//   auto models = DiarizerModels::download(modelsRoot / "speaker-diarization");
//   DiarizerManager diarizer;  diarizer.initialize(models);
//
// The repository folder is always "speaker-diarization" beside the last component of the
// folder given (the component itself is dropped). Progress handlers may run on any thread.
// Failures: DiarizerError::modelDownloadFailed when a model is missing from the loaded set;
// otherwise the download and load errors of DownloadUtils and coreml, unchanged.

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/coreml/MLModel.h"
#include "speech/infrastructure/DownloadUtils.h"

namespace kelmora {

struct DiarizerModels {
  std::shared_ptr<coreml::MLModel> segmentationModel;
  std::shared_ptr<coreml::MLModel> embeddingModel;
  double compilationDuration = 0;  // seconds spent obtaining and loading both

  static const std::set<std::string>& requiredModelNames();

  static std::filesystem::path defaultModelsDirectory();
  // All compute units, low-precision accumulation allowed; CPU and neural engine when the
  // environment has a variable named "CI".
  static coreml::MLModelConfiguration defaultConfiguration();

  static DiarizerModels download(const std::optional<std::filesystem::path>& to = std::nullopt,
                                 const std::optional<coreml::MLModelConfiguration>& configuration = std::nullopt,
                                 const DownloadUtils::ProgressHandler& progressHandler = {});
  static DiarizerModels downloadIfNeeded(const std::optional<std::filesystem::path>& to = std::nullopt,
                                         const std::optional<coreml::MLModelConfiguration>& configuration = std::nullopt,
                                         const DownloadUtils::ProgressHandler& progressHandler = {});
  static DiarizerModels load(const std::optional<std::filesystem::path>& from = std::nullopt,
                             const std::optional<coreml::MLModelConfiguration>& configuration = std::nullopt,
                             const DownloadUtils::ProgressHandler& progressHandler = {});
  // Both compiled folders directly, without the model hub.
  static DiarizerModels load(const std::filesystem::path& localSegmentationModel,
                             const std::filesystem::path& localEmbeddingModel,
                             const std::optional<coreml::MLModelConfiguration>& configuration = std::nullopt);
};

}  // namespace kelmora
