#pragma once
// Synthesised input, mirroring Core Graphics events: keyboard events (virtual key code, flags,
// a Unicode string), mouse events and scroll-wheel events, posted system-wide (to the focused
// application) or to one process; the pointer location; the secure-input state. Key codes are
// the platform's virtual key codes (kVK_ANSI_A is 0, C is 8, V is 9, Return 36, Delete 51).

#include <cstdint>
#include <string>

#include <sys/types.h>

#include "platform/desktop/Values.h"

namespace desktop {

enum class CGEventType : std::uint32_t {
  null = 0,
  leftMouseDown = 1,
  leftMouseUp = 2,
  rightMouseDown = 3,
  rightMouseUp = 4,
  mouseMoved = 5,
  leftMouseDragged = 6,
  keyDown = 10,
  keyUp = 11,
  flagsChanged = 12,
  scrollWheel = 22,
};
enum class CGMouseButton : std::uint32_t { left = 0, right = 1, center = 2 };
enum class CGEventTapLocation : std::uint32_t { hid = 0, session = 1, annotatedSession = 2 };
enum class CGScrollEventUnit : std::uint32_t { pixel = 0, line = 1 };

inline constexpr std::uint64_t kCGEventFlagMaskShift = 0x00020000;
inline constexpr std::uint64_t kCGEventFlagMaskControl = 0x00040000;
inline constexpr std::uint64_t kCGEventFlagMaskAlternate = 0x00080000;
inline constexpr std::uint64_t kCGEventFlagMaskCommand = 0x00100000;

struct CGEvent {
  CGEventType type = CGEventType::null;
  std::uint16_t keyCode = 0;
  std::uint64_t flags = 0;
  std::string unicodeString;  // UTF-8
  CGPoint location;
  CGMouseButton button = CGMouseButton::left;
  std::int64_t clickState = 1;
  CGScrollEventUnit units = CGScrollEventUnit::pixel;
  std::int32_t wheel1 = 0;  // vertical
  std::int32_t wheel2 = 0;  // horizontal
};

// An event carrying the current pointer location (CGEventCreate with no source).
CGEvent CGEventCreate();
// A key event; its location is left at the origin.
CGEvent CGEventCreateKeyboardEvent(std::uint16_t virtualKey, bool keyDown);
CGEvent CGEventCreateMouseEvent(CGEventType mouseType, CGPoint mouseCursorPosition,
                                CGMouseButton mouseButton);
CGEvent CGEventCreateScrollWheelEvent(CGScrollEventUnit units, std::uint32_t wheelCount,
                                      std::int32_t wheel1, std::int32_t wheel2 = 0);
inline void CGEventSetFlags(CGEvent& event, std::uint64_t flags) { event.flags = flags; }
inline void CGEventKeyboardSetUnicodeString(CGEvent& event, std::string text) {
  event.unicodeString = std::move(text);
}
inline CGPoint CGEventGetLocation(const CGEvent& event) { return event.location; }

void CGEventPost(CGEventTapLocation tap, const CGEvent& event);
void CGEventPostToPid(pid_t pid, const CGEvent& event);
// Moves the pointer without a click (CGWarpMouseCursorPosition).
void CGWarpMouseCursorPosition(CGPoint point);

bool IsSecureEventInputEnabled();

}  // namespace desktop
