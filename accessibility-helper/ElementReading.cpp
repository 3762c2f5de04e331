#include "accessibility-helper/ElementReading.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <memory>

#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include "accessibility-helper/JsonLine.h"
#include "accessibility-helper/RequestValues.h"

namespace orvek {

using desktop::AXUIElement;
using desktop::CFTypeKind;
using desktop::Value;

namespace {

bool read(const AXUIElement& e, const char* attribute, Value& v) {
  return desktop::AXUIElementCopyAttributeValue(e, attribute, v) == desktop::kAXErrorSuccess;
}

// True when every byte is ASCII and none is a carriage return: then each byte is one character
// (CR LF is the only ASCII pair that forms one grapheme cluster).
bool oneCharacterPerByte(const std::string& text) {
  for (unsigned char c : text)
    if (c >= 0x80 || c == '\r') return false;
  return true;
}

// Byte offset after the first `count` characters, and how many there were (at most count).
std::pair<std::size_t, std::size_t> advanceCharacters(const std::string& text, std::size_t count) {
  if (count == 0) return {0, 0};
  if (oneCharacterPerByte(text)) {
    std::size_t n = std::min(count, text.size());
    return {n, n};
  }
  icu::BreakIterator* it = graphemeIterator();
  UErrorCode status = U_ZERO_ERROR;
  UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  if (!it || U_FAILURE(status)) {
    utext_close(ut);
    std::size_t n = std::min(count, text.size());
    return {n, n};
  }
  it->setText(ut, status);
  std::size_t seen = 0;
  int32_t pos = it->first();
  while (seen < count) {
    int32_t next = it->next();
    if (next == icu::BreakIterator::DONE) break;
    pos = next;
    ++seen;
  }
  utext_close(ut);
  return {static_cast<std::size_t>(pos), seen};
}

std::string capped(const std::string& text, std::size_t maximumLength) {
  if (text.size() <= maximumLength) return text;  // never more characters than bytes
  auto [end, seen] = advanceCharacters(text, maximumLength);
  if (seen < maximumLength || end >= text.size()) return text;
  return text.substr(0, end) + "\u2026";
}

}  // namespace

icu::BreakIterator* graphemeIterator() {
  static std::unique_ptr<icu::BreakIterator> it = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> b(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    return U_SUCCESS(status) ? std::move(b) : nullptr;
  }();
  return it.get();
}

std::size_t characterCount(const std::string& text, std::size_t stopAt) {
  if (text.empty()) return 0;
  return advanceCharacters(text, stopAt == SIZE_MAX ? text.size() : stopAt).second;
}

std::string characterPrefix(const std::string& text, std::size_t count) {
  if (text.size() <= count) return text;
  return text.substr(0, advanceCharacters(text, count).first);
}

std::string decimalString(const Value& v) {
  if (v.kind() == CFTypeKind::boolean) return v.booleanValue() ? "1" : "0";
  if (v.isInteger()) return std::to_string(v.integerValue());
  double d = v.doubleValue();
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, r.ptr);
}

std::optional<std::string> stringValue(const Value& v) {
  switch (v.kind()) {
    case CFTypeKind::string:
    case CFTypeKind::attributedString:
    case CFTypeKind::url:
      return v.string();
    case CFTypeKind::number:
      return decimalString(v);
    default:
      return std::nullopt;
  }
}

std::optional<std::string> stringAttribute(const AXUIElement& e, const char* attribute) {
  Value v;
  if (!read(e, attribute, v)) return std::nullopt;
  return stringValue(v);
}

std::optional<bool> boolAttribute(const AXUIElement& e, const char* attribute) {
  Value v;
  if (!read(e, attribute, v)) return std::nullopt;
  if (v.kind() == CFTypeKind::boolean) return v.booleanValue();
  if (v.kind() == CFTypeKind::number) return v.doubleValue() != 0;
  return std::nullopt;
}

std::optional<double> doubleAttribute(const AXUIElement& e, const char* attribute) {
  Value v;
  if (!read(e, attribute, v)) return std::nullopt;
  if (v.kind() == CFTypeKind::number) return v.doubleValue();
  double d;
  if (v.kind() == CFTypeKind::string && parseDouble(v.string(), d)) return d;
  return std::nullopt;
}

std::optional<AXUIElement> elementAttribute(const AXUIElement& e, const char* attribute) {
  Value v;
  if (!read(e, attribute, v) || v.kind() != CFTypeKind::element) return std::nullopt;
  return v.element();
}

