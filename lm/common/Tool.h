#pragma once
// Tools a model may ask its caller to run: the function-tool schema it is described by, and
// the typed handler bound to it.
//
//   Tool<WeatherIn, WeatherOut> weather("get_weather", "Current weather",
//       {ToolParameter::required("city", ToolParameterType::string(), "City name")},
//       [](WeatherIn in) { return lookUp(in.city); });
//   weather.schema();   // {"type": "function", "function": {"name": "get_weather", ...}}
//
// Tools, parameters and schemas are immutable; the handler may be called from any thread.

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lm/common/JSONValue.h"

namespace lm {

class ToolParameter;

// The kind of a parameter; `array` and `object` share their payload immutably.
class ToolParameterType {
 public:
  enum class Kind { string, boolean, integer, number, data, array, object };

  static ToolParameterType string() { return ToolParameterType(Kind::string); }
  static ToolParameterType boolean() { return ToolParameterType(Kind::boolean); }
  static ToolParameterType integer() { return ToolParameterType(Kind::integer); }
  static ToolParameterType number() { return ToolParameterType(Kind::number); }
  // A byte string, carried in call arguments as base64 text.
  static ToolParameterType data() { return ToolParameterType(Kind::data); }
  static ToolParameterType array(const ToolParameterType& elementType);
  static ToolParameterType object(std::vector<ToolParameter> properties);

  Kind kind() const { return kind_; }
  const ToolParameterType& elementType() const { return *element_; }          // array only
  const std::vector<ToolParameter>& properties() const { return *properties_; }  // object only

  // The kind's JSON-Schema entries ("type", and "items" or "properties"/"required").
  DynamicDictionary schemaType() const;

 private:
  explicit ToolParameterType(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::shared_ptr<const ToolParameterType> element_;
  std::shared_ptr<const std::vector<ToolParameter>> properties_;
};

class ToolParameter {
 public:
  static ToolParameter required(std::string name, ToolParameterType type, std::string description,
                                DynamicDictionary extraProperties = DynamicDictionary::object());
  static ToolParameter optional(std::string name, ToolParameterType type, std::string description,
                                DynamicDictionary extraProperties = DynamicDictionary::object());

  const std::string& name() const { return name_; }
  const ToolParameterType& type() const { return type_; }
  const std::string& description() const { return description_; }
  bool isRequired() const { return isRequired_; }
  const DynamicDictionary& extraProperties() const { return extraProperties_; }

  // The kind's schema, then "description", then every extra property (replacing keys).
  DynamicDictionary schema() const;

 private:
  ToolParameter(std::string name, ToolParameterType type, std::string description, bool isRequired,
                DynamicDictionary extraProperties)
      : name_(std::move(name)), type_(std::move(type)), description_(std::move(description)),
        isRequired_(isRequired), extraProperties_(std::move(extraProperties)) {}
  std::string name_;
  ToolParameterType type_;
  std::string description_;
  bool isRequired_;
  DynamicDictionary extraProperties_;
};

// Anything that describes one tool to a model.
class ToolProtocol {
 public:
  virtual ~ToolProtocol() = default;
  virtual const DynamicDictionary& schema() const = 0;
};

// {"type": "function", "function": {"name", "description", "parameters": {"type": "object",
// "properties", "required"}}}; a later parameter of the same name replaces the earlier one.
DynamicDictionary functionToolSchema(const std::string& name, const std::string& description,
                                     const std::vector<ToolParameter>& parameters);

// schema["function"]["name"] when both are of the right kind, else "".
std::string toolName(const DynamicDictionary& schema);

// A tool with a typed handler. `Input` is read from the call's arguments by nlohmann's
// from_json (ToolCall::execute); the handler must be safe to call from any thread.
template <class Input, class Output>
class Tool : public ToolProtocol {
 public:
  using Handler = std::function<Output(Input)>;

  Tool(DynamicDictionary schema, Handler handler) : schema_(std::move(schema)), handler_(std::move(handler)) {}
  Tool(const std::string& name, const std::string& description, const std::vector<ToolParameter>& parameters,
       Handler handler)
      : schema_(functionToolSchema(name, description, parameters)), handler_(std::move(handler)) {}

  const DynamicDictionary& schema() const override { return schema_; }
  const Handler& handler() const { return handler_; }
  std::string name() const { return toolName(schema_); }

 private:
  DynamicDictionary schema_;
  Handler handler_;
};

// Standard base64 (RFC 4648, padded), for `data` parameters. Decoding returns false on text
// that is not base64.
std::string encodeBase64(const std::vector<unsigned char>& bytes);
bool decodeBase64(const std::string& text, std::vector<unsigned char>& bytes);

}  // namespace lm
