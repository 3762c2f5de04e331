#pragma once
// The parsed form of a "model.mil" program (both text dialects): functions, blocks, operations,
// typed literals. Produced by parseProgram(); nothing here is checked beyond the grammar.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace coreml::mil {

enum class DType : std::uint8_t {
  Bool, String, F16, F32, F64, BF16, I4, I8, I16, I32, I64, U1, U2, U3, U4, U6, U8, U16, U32, U64,
};

// "fp16", "int32", ... as spelled in the text.
const char* dtypeName(DType t);
std::optional<DType> dtypeFromName(const std::string& name);
bool isFloat(DType t);
// Bits per element as stored in a weight blob (0 for bool/string).
int dtypeBits(DType t);

constexpr std::int64_t kUnknownDim = -1;

struct Type {
  enum class Kind : std::uint8_t { Tensor, State, List, Tuple, Dict } kind = Kind::Tensor;
  DType dtype = DType::F32;
  std::vector<std::int64_t> shape;  // kUnknownDim for "?"; empty for a scalar
  std::vector<Type> elements;       // State: 1 (the tensor), List: 1, Tuple: n, Dict: 2 (key, value)
};

// A literal payload, nested as written.
struct Literal {
  enum class Kind : std::uint8_t { Empty, Integer, Float, String, Bool, Array, Tuple, Dict, Blob } kind = Kind::Empty;
  std::int64_t integer = 0;
  double number = 0.0;
  bool boolean = false;
  std::string text;             // String; Blob: the path
  std::uint64_t blobOffset = 0;  // Blob
  std::vector<Literal> items;   // Array/Tuple; Dict: key, value, key, value, ...
};

struct Value {
  Type type;
  Literal payload;
};

// One item of an argument: a variable name or a literal.
struct BindingItem {
  std::string variable;
  std::optional<Value> literal;
};

struct Binding {
  bool isTuple = false;
  std::vector<BindingItem> items;
};

struct Block;

struct Operation {
  std::string type;
  std::vector<std::pair<Type, std::string>> outputs;
  std::vector<std::pair<std::string, Binding>> arguments;
  std::map<std::string, Value> attributes;
  std::vector<Block> blocks;
  std::size_t line = 0;

  const Binding* argument(const std::string& name) const;
  std::string label() const;  // the `name` attribute when present, else the first output
};

struct Block {
  std::vector<std::pair<Type, std::string>> parameters;
  std::vector<Operation> operations;
  std::vector<std::string> outputs;
};

struct Function {
  std::string name;
  std::string opset;
  std::vector<std::pair<Type, std::string>> parameters;
  std::map<std::string, Value> attributes;
  Block body;
};

struct Program {
  std::string version;
  std::map<std::string, Value> attributes;
  std::vector<Function> functions;
};

// Parses the whole text. Throws ParseError naming the line and what was expected.
Program parseProgram(const std::string& text);

struct ParseError {
  std::size_t line;
  std::string message;
};

}  // namespace coreml::mil
