#pragma once
// The general pasteboard, mirroring NSPasteboard: a change count, items of ordered typed data
// (type identifier and bytes), clearing and writing. Clearing and each write raise the count.

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace desktop {

inline constexpr const char* NSPasteboardTypeString = "public.utf8-plain-text";

struct NSPasteboardItem {
  std::vector<std::pair<std::string, std::string>> types;  // type identifier, data; in order
  // Listed types whose data cannot be read (a promise its owner no longer keeps); their entry in
  // `types` holds no data.
  std::set<std::string> unreadableTypes = {};
  // None for a type the item does not list or cannot read.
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
  // Linux only: the text of the PRIMARY selection (what is selected now in any application),
  // read without a copy keystroke; none when nothing is selected or it is not text.
  std::optional<std::string> primarySelectionString() const;
};

}  // namespace desktop
