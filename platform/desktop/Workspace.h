#pragma once
// Running applications and the workspace, mirroring NSRunningApplication and NSWorkspace.
// Applications are listed in the workspace's order (on Linux: the order they started in). On
// Linux "bundleIdentifier" is the application's desktop-entry id and the bundle URL the path of
// its executable.

#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace desktop {

enum class NSApplicationActivationPolicy { regular = 0, accessory = 1, prohibited = 2 };

// Options of activate(); the stand-in records them and activates the same way for each.
enum NSApplicationActivationOptions : unsigned {
  NSApplicationActivateAllWindows = 1,
  NSApplicationActivateIgnoringOtherApps = 2,
};

class NSRunningApplication {
 public:
  pid_t processIdentifier = 0;
  std::optional<std::string> bundleIdentifier;
  std::optional<std::string> localizedName;
  NSApplicationActivationPolicy activationPolicy = NSApplicationActivationPolicy::regular;
  bool isTerminated = false;
  bool isActive = false;
  bool isHidden = false;
  std::optional<std::string> bundleURL;      // a file-system path
  std::optional<std::string> executableURL;  // a file-system path

  // The state as it is now (the fields above are a snapshot); none when the process is gone.
  static std::optional<NSRunningApplication> withProcessIdentifier(pid_t pid);
  // True when the request was accepted; the application may come to the front later.
  bool activate(unsigned options = 0) const;
  bool unhide() const;
  bool hide() const;
};

class NSWorkspace {
 public:
  static std::vector<NSRunningApplication> runningApplications();
  static std::optional<NSRunningApplication> frontmostApplication();
  // Path of the application that opens addresses of the URL's scheme, if any.
  static std::optional<std::string> URLForApplicationToOpenURL(const std::string& url);
};

// An application bundle on disk, mirroring NSBundle. On Linux a bundle is a desktop entry (the
// path URLForApplicationToOpenURL answers) and its identifier the entry's file name without
// ".desktop", the id its running application reports.
class NSBundle {
 public:
  std::string bundlePath;
  std::optional<std::string> bundleIdentifier;

  // None when there is no bundle at the path.
  static std::optional<NSBundle> bundleWithPath(const std::string& path);
};

}  // namespace desktop
