#include "accessibility-helper/FinderSelection.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <set>
#include <unordered_set>

#include <sys/stat.h>

#include <uriparser/Uri.h>

#include "accessibility-helper/ApplicationContext.h"
#include "accessibility-helper/ElementReading.h"
#include "accessibility-helper/KnownApplications.h"
#include "accessibility-helper/ProtocolFailure.h"
#include "accessibility-helper/Workspace.h"

namespace orvek {

using desktop::AXUIElement;
using desktop::CFTypeKind;

namespace {

constexpr std::size_t kMaximumItems = 200;
constexpr int kContainerSearchLimit = 8000;

bool isFileManager(const std::optional<std::string>& identifier) {
  if (!identifier) return false;
  std::string id = *identifier;
  std::transform(id.begin(), id.end(), id.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::find(kFileManagerIdentifiers.begin(), kFileManagerIdentifiers.end(), id) !=
         kFileManagerIdentifiers.end();
}

std::string normalised(const std::string& path) {
  std::string p = std::filesystem::path(path).lexically_normal().string();
  if (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// The local path of a "file:" address, percent-decoded; none for any other address.
std::optional<std::string> filePath(const std::string& text) {
  UriUriA uri;
  const char* error = nullptr;
  if (uriParseSingleUriA(&uri, text.c_str(), &error) != URI_SUCCESS) return std::nullopt;
  std::string scheme = uri.scheme.first ? std::string(uri.scheme.first, uri.scheme.afterLast) : "";
  std::string host = uri.hostText.first ? std::string(uri.hostText.first, uri.hostText.afterLast) : "";
  uriFreeUriMembersA(&uri);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme != "file" || (!host.empty() && host != "localhost")) return std::nullopt;
  std::vector<char> buf(text.size() + 1);
  if (uriUriStringToUnixFilenameA(text.c_str(), buf.data()) != URI_SUCCESS) return std::nullopt;
  std::string path = buf.data();
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) return std::nullopt;
  return normalised(path);
}

std::optional<std::string> textOf(const desktop::Value& v) {
  switch (v.kind()) {
    case CFTypeKind::string:
    case CFTypeKind::attributedString:
    case CFTypeKind::url:
      return stringValue(v);
    case CFTypeKind::number:
      return decimalString(v);
    default:
      return std::nullopt;
  }
}

std::string lastComponent(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

std::string parentOf(const std::string& path) {
  std::string parent = std::filesystem::path(path).parent_path().string();
  return parent.empty() ? "/" : parent;
}

double rowTolerance(const desktop::CGRect& a, const desktop::CGRect& b) {
  return std::max(8.0, std::min(desktop::CGRectGetHeight(a), desktop::CGRectGetHeight(b)) / 2);
}

}  // namespace

std::optional<std::string> finderFileURL(const AXUIElement& element, int maximumDepth) {
  std::deque<std::pair<AXUIElement, int>> queue = {{element, 0}};
  std::unordered_set<std::uint64_t> seen;
  while (!queue.empty()) {
    auto [e, depth] = queue.front();
    queue.pop_front();
    if (!seen.insert(desktop::CFHash(e)).second) continue;
    for (const char* attribute : {"AXURL", "AXDocument", "AXFilename"}) {
      desktop::Value v;
      if (desktop::AXUIElementCopyAttributeValue(e, attribute, v) != desktop::kAXErrorSuccess) continue;
      auto text = textOf(v);
      if (!text || text->empty()) continue;
      if (auto p = filePath(*text)) return p;
      if ((*text)[0] == '/' && text->find('\0') == std::string::npos) return normalised(*text);
    }
    if (depth < maximumDepth)
      for (auto& child : children(e, 250)) queue.push_back({child, depth + 1});
  }
  return std::nullopt;
}

std::vector<std::size_t> readingOrder(const std::vector<std::optional<desktop::CGRect>>& frames) {
  std::vector<std::size_t> framed, slots;
  for (std::size_t i = 0; i < frames.size(); ++i)
    if (frames[i]) framed.push_back(i);
  slots = framed;
  // Top edges, then selection position: a strict weak order.
  std::stable_sort(framed.begin(), framed.end(), [&](std::size_t a, std::size_t b) {
    return frames[a]->origin.y < frames[b]->origin.y;
  });
  std::vector<std::size_t> sorted;
  for (std::size_t begin = 0; begin < framed.size();) {
    const auto& first = *frames[framed[begin]];
    std::size_t end = begin + 1;
    while (end < framed.size() &&
           frames[framed[end]]->origin.y - first.origin.y <= rowTolerance(first, *frames[framed[end]]))
      ++end;
    std::vector<std::size_t> row(framed.begin() + static_cast<long>(begin), framed.begin() + static_cast<long>(end));
    std::stable_sort(row.begin(), row.end(), [&](std::size_t a, std::size_t b) {
      return frames[a]->origin.x < frames[b]->origin.x;
    });
    // Left edges within 1 point of a column's first item keep selection order.
    for (std::size_t c = 0; c < row.size();) {
      std::size_t d = c + 1;
      while (d < row.size() && frames[row[d]]->origin.x - frames[row[c]]->origin.x <= 1) ++d;
      std::sort(row.begin() + static_cast<long>(c), row.begin() + static_cast<long>(d));
      c = d;
    }
    sorted.insert(sorted.end(), row.begin(), row.end());
    begin = end;
  }
  std::vector<std::size_t> order(frames.size());
  for (std::size_t i = 0; i < frames.size(); ++i) order[i] = i;
  for (std::size_t k = 0; k < slots.size(); ++k) order[slots[k]] = sorted[k];
  return order;
}

nlohmann::json finderSelection(const nlohmann::json&) {
  ActiveContext context = activeContext();
  if (!isFileManager(context.bundleIdentifier)) throw ProtocolFailure::finderNotActive();

  std::deque<AXUIElement> queue = {context.window.value_or(context.application)};
  std::unordered_set<std::uint64_t> visited;
  int examined = 0;
  AXUIElement container;
  std::vector<AXUIElement> selection;
  while (true) {
    if (queue.empty() || examined >= kContainerSearchLimit) throw ProtocolFailure::noSelectedFile();
    AXUIElement e = queue.front();
    queue.pop_front();
    if (!visited.insert(desktop::CFHash(e)).second) continue;
    selection = elementArrayAttribute(e, "AXSelectedChildren");
    if (!selection.empty()) {
      container = e;
      break;
    }
    ++examined;
    for (auto& child : children(e, 1000)) queue.push_back(child);
  }
  if (selection.size() > kMaximumItems) throw ProtocolFailure::selectionTooLarge();

  std::vector<AXUIElement> ordered;
  {
    std::unordered_set<std::uint64_t> selected;
    for (const auto& s : selection) selected.insert(desktop::CFHash(s));
    for (auto& child : children(container, 10000))
      if (selected.count(desktop::CFHash(child))) ordered.push_back(child);
  }
  if (ordered.size() != selection.size()) {
    std::vector<std::optional<desktop::CGRect>> frames;
    for (const auto& s : selection) frames.push_back(bounds(s));  // each frame read once
    ordered.clear();
    for (std::size_t i : readingOrder(frames)) ordered.push_back(selection[i]);
  }

  nlohmann::json items = nlohmann::json::array();
  std::set<std::string> parents;
  for (std::size_t order = 0; order < ordered.size(); ++order) {
    auto path = finderFileURL(ordered[order], 6);
    if (!path) throw ProtocolFailure::noLocalFileURL();
    std::string name = lastComponent(*path);
    struct stat st {};
    if (::lstat(path->c_str(), &st) != 0) throw ProtocolFailure::fileUnavailable(name);
    if (!S_ISREG(st.st_mode)) throw ProtocolFailure::notARegularFile(name);
    std::string extension = std::filesystem::path(*path).extension().string();
    std::string parent = parentOf(*path);
    parents.insert(parent);
    auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec)));
    items.push_back({{"path", *path},
                     {"name", name},
                     {"parentPath", parent},
                     {"extension", extension},
                     {"order", order},
                     {"size", static_cast<std::int64_t>(st.st_size)},
                     {"device", std::to_string(st.st_dev)},
                     {"modifiedAt", isoTime(modified)},
                     {"fileId", std::to_string(st.st_ino)}});
  }

  nlohmann::json data = {{"capturedAt", isoTime(desktop::Clock::now())},
                         {"applicationPid", context.processIdentifier},
                         {"items", items}};
  if (context.window)
    if (auto title = stringAttribute(*context.window, "AXTitle"); title && !title->empty())
      data["windowTitle"] = *title;
  if (parents.size() == 1) data["containerPath"] = *parents.begin();
  // Only the container's own address: one found below it would be a selected file's.
  else if (auto p = finderFileURL(container, 0)) data["containerPath"] = *p;
  return data;
}

}  // namespace orvek
