#pragma once
// The accessibility interface, mirroring the platform's AXUIElement calls: attribute reads
// (one, several at once, counted ranges), settable tests, sets, actions, element at a position,
// process identifiers, messaging time-outs, the system-wide and application elements and the
// trust check. Every call answers an AXError and fills its out-parameter only on success.
//
// A messaging time-out set on an application's element holds for all of that application's
// elements; one set on the system-wide element is the default for every application. A call
// that gets no answer within the time-out fails with kAXErrorCannotComplete.

#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "platform/desktop/Values.h"

namespace desktop {

enum AXError : int {
  kAXErrorSuccess = 0,
  kAXErrorFailure = -25200,
  kAXErrorIllegalArgument = -25201,
  kAXErrorInvalidUIElement = -25202,
  kAXErrorInvalidUIElementObserver = -25203,
  kAXErrorCannotComplete = -25204,
  kAXErrorAttributeUnsupported = -25205,
  kAXErrorActionUnsupported = -25206,
  kAXErrorNotificationUnsupported = -25207,
  kAXErrorNotImplemented = -25208,
  kAXErrorNotificationAlreadyRegistered = -25209,
  kAXErrorNotificationNotRegistered = -25210,
  kAXErrorAPIDisabled = -25211,
  kAXErrorNoValue = -25212,
  kAXErrorParameterizedAttributeUnsupported = -25213,
  kAXErrorNotEnoughPrecision = -25214,
};

AXUIElement AXUIElementCreateSystemWide();
AXUIElement AXUIElementCreateApplication(pid_t pid);

AXError AXUIElementCopyAttributeValue(const AXUIElement& element, std::string_view attribute,
                                      Value& value);
// One slot per attribute, in order. With options 0 a slot that cannot be read holds the null
// value or an AXValue of the error kind; the call itself fails only when nothing can be asked.
// The names of the attributes the element has, in the application's order.
AXError AXUIElementCopyAttributeNames(const AXUIElement& element, std::vector<std::string>& names);
AXError AXUIElementCopyMultipleAttributeValues(const AXUIElement& element,
                                               const std::vector<std::string>& attributes,
                                               int options, std::vector<Value>& values);
AXError AXUIElementGetAttributeValueCount(const AXUIElement& element, std::string_view attribute,
                                          long& count);
// At most `maxValues` members of an array attribute from `index` on.
AXError AXUIElementCopyAttributeValues(const AXUIElement& element, std::string_view attribute,
                                       long index, long maxValues, std::vector<Value>& values);
AXError AXUIElementIsAttributeSettable(const AXUIElement& element, std::string_view attribute,
                                       bool& settable);
AXError AXUIElementSetAttributeValue(const AXUIElement& element, std::string_view attribute,
                                     const Value& value);
AXError AXUIElementCopyActionNames(const AXUIElement& element, std::vector<std::string>& names);
AXError AXUIElementPerformAction(const AXUIElement& element, std::string_view action);
// The deepest element under the point (screen coordinates, origin top left). `application` is
// an application's element or the system-wide element (then any application's window counts).
AXError AXUIElementCopyElementAtPosition(const AXUIElement& application, float x, float y,
                                         AXUIElement& element);
AXError AXUIElementGetPid(const AXUIElement& element, pid_t& pid);
AXError AXUIElementSetMessagingTimeout(const AXUIElement& element, float timeoutInSeconds);

bool AXIsProcessTrusted();
// `prompt` stands in for the kAXTrustedCheckOptionPrompt option: when true and the process is
// not trusted, the platform shows its own permission prompt (the answer is not changed by it).
bool AXIsProcessTrustedWithOptions(bool prompt);

}  // namespace desktop
