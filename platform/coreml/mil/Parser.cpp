// Hand-written recursive-descent parser for "model.mil" text, both dialects: `T(v)` and
// `tensor<T, []>(v)` are the same scalar literal everywhere.

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "platform/coreml/mil/Ast.h"

namespace coreml::mil {

namespace {

// Each row pairs a spelling in the text with its DType. dtypeName and dtypeFromName both scan this
// table, so a type missing here would print as "?" and be refused by the parser.
struct DTypeName {
  const char* name;
  DType type;
};
constexpr DTypeName kDTypes[] = {
    {"bool", DType::Bool}, {"string", DType::String}, {"fp16", DType::F16},   {"fp32", DType::F32},
    {"fp64", DType::F64},  {"bf16", DType::BF16},     {"int4", DType::I4},    {"int8", DType::I8},
    {"int16", DType::I16}, {"int32", DType::I32},     {"int64", DType::I64},  {"uint1", DType::U1},
    {"uint2", DType::U2},  {"uint3", DType::U3},      {"uint4", DType::U4},   {"uint6", DType::U6},
    {"uint8", DType::U8},  {"uint16", DType::U16},    {"uint32", DType::U32}, {"uint64", DType::U64},
};

// Shared limit for nested blocks, types, values and literals, counted together by DepthGuard. At
// the top level of a function body the block takes level 1 and an argument's value level 2. That
// leaves levels 3 to 64 for element(), so a number can sit inside at most 61 brackets.
constexpr std::size_t kMaxDepth = 64;

enum class Tok { End, Ident, Int, Float, String, Punct, Arrow };

// For a string, text is the unescaped content without quotes. For a number it is the raw spelling,
// which the Parser converts later.
struct Token {
  Tok kind = Tok::End;
  std::string text;
  std::size_t line = 1;
};

// Produces tokens one at a time. Once the text is used up, next() keeps returning End tokens, so
// the Parser can read ahead past the end without a check.
class Lexer {
 public:
  explicit Lexer(const std::string& s) : s_(s) {}

  Token next() {
    skipSpace();
    Token t;
    t.line = line_;
    if (p_ >= s_.size()) return t;
    const char c = s_[p_];
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      std::size_t b = p_;
      while (p_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[p_])) || s_[p_] == '_' || s_[p_] == '@'))
        ++p_;
      t.text = s_.substr(b, p_ - b);
      // inf / nan words are numbers
      if (t.text == "inf" || t.text == "nan") t.kind = Tok::Float;
      else t.kind = Tok::Ident;
      return t;
    }
    // A sign starts a number only if a digit, '.', 'i' or 'n' follows, so "-3" and "-inf" are read
    // here while "->" falls through to the arrow test below.
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '.' ||
        ((c == '-' || c == '+') && p_ + 1 < s_.size() &&
         (std::isdigit(static_cast<unsigned char>(s_[p_ + 1])) || s_[p_ + 1] == '.' || s_[p_ + 1] == 'i' ||
          s_[p_ + 1] == 'n'))) {
      return number(t);
    }
    if (c == '"') return string(t);
    if (c == '-' && p_ + 1 < s_.size() && s_[p_ + 1] == '>') {
      p_ += 2;
      t.kind = Tok::Arrow;
      t.text = "->";
      return t;
    }
    if (std::strchr("()[]{}<>,=;?", c) != nullptr) {
      ++p_;
      t.kind = Tok::Punct;
      t.text = std::string(1, c);
      return t;
    }
    throw ParseError{line_, std::string("unexpected character '") + c + "'"};
  }

 private:
  // A `//` comment is skipped up to its newline but not past it, so the next turn of the loop
  // counts that newline and line_ stays right.
  void skipSpace() {
    while (p_ < s_.size()) {
      const char c = s_[p_];
      if (c == '\n') {
        ++line_;
        ++p_;
      } else if (std::isspace(static_cast<unsigned char>(c))) {
        ++p_;
      } else if (c == '/' && p_ + 1 < s_.size() && s_[p_ + 1] == '/') {
        while (p_ < s_.size() && s_[p_] != '\n') ++p_;
      } else {
        break;
      }
    }
  }

  Token number(Token& t) {
    std::size_t b = p_;
    if (s_[p_] == '-' || s_[p_] == '+') ++p_;
    if (s_.compare(p_, 3, "inf") == 0 || s_.compare(p_, 3, "nan") == 0) {
      p_ += 3;
      t.kind = Tok::Float;
      t.text = s_.substr(b, p_ - b);
      return t;
    }
    bool isFloat = false;
    // A hexadecimal number is a Float even without a point or exponent: "0x10" is 16.0, and
    // "0x1.8p+1" is 1.5 * 2 = 3.0 once element() converts it.
    if (s_.compare(p_, 2, "0x") == 0 || s_.compare(p_, 2, "0X") == 0) {
      p_ += 2;
      while (p_ < s_.size() && (std::isxdigit(static_cast<unsigned char>(s_[p_])) || s_[p_] == '.')) ++p_;
      if (p_ < s_.size() && (s_[p_] == 'p' || s_[p_] == 'P')) {
        ++p_;
        if (p_ < s_.size() && (s_[p_] == '-' || s_[p_] == '+')) ++p_;
        while (p_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[p_]))) ++p_;
      }
      isFloat = true;
    } else {
      while (p_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[p_]))) ++p_;
      if (p_ < s_.size() && s_[p_] == '.') {
        isFloat = true;
        ++p_;
        while (p_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[p_]))) ++p_;
      }
      if (p_ < s_.size() && (s_[p_] == 'e' || s_[p_] == 'E')) {
        isFloat = true;
        ++p_;
        if (p_ < s_.size() && (s_[p_] == '-' || s_[p_] == '+')) ++p_;
        while (p_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[p_]))) ++p_;
      }
    }
    t.kind = isFloat ? Tok::Float : Tok::Int;
    t.text = s_.substr(b, p_ - b);
    return t;
  }

  // A backslash is dropped and the character after it kept as it stands, so \" gives a quote and
  // \n gives the letter n. This undoes the escaping of quoted() in the printer.
  Token string(Token& t) {
    ++p_;
    std::string out;
    while (true) {
      if (p_ >= s_.size()) throw ParseError{line_, "unterminated string"};
      const char c = s_[p_++];
      if (c == '"') break;
      if (c == '\n') ++line_;
      if (c == '\\' && p_ < s_.size()) {
        out += s_[p_++];
        continue;
      }
      out += c;
    }
    t.kind = Tok::String;
    t.text = std::move(out);
    return t;
  }

  // Only a reference is held, so the text has to outlive the Lexer and the Parser that owns it.
  const std::string& s_;
  std::size_t p_ = 0;
  std::size_t line_ = 1;
};

