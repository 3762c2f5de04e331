#pragma once
// Renders a parsed Program. One Interpreter per render call; it owns the scopes, the output
// and the counters that enforce the limits.

#include <memory>
#include <string>
#include <unordered_map>

#include "lm/tokenizers/ChatTemplate.h"
#include "lm/tokenizers/detail/jinja/Ast.h"

namespace lm::tokenizers::detail::jinja {

struct Scope {
  std::unordered_map<std::string, Value> vars;
  std::shared_ptr<Scope> parent;
  const Value* lookup(const std::string& name) const {
    for (const Scope* s = this; s != nullptr; s = s->parent.get()) {
      auto it = s->vars.find(name);
      if (it != s->vars.end()) return &it->second;
    }
    return nullptr;
  }
};

class Interpreter {
 public:
  Interpreter(const TemplateLimits& limits, std::shared_ptr<Scope> globals);
  std::string render(const Program& program);

  // Used by the built-in functions.
  Value callValue(const Value& callee, const CallArgs& args);
  // Fails when a text of `bytes` would pass the output limit.
  void checkSize(std::size_t bytes) const;
  // The same for a text just built, which also costs one step per 256 bytes.
  void chargeText(std::size_t bytes) const;
  void countIterations(std::size_t n);
  void chargeSteps(std::size_t n) const;
  const TemplateLimits& limits() const { return limits_; }
  const std::shared_ptr<Scope>& globals() const { return globals_; }

  enum class Flow { Normal, Break, Continue };
  Flow exec(const Body& body, const std::shared_ptr<Scope>& scope, std::string& out);
  Value eval(const Expr& e, const std::shared_ptr<Scope>& scope);

 private:
  Flow execStmt(const Stmt& s, const std::shared_ptr<Scope>& scope, std::string& out);
  void execFor(const Stmt& s, const std::shared_ptr<Scope>& scope, std::string& out, const Value& iterable,
               std::size_t depth);
  Value evalBinary(const Expr& e, const std::shared_ptr<Scope>& scope);
  Value evalCall(const Expr& e, const std::shared_ptr<Scope>& scope);
  // Filters, tests and methods cost the work of reading their subject (and result) whole.
  Value applyFilter(const std::string& name, const Value& subject, const CallArgs& args,
                    const std::shared_ptr<Scope>& scope);
  Value runFilter(const std::string& name, const Value& subject, const CallArgs& args,
                  const std::shared_ptr<Scope>& scope);
  bool applyTest(const std::string& name, const Value& subject, const CallArgs& args);
  Value callMethod(const Value& subject, const std::string& name, const CallArgs& args, bool& handled);
  Value runMethod(const Value& subject, const std::string& name, const CallArgs& args, bool& handled);
  Value makeMacro(const Stmt& s, const std::shared_ptr<Scope>& scope);
  CallArgs evalArgs(const Expr& e, std::size_t first, const std::shared_ptr<Scope>& scope);
  void append(std::string& out, const std::string& piece) const;
  void step();

  TemplateLimits limits_;
  std::shared_ptr<Scope> globals_;
  mutable std::size_t steps_ = 0;
  std::size_t iterations_ = 0;
  std::size_t depth_ = 0;
  friend struct DepthScope;
};

}  // namespace lm::tokenizers::detail::jinja
