#include <cstdlib>
#include <memory>

#include "platform/desktop/Desktop.h"
#include "platform/desktop/detail/Backend.h"

namespace desktop::detail {

// Opened on first use: the scene when ORVEK_DESKTOP_SCENE names one, else no desktop. A bad scene
// throws every time it is asked for, so a caller that skipped initialize() still fails clearly.
Backend& backend() {
  static std::unique_ptr<Backend> current;
  if (!current) {
    const char* scene = std::getenv("ORVEK_DESKTOP_SCENE");
    if (scene && *scene) {
      const char* state = std::getenv("ORVEK_DESKTOP_SCENE_STATE");
      current = makeSceneBackend(scene, state && *state ? std::optional<std::string>(state)
                                                        : std::nullopt);
    } else {
      current = makeNoDesktopBackend();
    }
  }
  return *current;
}

}  // namespace desktop::detail