// A grammar rule starts with cur_ on its first token and returns with cur_ just past its last one.
// ahead_ gives one more token of lookahead, which is needed to tell a type from an ordinary name.
// Errors leave by ParseError, so no rule hands back a partial result.
class Parser {
 public:
  explicit Parser(const std::string& text) : lex_(text) {
    cur_ = lex_.next();
    ahead_ = lex_.next();
  }

  Program program() {
    Program prog;
    expectIdent("program");
    expect("(");
    if (cur_.kind != Tok::Float && cur_.kind != Tok::Int) fail("a program version");
    prog.version = cur_.text;
    advance();
    expect(")");
    if (is("[")) prog.attributes = attributeBlock();
    expect("{");
    while (!is("}")) prog.functions.push_back(function());
    expect("}");
    if (cur_.kind != Tok::End) fail("the end of the file");
    return prog;
  }

 private:
  [[noreturn]] void fail(const std::string& expected) {
    const std::string got = cur_.kind == Tok::End ? "the end of the file" : "'" + cur_.text + "'";
    throw ParseError{cur_.line, "expected " + expected + ", found " + got};
  }
  void advance() {
    cur_ = std::move(ahead_);
    ahead_ = lex_.next();
  }
  bool is(const char* punct) const { return cur_.kind == Tok::Punct && cur_.text == punct; }
  bool aheadIs(const char* punct) const { return ahead_.kind == Tok::Punct && ahead_.text == punct; }
  void expect(const char* punct) {
    if (!is(punct)) fail(std::string("'") + punct + "'");
    advance();
  }
  void expectIdent(const char* word) {
    if (cur_.kind != Tok::Ident || cur_.text != word) fail(std::string("'") + word + "'");
    advance();
  }
  std::string ident() {
    if (cur_.kind != Tok::Ident) fail("a name");
    std::string s = cur_.text;
    advance();
    return s;
  }

