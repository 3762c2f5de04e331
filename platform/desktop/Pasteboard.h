#pragma once
// The general pasteboard, mirroring NSPasteboard: a change count, items of ordered typed data
// (type identifier and bytes), clearing and writing. Clearing and each write raise the count.

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace desktop {

inline constexpr const char* NSPasteboardTypeString = "public.utf8-plain-text";

struct NSPasteboardItem {
  std::vector<std::pair<std::string, std::string>> types;  // type identifier, data; in order
  std::optional<std::string> dataForType(const std::string& type) const;
};

class NSPasteboard {
 public:
  static NSPasteboard general() { return {}; }
  long changeCount() const;
  std::vector<NSPasteboardItem> pasteboardItems() const;
  // Empties the pasteboard; answers the new change count.
  long clearContents() const;
  bool writeObjects(const std::vector<NSPasteboardItem>& items) const;
  // The first item's data of that type.
  std::optional<std::string> stringForType(const std::string& type) const;
};

}  // namespace desktop
