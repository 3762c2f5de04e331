#pragma once
// Desktop entries: the handler of a URL scheme from the XDG mimeapps.list files, and the
// bundles a path names (readable desktop entries). Nothing is ever started.
//
// Holds no state. Reads the XDG configuration and data folders only; never touches the display,
// the buses or processes.

#include <optional>
#include <string>

namespace desktop::detail::linux_backend {

// The path of the handler's desktop entry, or none.
std::optional<std::string> handlerForScheme(const std::string& scheme);
// A bundle is a readable desktop entry; its identifier is the file name without ".desktop".
std::optional<std::optional<std::string>> bundleAt(const std::string& path);

}  // namespace desktop::detail::linux_backend