  // Holds one nesting level for the life of the enclosing scope, so early returns give it back
  // too. Without the limit, deeply nested text could exhaust the stack.
  struct DepthGuard {
    explicit DepthGuard(Parser& p) : p(p) {
      if (++p.depth_ > kMaxDepth) throw ParseError{p.cur_.line, "nesting too deep"};
    }
    ~DepthGuard() { --p.depth_; }
    Parser& p;
  };

  static bool isTypeWord(const std::string& w) {
    if (w == "tensor" || w == "state" || w == "list" || w == "tuple" || w == "dict") return true;
    return dtypeFromName(w).has_value();
  }

  Function function() {
    Function f;
    expectIdent("func");
    f.name = ident();
    expect("<");
    f.opset = ident();
    expect(">");
    f.parameters = parameterList();
    if (is("[")) f.attributes = attributeBlock();
    f.body = blockBody();
    if (is(";")) advance();
    return f;
  }

  std::vector<std::pair<Type, std::string>> parameterList() {
    std::vector<std::pair<Type, std::string>> params;
    expect("(");
    if (!is(")")) {
      while (true) {
        // The type is read into a variable first because C++ doesn't fix the order in which call
        // arguments are evaluated, and the type has to be consumed before the name.
        Type t = type();
        params.emplace_back(std::move(t), ident());
        if (!is(",")) break;
        advance();
      }
    }
    expect(")");
    return params;
  }

  // `[]` is accepted, but a comma has to be followed by another entry. If a name occurs twice, the
  // later value replaces the earlier one, whereas statement() keeps both of two equally named
  // arguments.
  std::map<std::string, Value> attributeBlock() {
    std::map<std::string, Value> attrs;
    expect("[");
    if (!is("]")) {
      while (true) {
        std::string name = ident();
        expect("=");
        attrs[name] = value();
        if (!is(",")) break;
        advance();
      }
    }
    expect("]");
    return attrs;
  }

  Block blockBody() {
    DepthGuard guard(*this);
    Block b;
    expect("{");
    while (!is("}")) b.operations.push_back(statement());
    expect("}");
    if (cur_.kind != Tok::Arrow) fail("'->'");
    advance();
    expect("(");
    if (!is(")")) {
      while (true) {
        b.outputs.push_back(ident());
        if (!is(",")) break;
        advance();
      }
    }
    expect(")");
    return b;
  }

  // An operation without outputs starts directly with its type. The token ahead decides: `int32 x`
  // and `tensor<` begin an output list, while a type word followed by '(' is read as the
  // operation's own name.
  Operation statement() {
    Operation op;
    op.line = cur_.line;
    // Outputs start with a type: `tensor<...> x`, `int32 x`, `fp16 y`.
    if (cur_.kind == Tok::Ident && isTypeWord(cur_.text) && (aheadIs("<") || ahead_.kind == Tok::Ident)) {
      while (true) {
        Type t = type();
        op.outputs.emplace_back(std::move(t), ident());
        if (!is(",")) break;
        advance();
      }
      expect("=");
    }
    op.type = ident();
    expect("(");
    if (!is(")")) {
      while (true) {
        std::string name = ident();
        expect("=");
        op.arguments.emplace_back(std::move(name), binding());
        if (!is(",")) break;
        advance();
      }
    }
    expect(")");
    if (is("[")) op.attributes = attributeBlock();
    while (is("{") || (is("(") && !is(";"))) {
      Block nested;
      std::vector<std::pair<Type, std::string>> params;
      if (is("(")) params = parameterList();
      nested = blockBody();
      // Set after blockBody() because assigning its result replaces the whole Block and would
      // discard parameters stored before.
      nested.parameters = std::move(params);
      op.blocks.push_back(std::move(nested));
    }
    expect(";");
    return op;
  }

  // isTuple keeps `(a)` apart from `a`. Both give one item, and the printer needs the flag to
  // write the parentheses back.
  Binding binding() {
    Binding b;
    if (is("(")) {
      b.isTuple = true;
      advance();
      if (!is(")")) {
        while (true) {
          b.items.push_back(bindingItem());
          if (!is(",")) break;
          advance();
        }
      }
      expect(")");
      return b;
    }
    b.items.push_back(bindingItem());
    return b;
  }

  // A type word begins a literal only when '<' or '(' follows, as in `int32(3)`. Before a comma or
  // ')' the same word is taken as a variable name.
  BindingItem bindingItem() {
    BindingItem item;
    if (cur_.kind == Tok::Ident && isTypeWord(cur_.text) && (aheadIs("<") || aheadIs("("))) {
      item.literal = value();
    } else {
      item.variable = ident();
    }
    return item;
  }

