/*
 * Turns a syntax tree back into text by recursive string building. The three public print
 * functions each create a short-lived Printer, whose only state is the dialect. Control runs from
 * the program through functions, blocks and operations down to values, and a value joins its type
 * with its literal. The dialect matters in two places, the version in the header and the spelling
 * of scalar types, so other output is the same for both. Nothing in the tree is modified, since
 * sorting is done on copies.
 */
#include "platform/coreml/mil/Printer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace coreml::mil {

namespace {

// Any negative size prints as "?", so {1, -1} becomes "[1, ?]" and an empty shape becomes "[]".
std::string dims(const std::vector<std::int64_t>& shape) {
  std::string s = "[";
  for (std::size_t k = 0; k < shape.size(); ++k) {
    if (k) s += ", ";
    s += shape[k] < 0 ? std::string("?") : std::to_string(shape[k]);
  }
  return s + "]";
}

std::string quoted(const std::string& text) {
  std::string s = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') s += '\\';
    s += c;
  }
  return s + "\"";
}

// "%a" writes the exact binary value, so 0.5 comes back from strtod as 0.5 without rounding. NaN
// and infinity are handled first to get the spellings that the lexer reads as numbers, sign
// included.
std::string number(double v) {
  if (std::isnan(v)) return std::signbit(v) ? "-nan" : "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%a", v);
  return buf;
}

class Printer {
 public:
  explicit Printer(TextDialect d) : d_(d) {}

  // Gives `fp32` for program13 and `tensor<fp32, []>` for program10. Rank 0 tensors and both
  // BLOBFILE fields go through here, so they follow the dialect as well.
  std::string scalar(DType t) const {
    return d_ == TextDialect::program13 ? dtypeName(t) : std::string("tensor<") + dtypeName(t) + ", []>";
  }

  std::string type(const Type& t) const {
    switch (t.kind) {
      case Type::Kind::Tensor:
        if (t.shape.empty()) return scalar(t.dtype);
        return std::string("tensor<") + dtypeName(t.dtype) + ", " + dims(t.shape) + ">";
      // A state prints from its element alone; its own dtype and shape aren't consulted. at(0)
      // throws if the element is missing.
      case Type::Kind::State: return "state<" + type(t.elements.at(0)) + ">";
      case Type::Kind::List:
        return "list<" + type(t.elements.at(0)) + ", " + (t.shape.empty() || t.shape[0] < 0 ? std::string("?") : std::to_string(t.shape[0])) + ">";
      case Type::Kind::Tuple:
      case Type::Kind::Dict: {
        std::string s = t.kind == Type::Kind::Tuple ? "tuple<" : "dict<";
        for (std::size_t k = 0; k < t.elements.size(); ++k) s += (k ? ", " : "") + type(t.elements[k]);
        return s + ">";
      }
    }
    return "?";
  }

  std::string literal(const Literal& l) const {
    switch (l.kind) {
      case Literal::Kind::Empty: return "";
      case Literal::Kind::Integer: return std::to_string(l.integer);
      case Literal::Kind::Float: return number(l.number);
      case Literal::Kind::String: return quoted(l.text);
      case Literal::Kind::Bool: return l.boolean ? "true" : "false";
      case Literal::Kind::Array:
      case Literal::Kind::Tuple: {
        std::string s = l.kind == Literal::Kind::Array ? "[" : "(";
        for (std::size_t k = 0; k < l.items.size(); ++k) s += (k ? ", " : "") + literal(l.items[k]);
        return s + (l.kind == Literal::Kind::Array ? "]" : ")");
      }
      case Literal::Kind::Dict: {
        std::string s = "{";
        // Items alternate between key and value, so the step is two: [a, 1, b, 2] prints as {{a,
        // 1}, {b, 2}}. Testing k + 1 keeps the read of the value in range.
        for (std::size_t k = 0; k + 1 < l.items.size(); k += 2)
          s += (k ? ", {" : "{") + literal(l.items[k]) + ", " + literal(l.items[k + 1]) + "}";
        return s + "}";
      }
      case Literal::Kind::Blob:
        return "BLOBFILE(path = " + scalar(DType::String) + "(" + quoted(l.text) + "), offset = " + scalar(DType::U64) + "(" +
               std::to_string(l.blobOffset) + "))";
    }
    return "";
  }

