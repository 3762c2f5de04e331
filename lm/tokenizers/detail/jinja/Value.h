#pragma once
// Values of the template language: undefined, none, booleans, 64-bit integers, floats,
// strings, lists, mappings (insertion-ordered), namespaces (mutable mappings) and callables.
// Lists and mappings are immutable once built and shared by reference.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace lm::tokenizers::detail::jinja {

class Value;
class Interpreter;
using ValueList = std::vector<Value>;

// Arguments of a call: positional values, then named ones.
struct CallArgs {
  std::vector<Value> positional;
  std::vector<std::pair<std::string, Value>> named;
  const Value* get(std::size_t index, const char* name) const;
};

using NativeFunction = std::function<Value(Interpreter&, const CallArgs&)>;

struct Mapping {
  std::vector<std::pair<std::string, Value>> items;
  const Value* find(const std::string& key) const;
  Value* find(const std::string& key);
  void set(const std::string& key, Value v);
};

class Value {
 public:
  enum class Kind { Undefined, None, Bool, Int, Float, String, List, Mapping, Namespace, Function };

  Value() = default;
  static Value none() { Value v; v.kind_ = Kind::None; return v; }
  static Value boolean(bool b) { Value v; v.kind_ = Kind::Bool; v.b_ = b; return v; }
  static Value integer(int64_t i) { Value v; v.kind_ = Kind::Int; v.i_ = i; return v; }
  static Value number(double d) { Value v; v.kind_ = Kind::Float; v.d_ = d; return v; }
  static Value string(std::string s);
  static Value list(ValueList items);
  static Value mapping(Mapping m);
  static Value ns(Mapping m);
  static Value function(NativeFunction f);
  static Value fromJson(const nlohmann::ordered_json& j);

  Kind kind() const { return kind_; }
  bool isUndefined() const { return kind_ == Kind::Undefined; }
  bool isNone() const { return kind_ == Kind::None; }
  bool isString() const { return kind_ == Kind::String; }
  bool isNumber() const { return kind_ == Kind::Int || kind_ == Kind::Float || kind_ == Kind::Bool; }
  bool isList() const { return kind_ == Kind::List; }
  bool isMapping() const { return kind_ == Kind::Mapping || kind_ == Kind::Namespace; }
  bool isCallable() const { return kind_ == Kind::Function; }

  bool asBool() const { return b_; }
  int64_t asInt() const { return kind_ == Kind::Bool ? (b_ ? 1 : 0) : i_; }
  double asDouble() const {
    return kind_ == Kind::Float ? d_ : static_cast<double>(asInt());
  }
  const std::string& asString() const { return ref<std::string>(); }
  const ValueList& asList() const { return ref<ValueList>(); }
  const Mapping& asMapping() const { return ref<Mapping>(); }
  Mapping& mutableMapping() const { return ref<Mapping>(); }
  const NativeFunction& asFunction() const { return ref<NativeFunction>(); }
  const void* identity() const { return p_.get(); }

  bool truthy() const;
  // str() of the value as Python prints it ("None", "True", "['a', 1]").
  std::string str() const;
  // repr(): strings quoted.
  std::string repr() const;
  // JSON text: `indent` < 0 for one line; `asciiOnly` writes non-ASCII as \u escapes.
  std::string toJson(int indent, const std::string& itemSep, const std::string& keySep,
                     bool asciiOnly = false) const;
  const char* typeName() const;

  bool equals(const Value& o) const;

  // Levels of lists and mappings below and including this one (0 for other values), as built.
  // Only namespaces change after they are built, and no namespace may hold another (see
  // Interpreter's assignment), so no value is much deeper than this nor ever cyclic.
  uint32_t depth() const { return depth_; }
  // Whether this is or contains a namespace.
  bool holdsNamespace() const { return holdsNamespace_; }

 private:
  void adoptDepth(const Value& child);
  template <class T>
  T& ref() const { return *static_cast<T*>(p_.get()); }
  Kind kind_ = Kind::Undefined;
  uint32_t depth_ = 0;
  bool holdsNamespace_ = false;
  union {
    bool b_;
    int64_t i_ = 0;
    double d_;
  };
  std::shared_ptr<void> p_;  // string, list, mapping or function, by kind_
};

std::string formatFloat(double d);

// The largest text that str(), repr() and toJson() may build on this thread; past it they
// throw TemplateError::outputTooLarge. Set for the length of a render by the interpreter.
class ScopedTextLimit {
 public:
  explicit ScopedTextLimit(std::size_t limit);
  ~ScopedTextLimit();
  static std::size_t current();

 private:
  std::size_t previous_;
};

// The deepest list or mapping that may be built on this thread; past it building one throws
// TemplateError::tooDeep, so that printing, comparing and freeing values never recurse
// without bound. Set for the length of a render by the interpreter.
class ScopedNestingLimit {
 public:
  explicit ScopedNestingLimit(std::size_t limit);
  ~ScopedNestingLimit();
  static std::size_t current();

 private:
  std::size_t previous_;
};

}  // namespace lm::tokenizers::detail::jinja