  // Reads a type recursively. `tensor<fp16, [1, ?]>` gives F16 with shape {1, kUnknownDim}; a bare
  // `fp16` gives F16 with an empty shape, the same result as `tensor<fp16, []>`.
  Type type() {
    DepthGuard guard(*this);
    Type t;
    const std::string word = ident();
    if (word == "tensor") {
      expect("<");
      const std::string dt = ident();
      auto d = dtypeFromName(dt);
      if (!d) throw ParseError{cur_.line, "unknown element type '" + dt + "'"};
      t.dtype = *d;
      expect(",");
      expect("[");
      if (!is("]")) {
        while (true) {
          t.shape.push_back(dim());
          if (!is(",")) break;
          advance();
        }
      }
      expect("]");
      expect(">");
      return t;
    }
    if (word == "state") {
      t.kind = Type::Kind::State;
      expect("<");
      t.elements.push_back(type());
      expect(">");
      // A state repeats the dtype and shape of the type it wraps, so both can be read without
      // going through elements.
      t.dtype = t.elements[0].dtype;
      t.shape = t.elements[0].shape;
      return t;
    }
    if (word == "list") {
      t.kind = Type::Kind::List;
      expect("<");
      t.elements.push_back(type());
      expect(",");
      // A list keeps its length in shape[0] and its element type in elements[0].
      t.shape.push_back(dim());
      expect(">");
      return t;
    }
    if (word == "tuple" || word == "dict") {
      t.kind = word == "tuple" ? Type::Kind::Tuple : Type::Kind::Dict;
      expect("<");
      if (!is(">")) {
        while (true) {
          t.elements.push_back(type());
          if (!is(",")) break;
          advance();
        }
      }
      expect(">");
      if (t.kind == Type::Kind::Dict && t.elements.size() != 2) fail("a dict key and value type");
      return t;
    }
    auto d = dtypeFromName(word);
    if (!d) throw ParseError{cur_.line, "unknown type '" + word + "'"};
    t.dtype = *d;  // a scalar: rank 0
    return t;
  }

  // An unknown size has to be written '?'. Negative numbers are refused, so they can't be mistaken
  // for an unknown size.
  std::int64_t dim() {
    if (is("?")) {
      advance();
      return kUnknownDim;
    }
    if (cur_.kind != Tok::Int || cur_.text[0] == '-') fail("a dimension");
    // strtoll sets errno on overflow but doesn't clear it on success, so a value left by an
    // earlier call would look like a failure here.
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(cur_.text.c_str(), &end, 10);
    if (errno != 0 || v < 0) fail("a dimension");
    advance();
    return v;
  }

  // The payload isn't compared with the type, so callers can't assume that the number of items
  // fits the shape.
  Value value() {
    DepthGuard guard(*this);
    Value v;
    v.type = type();
    expect("(");
    v.payload = payload();
    expect(")");
    return v;
  }

  Literal payload() {
    if (is(")")) return Literal{};
    if (cur_.kind == Tok::Ident && cur_.text == "BLOBFILE") {
      Literal l;
      l.kind = Literal::Kind::Blob;
      advance();
      expect("(");
      bool havePath = false, haveOffset = false;
      // Exactly two fields are read, in either order. Two `path` fields get through the loop but
      // leave haveOffset false, so the test after it throws.
      for (int i = 0; i < 2; ++i) {
        const std::string key = ident();
        expect("=");
        Value field = value();
        if (key == "path" && field.payload.kind == Literal::Kind::String) {
          l.text = field.payload.text;
          havePath = true;
        } else if (key == "offset" && field.payload.kind == Literal::Kind::Integer && field.payload.integer >= 0) {
          l.blobOffset = static_cast<std::uint64_t>(field.payload.integer);
          haveOffset = true;
        } else {
          throw ParseError{cur_.line, "bad BLOBFILE field '" + key + "'"};
        }
        if (i == 0) expect(",");
      }
      if (!havePath || !haveOffset) throw ParseError{cur_.line, "BLOBFILE needs a path and an offset"};
      expect(")");
      return l;
    }
    return element();
  }