  std::string value(const Value& v) const { return type(v.type) + "(" + literal(v.payload) + ")"; }

  std::string attributes(const std::map<std::string, Value>& attrs) const {
    std::string s = "[";
    bool first = true;
    for (const auto& [k, v] : attrs) {  // std::map: sorted by key
      s += (first ? "" : ", ") + k + " = " + value(v);
      first = false;
    }
    return s + "]";
  }

  // Takes its own copy to sort. Names compare character by character, so "x10" comes before "x2".
  std::string parameters(std::vector<std::pair<Type, std::string>> params) const {
    std::sort(params.begin(), params.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    std::string s = "(";
    for (std::size_t k = 0; k < params.size(); ++k) s += (k ? ", " : "") + type(params[k].first) + " " + params[k].second;
    return s + ")";
  }

  // indent is the column of the closing brace, and operations go four further in. The opening
  // brace gets no indent because it continues the caller's line. A function body is printed with
  // 8, so its operations start at column 12 and a block nested in one of them closes at 12.
  std::string block(const Block& b, int indent) const {
    std::string s = "{\n";
    for (const auto& op : b.operations) s += operation(op, indent + 4);
    s += std::string(static_cast<std::size_t>(indent), ' ') + "} -> (";
    for (std::size_t k = 0; k < b.outputs.size(); ++k) s += (k ? ", " : "") + b.outputs[k];
    return s + ")";
  }

  std::string operation(const Operation& op, int indent) const {
    std::string s(static_cast<std::size_t>(indent), ' ');
    for (std::size_t k = 0; k < op.outputs.size(); ++k) s += (k ? ", " : "") + type(op.outputs[k].first) + " " + op.outputs[k].second;
    if (!op.outputs.empty()) s += " = ";
    s += op.type + "(";
    auto args = op.arguments;
    std::sort(args.begin(), args.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t k = 0; k < args.size(); ++k) {
      s += (k ? ", " : "") + args[k].first + " = ";
      const Binding& b = args[k].second;
      auto item = [&](const BindingItem& i) { return i.literal ? value(*i.literal) : i.variable; };
      // A single item goes without parentheses unless it was written as a tuple. An empty tuple
      // takes the other branch and prints "()".
      if (b.items.size() == 1 && !b.isTuple) {
        s += item(b.items[0]);
      } else {
        s += "(";
        for (std::size_t j = 0; j < b.items.size(); ++j) s += (j ? ", " : "") + item(b.items[j]);
        s += ")";
      }
    }
    // The brackets are written even without attributes. They have to come before the nested
    // blocks, because statement() in the parser looks for them there.
    s += ")" + attributes(op.attributes);
    for (const auto& nested : op.blocks) {
      s += " ";
      if (!nested.parameters.empty()) s += parameters(nested.parameters) + " ";
      s += block(nested, indent);
    }
    return s + ";\n";
  }

  std::string program(const Program& p) const {
    // The version printed follows the dialect; p.version isn't used.
    std::string s = d_ == TextDialect::program13 ? "program(1.3)\n" : "program(1.0)\n";
    if (!p.attributes.empty()) s += attributes(p.attributes) + "\n";
    s += "{\n";
    for (const auto& f : p.functions) {
      s += "    func " + f.name + "<" + f.opset + ">" + parameters(f.parameters);
      if (!f.attributes.empty()) s += " " + attributes(f.attributes);
      s += " " + block(f.body, 8) + ";\n";
    }
    return s + "}";
  }

 private:
  TextDialect d_;
};

}  // namespace

std::string printProgram(const Program& program, TextDialect dialect) { return Printer(dialect).program(program); }
std::string printType(const Type& type, TextDialect dialect) { return Printer(dialect).type(type); }
std::string printValue(const Value& value, TextDialect dialect) { return Printer(dialect).value(value); }

// The character ranges are spelled out so that the result doesn't depend on the C locale. "inf"
// and "nan" are refused as whole words only, so "info" is accepted, and '@' is accepted anywhere
// but in first place.
bool isIdentifier(const std::string& name) {
  if (name.empty() || name == "inf" || name == "nan") return false;
  const auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!alpha(name[0])) return false;
  for (char c : name)
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '@') return false;
  return true;
}

}  // namespace coreml::mil
