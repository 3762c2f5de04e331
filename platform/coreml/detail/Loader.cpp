#include "platform/coreml/MLModelError.h"
#include "platform/coreml/detail/ModelRuntime.h"

namespace coreml::detail {

std::unique_ptr<ModelRuntime> loadRuntime(const std::filesystem::path& bundle, const MLModelConfiguration&,
                                          MLModelDescription&) {
  throw MLModelError::malformedBundle(bundle.string(), "no program");
}

}  // namespace coreml::detail
