#include "platform/desktop/Values.h"

#include <cmath>

namespace desktop {

double CGRectGetWidth(const CGRect& rect) { return std::fabs(rect.size.width); }
double CGRectGetHeight(const CGRect& rect) { return std::fabs(rect.size.height); }

bool CGRectContainsPoint(const CGRect& rect, CGPoint p) {
  double x0 = std::fmin(rect.origin.x, rect.origin.x + rect.size.width);
  double y0 = std::fmin(rect.origin.y, rect.origin.y + rect.size.height);
  return p.x >= x0 && p.x < x0 + CGRectGetWidth(rect) && p.y >= y0 &&
         p.y < y0 + CGRectGetHeight(rect);
}

Value Value::string(std::string text) {
  Value v;
  v.kind_ = CFTypeKind::string;
  v.text_ = std::move(text);
  return v;
}
Value Value::attributedString(std::string text) {
  Value v = string(std::move(text));
  v.kind_ = CFTypeKind::attributedString;
  return v;
}
Value Value::url(std::string absoluteString) {
  Value v = string(std::move(absoluteString));
  v.kind_ = CFTypeKind::url;
  return v;
}
Value Value::integer(std::int64_t number) {
  Value v;
  v.kind_ = CFTypeKind::number;
  v.isInteger_ = true;
  v.integer_ = number;
  v.real_ = static_cast<double>(number);
  return v;
}
Value Value::real(double number) {
  Value v;
  v.kind_ = CFTypeKind::number;
  v.real_ = number;
  return v;
}
Value Value::boolean(bool flag) {
  Value v;
  v.kind_ = CFTypeKind::boolean;
  v.flag_ = flag;
  v.integer_ = flag ? 1 : 0;
  v.real_ = flag ? 1 : 0;
  return v;
}
Value Value::point(CGPoint p) {
  Value v;
  v.kind_ = CFTypeKind::axValue;
  v.axType_ = AXValueType::cgPoint;
  v.box_[0] = p.x;
  v.box_[1] = p.y;
  return v;
}
Value Value::size(CGSize s) {
  Value v;
  v.kind_ = CFTypeKind::axValue;
  v.axType_ = AXValueType::cgSize;
  v.box_[0] = s.width;
  v.box_[1] = s.height;
  return v;
}
Value Value::rect(CGRect r) {
  Value v;
  v.kind_ = CFTypeKind::axValue;
  v.axType_ = AXValueType::cgRect;
  v.box_[0] = r.origin.x;
  v.box_[1] = r.origin.y;
  v.box_[2] = r.size.width;
  v.box_[3] = r.size.height;
  return v;
}
Value Value::range(CFRange r) {
  Value v;
  v.kind_ = CFTypeKind::axValue;
  v.axType_ = AXValueType::cfRange;
  v.box_[0] = static_cast<double>(r.location);
  v.box_[1] = static_cast<double>(r.length);
  return v;
}
Value Value::axError(int code) {
  Value v;
  v.kind_ = CFTypeKind::axValue;
  v.axType_ = AXValueType::axError;
  v.integer_ = code;
  return v;
}
Value Value::element(AXUIElement element) {
  Value v;
  v.kind_ = CFTypeKind::element;
  v.element_ = element;
  return v;
}
Value Value::array(std::vector<Value> members) {
  Value v;
  v.kind_ = CFTypeKind::array;
  v.array_ = std::make_shared<const std::vector<Value>>(std::move(members));
  return v;
}
Value Value::dictionary(std::map<std::string, Value> members) {
  Value v;
  v.kind_ = CFTypeKind::dictionary;
  v.dictionary_ = std::make_shared<const std::map<std::string, Value>>(std::move(members));
  return v;
}
Value Value::date(double secondsSince1970) {
  Value v;
  v.kind_ = CFTypeKind::date;
  v.real_ = secondsSince1970;
  return v;
}

std::int64_t Value::integerValue() const {
  if (isInteger_ || kind_ == CFTypeKind::boolean) return integer_;
  // Saturating, as the platform's number conversion does for out-of-range values.
  if (std::isnan(real_)) return 0;
  if (real_ >= 9.2233720368547758e18) return INT64_MAX;
  if (real_ <= -9.2233720368547758e18) return INT64_MIN;
  return static_cast<std::int64_t>(real_);
}
double Value::doubleValue() const { return real_; }

bool Value::getValue(CGPoint& out) const {
  if (kind_ != CFTypeKind::axValue || axType_ != AXValueType::cgPoint) return false;
  out = {box_[0], box_[1]};
  return true;
}
bool Value::getValue(CGSize& out) const {
  if (kind_ != CFTypeKind::axValue || axType_ != AXValueType::cgSize) return false;
  out = {box_[0], box_[1]};
  return true;
}
bool Value::getValue(CGRect& out) const {
  if (kind_ != CFTypeKind::axValue || axType_ != AXValueType::cgRect) return false;
  out = {{box_[0], box_[1]}, {box_[2], box_[3]}};
  return true;
}
bool Value::getValue(CFRange& out) const {
  if (kind_ != CFTypeKind::axValue || axType_ != AXValueType::cfRange) return false;
  out = {static_cast<long>(box_[0]), static_cast<long>(box_[1])};
  return true;
}

const std::vector<Value>& Value::array() const {
  static const std::vector<Value> empty;
  return array_ ? *array_ : empty;
}
const std::map<std::string, Value>& Value::dictionary() const {
  static const std::map<std::string, Value> empty;
  return dictionary_ ? *dictionary_ : empty;
}
const Value* Value::find(const std::string& key) const {
  if (!dictionary_) return nullptr;
  auto it = dictionary_->find(key);
  return it == dictionary_->end() ? nullptr : &it->second;
}

}  // namespace desktop
