/*
 * Loads an adapter from a local folder through the shared factory, then fuses it into the model or
 * attaches it. The factory needs a downloader, so it gets one that only throws. Loading comes
 * first, so a folder the factory refuses never reaches the model.
 */
#include "lm/models/AdapterLoading.h"

#include "lm/common/ModelAdapterFactory.h"

namespace lm {

namespace {
// A local folder never reaches the downloader; a hub id is refused here.
struct LocalFoldersOnly : RepositoryDownloader {
  std::filesystem::path fetchRepository(const std::string& id, const std::optional<std::string>&,
                                        const std::vector<std::string>&, bool,
                                        const RepositoryFetchProgressHandler&) override {
    throw ModelAdapterError::invalidAdapter("'" + id + "' is not a local folder.");
  }
};
}  // namespace

std::shared_ptr<ModelAdapter> applyAdapterFolder(LanguageModel& model, const std::filesystem::path& folder, bool fuse) {
  LocalFoldersOnly downloader;
  auto adapter = ModelAdapterFactory::shared().load(downloader, ModelConfiguration::fromDirectory(folder));
  if (fuse) {
    // The qualifier is needed because the bool parameter hides the function of the same name.
    lm::fuse(model, *adapter);
  } else {
    lm::load(model, *adapter);
  }
  return adapter;
}

}  // namespace lm