  // A dict is flattened into alternating keys and values: `{{"a", 1}, {"b", 2}}` gives four items,
  // which the printer takes back in pairs.
  Literal element() {
    DepthGuard guard(*this);
    Literal l;
    if (is("[") || is("(")) {
      const bool array = is("[");
      const char* close = array ? "]" : ")";
      l.kind = array ? Literal::Kind::Array : Literal::Kind::Tuple;
      advance();
      if (!is(close)) {
        while (true) {
          l.items.push_back(element());
          if (!is(",")) break;
          advance();
        }
      }
      expect(close);
      return l;
    }
    if (is("{")) {
      l.kind = Literal::Kind::Dict;
      advance();
      if (!is("}")) {
        while (true) {
          expect("{");
          l.items.push_back(element());
          expect(",");
          l.items.push_back(element());
          expect("}");
          if (!is(",")) break;
          advance();
        }
      }
      expect("}");
      return l;
    }
    switch (cur_.kind) {
      // The value is stored as a signed 64-bit integer, so 9223372036854775807 is the largest one
      // accepted, even under a uint64 type. number holds the same value as a double, which can be
      // inexact beyond 2^53, so exact work has to use integer.
      case Tok::Int: {
        errno = 0;
        char* end = nullptr;
        const std::string& s = cur_.text;
        if (s[0] == '-') {
          l.integer = std::strtoll(s.c_str(), &end, 10);
        } else {
          const unsigned long long u = std::strtoull(s.c_str(), &end, 10);
          l.integer = static_cast<std::int64_t>(u);
          if (u > static_cast<unsigned long long>(INT64_MAX)) errno = ERANGE;
        }
        if (errno != 0) throw ParseError{cur_.line, "integer out of range: " + s};
        l.kind = Literal::Kind::Integer;
        l.number = static_cast<double>(l.integer);
        advance();
        return l;
      }
      case Tok::Float:
        l.kind = Literal::Kind::Float;
        l.number = std::strtod(cur_.text.c_str(), nullptr);
        advance();
        return l;
      case Tok::String:
        l.kind = Literal::Kind::String;
        l.text = cur_.text;
        advance();
        return l;
      case Tok::Ident:
        if (cur_.text == "true" || cur_.text == "false") {
          l.kind = Literal::Kind::Bool;
          l.boolean = cur_.text == "true";
          // integer and number are filled as well, so code that reads either of them sees 0 or 1
          // for a bool.
          l.integer = l.boolean ? 1 : 0;
          l.number = static_cast<double>(l.integer);
          advance();
          return l;
        }
        break;
      default:
        break;
    }
    fail("a literal value");
  }

  Lexer lex_;
  Token cur_;
  Token ahead_;
  std::size_t depth_ = 0;
};

}  // namespace

const char* dtypeName(DType t) {
  for (const auto& d : kDTypes)
    if (d.type == t) return d.name;
  return "?";
}

std::optional<DType> dtypeFromName(const std::string& name) {
  for (const auto& d : kDTypes)
    if (name == d.name) return d.type;
  return std::nullopt;
}

bool isFloat(DType t) { return t == DType::F16 || t == DType::F32 || t == DType::F64 || t == DType::BF16; }

// Width of one element in bits, less than 8 for the packed small integers. Bool and String give 0,
// so a size computed from this needs separate handling for them.
int dtypeBits(DType t) {
  switch (t) {
    case DType::F16: case DType::BF16: case DType::I16: case DType::U16: return 16;
    case DType::F32: case DType::I32: case DType::U32: return 32;
    case DType::F64: case DType::I64: case DType::U64: return 64;
    case DType::I8: case DType::U8: return 8;
    case DType::I4: case DType::U4: return 4;
    case DType::U1: return 1;
    case DType::U2: return 2;
    case DType::U3: return 3;
    case DType::U6: return 6;
    case DType::Bool: case DType::String: return 0;
  }
  return 0;
}

// Returns the first match, or null if there is none. The pointer refers into arguments and becomes
// invalid when that vector is reallocated or destroyed.
const Binding* Operation::argument(const std::string& name) const {
  for (const auto& [n, b] : arguments)
    if (n == name) return &b;
  return nullptr;
}

// Falls back from a string `name` attribute to the first output's name and then to the operation
// type, so an unnamed operation without outputs still gets a label.
std::string Operation::label() const {
  auto it = attributes.find("name");
  if (it != attributes.end() && it->second.payload.kind == Literal::Kind::String) return it->second.payload.text;
  return outputs.empty() ? type : outputs[0].second;
}

// The temporary Parser is gone by the end of this expression, so the Lexer's reference never
// outlasts `text`.
Program parseProgram(const std::string& text) { return Parser(text).program(); }

}  // namespace coreml::mil
