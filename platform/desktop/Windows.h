#pragma once
// The window list, mirroring CGWindowListCopyWindowInfo: one dictionary per window, front to
// back, with the keys below (a key may be missing). Bounds are a dictionary with "X", "Y",
// "Width" and "Height", read with CGRectMakeWithDictionaryRepresentation.

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/desktop/Values.h"

namespace desktop {

inline constexpr std::uint32_t kCGWindowListOptionAll = 0;
inline constexpr std::uint32_t kCGWindowListOptionOnScreenOnly = 1;
inline constexpr std::uint32_t kCGWindowListExcludeDesktopElements = 16;
inline constexpr std::uint32_t kCGNullWindowID = 0;

inline constexpr const char* kCGWindowLayer = "kCGWindowLayer";
inline constexpr const char* kCGWindowOwnerPID = "kCGWindowOwnerPID";
inline constexpr const char* kCGWindowBounds = "kCGWindowBounds";
inline constexpr const char* kCGWindowName = "kCGWindowName";
inline constexpr const char* kCGWindowNumber = "kCGWindowNumber";
inline constexpr const char* kCGWindowIsOnscreen = "kCGWindowIsOnscreen";

// None when the list is unavailable.
std::optional<std::vector<Value>> CGWindowListCopyWindowInfo(std::uint32_t option,
                                                             std::uint32_t relativeToWindow);
bool CGRectMakeWithDictionaryRepresentation(const Value& dictionary, CGRect& rect);

}  // namespace desktop