namespace {
std::vector<AXUIElement> elementsOf(const Value& v, std::size_t limit) {
  std::vector<AXUIElement> out;
  if (v.kind() != CFTypeKind::array) return out;
  for (const auto& m : v.array())
    if (m.kind() != CFTypeKind::element) return {};
  for (const auto& m : v.array()) {
    if (out.size() >= limit) break;
    out.push_back(m.element());
  }
  return out;
}
}  // namespace

std::vector<AXUIElement> elementArrayAttribute(const AXUIElement& e, const char* attribute) {
  Value v;
  if (!read(e, attribute, v)) return {};
  return elementsOf(v, SIZE_MAX);
}

std::optional<desktop::CGSize> sizeAttribute(const AXUIElement& e, const char* attribute) {
  Value v;
  desktop::CGSize s;
  if (!read(e, attribute, v) || !v.getValue(s)) return std::nullopt;
  return s;
}

std::optional<desktop::CGRect> bounds(const AXUIElement& e) {
  Value p;
  desktop::CGPoint pt;
  if (!read(e, "AXPosition", p) || !p.getValue(pt)) return std::nullopt;
  auto s = sizeAttribute(e, "AXSize");
  if (!s) return std::nullopt;
  if (!std::isfinite(pt.x) || !std::isfinite(pt.y) || !std::isfinite(s->width) ||
      !std::isfinite(s->height))
    return std::nullopt;
  return desktop::CGRect{pt, *s};
}

std::vector<AXUIElement> children(const AXUIElement& e, long limit) {
  if (limit <= 0) return {};
  long count = 0;
  if (desktop::AXUIElementGetAttributeValueCount(e, "AXChildren", count) == desktop::kAXErrorSuccess &&
      count > 0) {
    std::vector<Value> values;
    if (desktop::AXUIElementCopyAttributeValues(e, "AXChildren", 0, std::min(count, limit), values) ==
        desktop::kAXErrorSuccess) {
      std::vector<AXUIElement> out;
      for (const auto& m : values) {
        if (m.kind() != CFTypeKind::element) return {};
        out.push_back(m.element());
      }
      return out;
    }
  }
  Value all;
  if (!read(e, "AXChildren", all)) return {};
  return elementsOf(all, static_cast<std::size_t>(limit));
}

std::vector<std::string> actionNames(const AXUIElement& e) {
  std::vector<std::string> names;
  if (desktop::AXUIElementCopyActionNames(e, names) != desktop::kAXErrorSuccess) return {};
  std::sort(names.begin(), names.end());
  return names;
}

std::string axErrorName(int code) {
  static const char* names[] = {"failure",
                                "illegal_argument",
                                "invalid_ui_element",
                                "invalid_ui_element_observer",
                                "cannot_complete",
                                "attribute_unsupported",
                                "action_unsupported",
                                "notification_unsupported",
                                "not_implemented",
                                "notification_already_registered",
                                "notification_not_registered",
                                "api_disabled",
                                "no_value",
                                "parameterized_attribute_unsupported",
                                "not_enough_precision"};
  if (code == 0) return "success";
  if (code <= -25200 && code >= -25214) return names[-25200 - code];
  return "unknown_" + std::to_string(code);
}

