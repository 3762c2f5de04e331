#pragma once
// Values handed across the desktop stand-in, mirroring the platform's CFTypeRef family: plain and
// attributed strings, URLs, numbers, booleans, AXValue boxes (point, size, rectangle, range,
// error), accessibility elements, arrays, dictionaries, dates, and the null value.
//
//   desktop::Value v;
//   if (desktop::AXUIElementCopyAttributeValue(e, "AXTitle", v) == desktop::kAXErrorSuccess &&
//       v.kind() == desktop::CFTypeKind::string) use(v.string());
//
// A Value is an immutable, cheaply copied handle (arrays and dictionaries share their members).
// Strings are always well-formed UTF-8: backends repair outside bytes where they enter.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/desktop/AXUIElement.h"

namespace desktop {

struct CGPoint {
  double x = 0, y = 0;
};
struct CGSize {
  double width = 0, height = 0;
};
struct CGRect {
  CGPoint origin;
  CGSize size;
};
struct CFRange {
  long location = 0, length = 0;
};

// The width and height of a rectangle as the platform reports them: never negative.
double CGRectGetWidth(const CGRect& rect);
double CGRectGetHeight(const CGRect& rect);
bool CGRectContainsPoint(const CGRect& rect, CGPoint point);

enum class AXValueType { illegal = 0, cgPoint = 1, cgSize = 2, cgRect = 3, cfRange = 4, axError = 5 };

// The kind of a value, standing in for comparing CFGetTypeID with the type ids.
enum class CFTypeKind {
  null,
  string,
  attributedString,
  url,
  number,
  boolean,
  axValue,
  element,
  array,
  dictionary,
  date
};

class Value {
 public:
  Value() = default;  // the null value (kCFNull)
  static Value string(std::string text);
  static Value attributedString(std::string text);
  static Value url(std::string absoluteString);
  static Value integer(std::int64_t number);
  static Value real(double number);
  static Value boolean(bool flag);
  static Value point(CGPoint point);
  static Value size(CGSize size);
  static Value rect(CGRect rect);
  static Value range(CFRange range);
  static Value axError(int code);
  static Value element(AXUIElement element);
  static Value array(std::vector<Value> members);
  static Value dictionary(std::map<std::string, Value> members);
  // Seconds since 1970-01-01T00:00:00Z.
  static Value date(double secondsSince1970);

  CFTypeKind kind() const { return kind_; }
  bool isNull() const { return kind_ == CFTypeKind::null; }

  // Text of a string, attributed string (its plain string) or URL (its absolute string).
  const std::string& string() const { return text_; }
  // Numbers: integers keep their integer form.
  bool isInteger() const { return isInteger_; }
  std::int64_t integerValue() const;
  double doubleValue() const;
  bool booleanValue() const { return flag_; }
  AXValueType axValueType() const { return axType_; }
  // AXValueGetValue: false when the box is not of the asked kind.
  bool getValue(CGPoint& out) const;
  bool getValue(CGSize& out) const;
  bool getValue(CGRect& out) const;
  bool getValue(CFRange& out) const;
  int axErrorCode() const { return static_cast<int>(integer_); }
  const AXUIElement& element() const { return element_; }
  const std::vector<Value>& array() const;
  const std::map<std::string, Value>& dictionary() const;
  // Member of a dictionary; nullptr when absent or not a dictionary.
  const Value* find(const std::string& key) const;
  double dateSeconds() const { return real_; }

 private:
  CFTypeKind kind_ = CFTypeKind::null;
  std::string text_;
  bool isInteger_ = false;
  bool flag_ = false;
  std::int64_t integer_ = 0;
  double real_ = 0;
  AXValueType axType_ = AXValueType::illegal;
  double box_[4] = {0, 0, 0, 0};
  AXUIElement element_;
  std::shared_ptr<const std::vector<Value>> array_;
  std::shared_ptr<const std::map<std::string, Value>> dictionary_;
};

}  // namespace desktop
