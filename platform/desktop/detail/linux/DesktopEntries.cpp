/*
 * Finds desktop entries through the XDG folders and by path. handlerForScheme lists the
 * mimeapps.list files in order of precedence, looks for the scheme's default in each, and returns
 * the first named entry that is readable in a data folder. bundleAt judges a single path by its
 * name and readability. Nothing is cached, so each call sees the current files.
 */
#include "platform/desktop/detail/linux/DesktopEntries.h"

#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <vector>

#include "platform/desktop/detail/linux/Text.h"

namespace desktop::detail::linux_backend {

std::optional<std::string> handlerForScheme(const std::string& scheme) {
  std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  auto env = [](const char* name, std::string fallback) {
    const char* v = std::getenv(name);
    // A variable set to nothing counts as unset.
    return v && *v ? std::string(v) : fallback;
  };
  auto split = [](const std::string& list) {
    std::vector<std::string> out;
    std::stringstream in(list);
    std::string item;
    while (std::getline(in, item, ':'))
      if (!item.empty()) out.push_back(item);
    return out;
  };
  // Order is precedence here: the user's folder goes before the system's, and the first hit wins.
  std::vector<std::string> configDirs{env("XDG_CONFIG_HOME", home + "/.config")};
  for (auto& d : split(env("XDG_CONFIG_DIRS", "/etc/xdg"))) configDirs.push_back(d);
  std::vector<std::string> dataDirs{env("XDG_DATA_HOME", home + "/.local/share")};
  for (auto& d : split(env("XDG_DATA_DIRS", "/usr/local/share:/usr/share"))) dataDirs.push_back(d);
  std::vector<std::string> lists;
  for (auto& d : configDirs) lists.push_back(d + "/mimeapps.list");
  for (auto& d : dataDirs) lists.push_back(d + "/applications/mimeapps.list");
  // The "=" is part of the key so that "http" does not match a line for "https".
  std::string key = "x-scheme-handler/" + scheme + "=";
  for (const auto& file : lists) {
    std::istringstream in(readFile(file));
    std::string line, section;
    while (std::getline(in, line)) {
      if (!line.empty() && line[0] == '[') section = line;
      // Other sections may hold the same key, but only the defaults count.
      if (section != "[Default Applications]" || line.rfind(key, 0) != 0) continue;
      std::stringstream ids(line.substr(key.size()));
      std::string id;
      // The ids are in order of preference: with "a.desktop;b.desktop", b is tried when a is not
      // found, and after that the later files.
      while (std::getline(ids, id, ';')) {
        // An id with a slash could lead out of the applications folder.
        if (id.empty() || id.find('/') != std::string::npos) continue;
        for (const auto& d : dataDirs) {
          std::string path = d + "/applications/" + id;
          if (access(path.c_str(), R_OK) == 0) return clean(path.c_str());
        }
      }
    }
  }
  return std::nullopt;
}

// The outer optional says whether the path is a bundle, the inner one holds its identifier:
// "/x/foo.desktop" gives "foo". A file named just ".desktop" is refused, as nothing would be left
// for the identifier.
std::optional<std::optional<std::string>> bundleAt(const std::string& path) {
  const std::string suffix = ".desktop";
  std::string name = path.substr(path.find_last_of('/') + 1);
  if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0 ||
      access(path.c_str(), R_OK) != 0)
    return std::nullopt;
  return std::optional<std::string>(clean(name.substr(0, name.size() - suffix.size()).c_str()));
}

}  // namespace desktop::detail::linux_backend