std::optional<nlohmann::json> jsonScalar(const Value* v, std::size_t maximumLength) {
  if (!v) return std::nullopt;
  switch (v->kind()) {
    case CFTypeKind::string:
    case CFTypeKind::attributedString:
      return nlohmann::json(capped(v->string(), maximumLength));
    case CFTypeKind::number:
      if (v->isInteger()) return nlohmann::json(v->integerValue());
      return nlohmann::json(v->doubleValue());
    case CFTypeKind::boolean:
      return nlohmann::json(v->booleanValue());
    case CFTypeKind::url:
      return nlohmann::json(v->string());
    case CFTypeKind::axValue: {
      desktop::CGPoint p;
      desktop::CGSize s;
      desktop::CGRect r;
      desktop::CFRange g;
      if (v->getValue(p)) return nlohmann::json{{"x", p.x}, {"y", p.y}};
      if (v->getValue(s)) return nlohmann::json{{"width", s.width}, {"height", s.height}};
      if (v->getValue(r))
        return nlohmann::json{{"x", r.origin.x},
                              {"y", r.origin.y},
                              {"width", desktop::CGRectGetWidth(r)},
                              {"height", desktop::CGRectGetHeight(r)}};
      if (v->getValue(g)) return nlohmann::json{{"location", g.location}, {"length", g.length}};
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

namespace {

const std::vector<std::string>& attributeList(bool capabilities) {
  static const std::vector<std::string> plain = {
      "AXRole",       "AXSubrole",    "AXTitle",   "AXLabel", "AXDescription", "AXHelp",
      "AXIdentifier", "AXURL",        "AXSelectedText", "AXEnabled", "AXFocused", "AXValue"};
  static const std::vector<std::string> withCapabilities = [] {
    auto l = plain;
    l.push_back("AXPosition");
    l.push_back("AXSize");
    return l;
  }();
  return capabilities ? withCapabilities : plain;
}

enum Slot { kRole, kSubrole, kTitle, kLabel, kDescription, kHelp, kIdentifier, kURL,
            kSelectedText, kEnabled, kFocused, kValue, kPosition, kSize };

bool isOneOf(const std::optional<std::string>& role, std::initializer_list<const char*> set) {
  if (!role) return false;
  for (const char* r : set)
    if (*role == r) return true;
  return false;
}

std::optional<bool> flag(const Value* v) {
  if (!v) return std::nullopt;
  if (v->kind() == CFTypeKind::boolean) return v->booleanValue();
  if (v->kind() == CFTypeKind::number) return v->doubleValue() != 0;
  return std::nullopt;
}

}  // namespace

ElementMetadata::ElementMetadata(const AXUIElement& element, bool includeValue,
                                 bool includeCapabilities) {
  const auto& names = attributeList(includeCapabilities);
  // Each slot points into `values`, or is null when the attribute could not be read.
  std::vector<const Value*> slots(names.size(), nullptr);
  std::vector<Value> values;
  if (desktop::AXUIElementCopyMultipleAttributeValues(element, names, 0, values) ==
          desktop::kAXErrorSuccess &&
      values.size() == names.size()) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      const Value& v = values[i];
      if (v.isNull() || (v.kind() == CFTypeKind::axValue &&
                         v.axValueType() == desktop::AXValueType::axError))
        continue;
      slots[i] = &v;
    }
  } else {
    values.assign(names.size(), Value());
    for (std::size_t i = 0; i < names.size(); ++i)
      if (desktop::AXUIElementCopyAttributeValue(element, names[i], values[i]) ==
          desktop::kAXErrorSuccess)
        slots[i] = &values[i];
  }
  auto text = [&](Slot s) -> std::optional<std::string> {
    return slots[s] ? stringValue(*slots[s]) : std::nullopt;
  };
  role = text(kRole);
  subrole = text(kSubrole);
  title = text(kTitle);
  elementDescription = text(kDescription);
  help = text(kHelp);
  identifier = text(kIdentifier);
  url = text(kURL);
  std::optional<std::string> axLabel = text(kLabel);
  label = axLabel ? axLabel : elementDescription;
  if (auto sel = text(kSelectedText)) selectedText = characterPrefix(*sel, 50000);
  enabled = flag(slots[kEnabled]);
  focused = flag(slots[kFocused]);

  if (includeCapabilities) {
    actions = actionNames(element);
    desktop::CGPoint p;
    desktop::CGSize s;
    if (slots[kPosition] && slots[kSize] && slots[kPosition]->getValue(p) &&
        slots[kSize]->getValue(s) && std::isfinite(p.x) && std::isfinite(p.y) &&
        std::isfinite(s.width) && std::isfinite(s.height))
      frame = ElementRect{p.x, p.y, s.width, s.height};
    bool settable = false;
    focusedSettable = desktop::AXUIElementIsAttributeSettable(element, "AXFocused", settable) ==
                          desktop::kAXErrorSuccess && settable;
    settable = false;
    valueSettable = desktop::AXUIElementIsAttributeSettable(element, "AXValue", settable) ==
                        desktop::kAXErrorSuccess && settable;
  }
  editable = valueSettable || isOneOf(role, {"AXTextField", "AXTextArea", "AXComboBox"});
  std::size_t cap = 500;
  if (editable && focused == true) cap = 50000;
  else if (isOneOf(role, {"AXStaticText", "AXTextArea", "AXWebArea", "AXDocument"})) cap = 12000;
  std::optional<nlohmann::json> converted =
      jsonScalar(slots[kValue], cap);
  if (converted) {
    if (converted->is_string()) valueText = converted->get<std::string>();
    else if (converted->is_boolean()) valueText = converted->get<bool>() ? "1" : "0";
    else if (converted->is_number()) valueText = decimalString(*slots[kValue]);
  }
  if (includeValue) value = converted;

  const std::optional<std::string>* first = nullptr;
  for (const auto* candidate : {&title, &axLabel, &elementDescription, &identifier})
    if (*candidate) {
      first = candidate;
      break;
    }
  if (first && !(*first)->empty()) name = **first;
  else if (valueText && characterCount(*valueText, 121) <= 120) name = valueText;
}

nlohmann::json ElementMetadata::json(const std::vector<int>& path, int depth, bool) const {
  std::string text;
  appendJson(text, path, depth, {});
  return nlohmann::json::parse(text);
}

// Keys in byte order, as every object of the helper's output is written.
void ElementMetadata::appendJson(std::string& out, const std::vector<int>& path, int depth,
                                 const TreeNodeKeys& node) const {
  bool first = true;
  auto key = [&](const char* k) {
    if (!first) out.push_back(',');
    first = false;
    out.push_back('"');
    out += k;
    out += "\":";
  };
  auto text = [&](const char* k, const std::optional<std::string>& v) {
    if (!v) return;
    key(k);
    appendJsonString(out, *v);
  };
  auto flag = [&](const char* k, bool v) {
    key(k);
    out += v ? "true" : "false";
  };
  out.push_back('{');
  key("actions");
  out.push_back('[');
  for (std::size_t i = 0; i < actions.size(); ++i) {
    if (i) out.push_back(',');
    appendJsonString(out, actions[i]);
  }
  out.push_back(']');
  if (frame) {
    key("bounds");
    out += "{\"height\":";
    appendJsonNumber(out, std::fabs(frame->height));
    out += ",\"width\":";
    appendJsonNumber(out, std::fabs(frame->width));
    out += ",\"x\":";
    appendJsonNumber(out, frame->x);
    out += ",\"y\":";
    appendJsonNumber(out, frame->y);
    out.push_back('}');
  }
  if (node.children) {
    // Children are written in place; the key is taken back when there was none.
    std::size_t mark = out.size();
    bool wasFirst = first;
    key("children");
    out.push_back('[');
    if (node.children(out) > 0) {
      out.push_back(']');
    } else {
      out.resize(mark);
      first = wasFirst;
    }
  }
  if (node.childrenTruncated) flag("childrenTruncated", true);
  if (node.cycle) flag("cycle", true);
  key("depth");
  out += std::to_string(depth);
  text("description", elementDescription);
  flag("editable", editable);
  key("elementId");
  std::string id = "path:";
  if (path.empty()) id += "root";
  for (std::size_t i = 0; i < path.size(); ++i) id += (i ? "." : "") + std::to_string(path[i]);
  appendJsonString(out, id + "#" + identityFingerprint());
  if (enabled) flag("enabled", *enabled);
  if (focused) flag("focused", *focused);
  text("help", help);
  text("identifier", identifier);
  text("label", label);
  text("name", name);
  key("path");
  out.push_back('[');
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i) out.push_back(',');
    out += std::to_string(path[i]);
  }
  out.push_back(']');
  text("role", role);
  if (selectedText && !selectedText->empty()) text("selectedText", selectedText);
  key("settable");
  out += focusedSettable ? "{\"focused\":true" : "{\"focused\":false";
  out += valueSettable ? ",\"value\":true}" : ",\"value\":false}";
  text("subrole", subrole);
  text("title", title);
  text("url", url);
  if (value) {
    key("value");
    orvek::appendJson(out, *value);
  }
  out.push_back('}');
}

std::string ElementMetadata::identityFingerprint() const {
  std::uint64_t hash = 14695981039346656037ull;
  auto feed = [&](const std::string& s) {
    for (unsigned char c : s) {
      hash ^= c;
      hash *= 1099511628211ull;
    }
  };
  const std::optional<std::string>* parts[] = {&role, &subrole, &identifier, &title, &name, &label};
  for (std::size_t i = 0; i < 6; ++i) {
    if (i) feed("\x1f");
    if (*parts[i]) feed(**parts[i]);
  }
  char buf[17];
  auto r = std::to_chars(buf, buf + sizeof buf, hash, 16);
  return std::string(buf, r.ptr);
}

}  // namespace orvek
