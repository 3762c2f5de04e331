/*
 * Describes tools as JSON schemas and converts byte strings to and from base64. Schema building is
 * recursive: a function schema lists its parameters, each parameter asks its type, and array and
 * object types descend into their elements or properties. addProperties serves both the top-level
 * parameter list and nested objects, so the two have the same form. The base64 pair shares one
 * alphabet, and the decoder derives its reverse table from it.
 */
#include "lm/common/Tool.h"

#include <array>

namespace lm {

// The element is copied once into shared constant storage; copies of the resulting type point to
// the same element.
ToolParameterType ToolParameterType::array(const ToolParameterType& elementType) {
  ToolParameterType t(Kind::array);
  t.element_ = std::make_shared<const ToolParameterType>(elementType);
  return t;
}

ToolParameterType ToolParameterType::object(std::vector<ToolParameter> properties) {
  ToolParameterType t(Kind::object);
  t.properties_ = std::make_shared<const std::vector<ToolParameter>>(std::move(properties));
  return t;
}

namespace {
// Fills "properties" and "required" of an object schema, in parameter order.
void addProperties(DynamicDictionary& schema, const std::vector<ToolParameter>& parameters) {
  DynamicDictionary properties = DynamicDictionary::object();
  // Created as an array up front, so that "required" is present as an empty list when every
  // parameter is optional.
  DynamicValue required = DynamicValue::array();
  for (const auto& p : parameters) {
    properties[p.name()] = p.schema();
    if (p.isRequired()) required.push_back(p.name());
  }
  schema["properties"] = std::move(properties);
  schema["required"] = std::move(required);
}
}  // namespace

DynamicDictionary ToolParameterType::schemaType() const {
  DynamicDictionary s = DynamicDictionary::object();
  switch (kind_) {
    case Kind::string: s["type"] = "string"; break;
    case Kind::boolean: s["type"] = "boolean"; break;
    case Kind::integer: s["type"] = "integer"; break;
    case Kind::number: s["type"] = "number"; break;
    case Kind::data:
      s["type"] = "string";
      s["contentEncoding"] = "base64";
      break;
    case Kind::array:
      s["type"] = "array";
      // element_ is set only by the array() factory and properties_ only by object(); the private
      // constructor keeps other code from making these kinds without their payload. An array of
      // integers gives {"type": "array", "items": {"type": "integer"}}.
      s["items"] = element_->schemaType();
      break;
    case Kind::object:
      s["type"] = "object";
      addProperties(s, *properties_);
      break;
  }
  return s;
}

ToolParameter ToolParameter::required(std::string name, ToolParameterType type, std::string description,
                                      DynamicDictionary extraProperties) {
  return ToolParameter(std::move(name), std::move(type), std::move(description), true, std::move(extraProperties));
}

ToolParameter ToolParameter::optional(std::string name, ToolParameterType type, std::string description,
                                      DynamicDictionary extraProperties) {
  return ToolParameter(std::move(name), std::move(type), std::move(description), false, std::move(extraProperties));
}

DynamicDictionary ToolParameter::schema() const {
  DynamicDictionary s = type_.schemaType();
  s["description"] = description_;
  // Extra properties are written last, so an extra "description" or even "type" wins over the
  // generated one. A value that is not an object is ignored.
  if (extraProperties_.is_object()) {
    for (const auto& [key, value] : extraProperties_.items()) s[key] = value;
  }
  return s;
}

DynamicDictionary functionToolSchema(const std::string& name, const std::string& description,
                                     const std::vector<ToolParameter>& parameters) {
  DynamicDictionary parametersSchema = DynamicDictionary::object();
  parametersSchema["type"] = "object";
  addProperties(parametersSchema, parameters);
  DynamicDictionary function = DynamicDictionary::object();
  function["name"] = name;
  function["description"] = description;
  function["parameters"] = std::move(parametersSchema);
  DynamicDictionary schema = DynamicDictionary::object();
  schema["type"] = "function";
  schema["function"] = std::move(function);
  return schema;
}

// The kind is checked at each level before going deeper, since reading a string out of another
// JSON type throws.
std::string toolName(const DynamicDictionary& schema) {
  if (!schema.is_object()) return "";
  auto function = schema.find("function");
  if (function == schema.end() || !function->is_object()) return "";
  auto name = function->find("name");
  if (name == function->end() || !name->is_string()) return "";
  return name->get<std::string>();
}

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}  // namespace

std::string encodeBase64(const std::vector<unsigned char>& bytes) {
  std::string out;
  // Rounds up to whole groups of three bytes, with four characters each: 4 bytes give 6 / 3 * 4 =
  // 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // Packs up to three bytes into 24 bits and cuts them into four 6-bit indexes. The single byte
    // 0x4D gives 0x4D0000, so indexes 19 and 16, and the text "TQ==".
    unsigned v = static_cast<unsigned>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}

// Empty text decodes to no bytes and returns true. On false, bytes may hold the groups decoded
// before the error, so callers must not use it.
bool decodeBase64(const std::string& text, std::vector<unsigned char>& bytes) {
  bytes.clear();
  if (text.size() % 4 != 0) return false;
  std::array<int, 256> table;
  table.fill(-1);
  // The cast matters where char is signed: a byte of 0x80 or more would otherwise be a negative
  // index.
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int padding = 0;
    for (int j = 0; j < 4; ++j) {
      char c = text[i + j];
      // Padding counts only as the third or fourth character of the last group. Elsewhere '=' is
      // looked up like any character, is not in the table and fails.
      if (c == '=' && i + 4 == text.size() && j >= 2) {
        v[j] = 0;
        ++padding;
        continue;
      }
      // Refuses a character after padding, as in "TQ=A".
      if (padding > 0) return false;
      v[j] = table[static_cast<unsigned char>(c)];
      if (v[j] < 0) return false;
    }
    // For "TQ==" the values 19, 16, 0, 0 give 0x4D0000. Two padding characters mean that only the
    // top byte, 0x4D, is kept; one would keep two bytes.
    unsigned n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    bytes.push_back(static_cast<unsigned char>(n >> 16));
    if (padding < 2) bytes.push_back(static_cast<unsigned char>((n >> 8) & 0xff));
    if (padding < 1) bytes.push_back(static_cast<unsigned char>(n & 0xff));
  }
  return true;
}

}  // namespace lm
