#pragma once
// The parsed form of a template: statements holding expressions.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lm/tokenizers/detail/jinja/Value.h"

namespace lm::tokenizers::detail::jinja {

struct Expr {
  enum class Kind {
    Literal,    // value
    Name,       // name
    ListLit,    // args
    TupleLit,   // args
    DictLit,    // args: key, value, key, value...
    GetAttr,    // args[0] . name
    GetItem,    // args[0] [ args[1] ]
    Slice,      // args[0] [ args[1] : args[2] : args[3] ] (null parts are absent)
    Call,       // args[0] ( args[1..], kwargs )
    Filter,     // name: args[0] | name(args[1..], kwargs)
    Test,       // name: args[0] is [not] name(args[1..])
    Unary,      // op: "-", "+", "not"
    Binary,     // op: + - * / // % ** ~ == != < <= > >= in "not in" and or
    Conditional,  // args[0] if args[1] else args[2] (args[2] may be absent)
  };
  Expr() = default;
  Expr(const Expr&) = delete;
  Expr& operator=(const Expr&) = delete;
  ~Expr();  // frees the subtree without recursing (Parser.cpp)

  Kind kind;
  std::size_t line = 0;
  std::size_t height = 1;  // levels of the subtree, capped by the parser's depth limit
  std::string name;  // name, attribute, filter, test or operator
  bool negated = false;
  Value literal;
  std::vector<std::unique_ptr<Expr>> args;  // null entries for absent slice parts
  std::vector<std::pair<std::string, std::unique_ptr<Expr>>> kwargs;
};
using ExprPtr = std::unique_ptr<Expr>;

struct Stmt;
using StmtPtr = std::unique_ptr<Stmt>;
using Body = std::vector<StmtPtr>;

// An assignment target: a name, several names (unpacking) or namespace.attribute.
struct Target {
  std::vector<std::string> names;
  std::string attribute;  // non-empty for ns.attr
};

struct MacroParam {
  std::string name;
  ExprPtr defaultValue;
};

struct Stmt {
  enum class Kind { Text, Output, If, For, Set, SetBlock, Macro, CallBlock, FilterBlock, Break, Continue, Scope, With };
  Kind kind;
  std::size_t line = 0;
  std::string text;                  // Text
  ExprPtr expr;                      // Output, Set value, For iterable, CallBlock call
  std::vector<std::pair<ExprPtr, Body>> branches;  // If: condition (null for else) and body
  Target target;                     // For, Set, SetBlock
  ExprPtr filter;                    // For ... if filter; SetBlock / FilterBlock filter chain
  Body body;                         // For, SetBlock, Macro, CallBlock, FilterBlock, Scope
  Body elseBody;                     // For ... else
  bool recursive = false;            // For ... recursive
  std::string name;                  // Macro
  std::vector<MacroParam> params;    // Macro, CallBlock caller params, With assignments
};

struct Program {
  Body body;
};

}  // namespace lm::tokenizers::detail::jinja
