/*
 * Compiles a template's text into a program once and runs that program for each render. The
 * constructor checks the size and parses; render() then builds the built-in functions and the
 * caller's variables into a pair of scopes and hands them to a new interpreter. Nothing from one
 * render's scopes is kept for the next, so the stored program, source and limits are what renders
 * share. Failures raised here are thrown as TemplateError.
 */
#include "lm/tokenizers/ChatTemplate.h"

#include <ctime>

#include "lm/tokenizers/detail/jinja/Interpreter.h"
#include "lm/tokenizers/detail/jinja/Parser.h"

namespace lm::tokenizers {

using detail::jinja::CallArgs;
using detail::jinja::Interpreter;
using detail::jinja::Mapping;
using detail::jinja::Value;
using detail::jinja::ValueList;

namespace {

// With one argument it is the stop and counting starts at 0. Booleans pass the type check beside
// integers.
Value range(Interpreter& in, const CallArgs& a) {
  if (a.positional.empty() || a.positional.size() > 3) throw TemplateError::runtime("range() takes 1 to 3 arguments");
  for (const auto& v : a.positional)
    if (v.kind() != Value::Kind::Int && v.kind() != Value::Kind::Bool)
      throw TemplateError::runtime("range() arguments must be integers");
  int64_t start = 0, stop, step = 1;
  if (a.positional.size() == 1) {
    stop = a.positional[0].asInt();
  } else {
    start = a.positional[0].asInt();
    stop = a.positional[1].asInt();
    if (a.positional.size() == 3) step = a.positional[2].asInt();
  }
  if (step == 0) throw TemplateError::runtime("range() step must not be zero");
  // Counted in unsigned arithmetic first, so that a huge range fails before anything is
  // allocated and no counter can overflow: item k is start + k * step, which lies between
  // start and stop.
  const bool up = step > 0;
  // A step pointing away from stop gives a span of 0 and so an empty list, not an error.
  const uint64_t span = up ? (stop > start ? static_cast<uint64_t>(stop) - static_cast<uint64_t>(start) : 0)
                           : (start > stop ? static_cast<uint64_t>(start) - static_cast<uint64_t>(stop) : 0);
  // Negating after the cast gives the magnitude even for the lowest int64_t, where -step would
  // overflow.
  const uint64_t stride = up ? static_cast<uint64_t>(step) : uint64_t{0} - static_cast<uint64_t>(step);
  // Rounds up so a partial last stride still counts: range(0, 10, 3) has span 10 and (10 - 1) / 3
  // + 1 = 4 items, 0, 3, 6 and 9.
  const uint64_t count = span == 0 ? 0 : (span - 1) / stride + 1;
  if (count > in.limits().maxLoopIterations) throw TemplateError::tooManyIterations(in.limits().maxLoopIterations);
  in.countIterations(static_cast<std::size_t>(count));
  ValueList out;
  out.reserve(static_cast<std::size_t>(count));
  // A negative step works through wraparound: for range(5, 0, -2) the sums modulo 2^64 come out as
  // 5, 3 and 1.
  for (uint64_t k = 0; k < count; ++k)
    out.push_back(Value::integer(static_cast<int64_t>(static_cast<uint64_t>(start) + k * static_cast<uint64_t>(step))));
  return Value::list(std::move(out));
}

// Positional mappings are entered first, in argument order, and keyword arguments last.
Value keywordMapping(const CallArgs& a, bool asNamespace) {
  Mapping m;
  for (const auto& p : a.positional) {
    if (!p.isMapping()) throw TemplateError::runtime("expected a mapping");
    for (const auto& [k, v] : p.asMapping().items) m.set(k, v);
  }
  for (const auto& [k, v] : a.named) m.set(k, v);
  return asNamespace ? Value::ns(std::move(m)) : Value::mapping(std::move(m));
}

std::shared_ptr<detail::jinja::Scope> makeGlobals(const nlohmann::ordered_json& variables) {
  auto g = std::make_shared<detail::jinja::Scope>();
  g->vars["range"] = Value::function(range);
  g->vars["namespace"] = Value::function([](Interpreter&, const CallArgs& a) { return keywordMapping(a, true); });
  g->vars["dict"] = Value::function([](Interpreter&, const CallArgs& a) { return keywordMapping(a, false); });
  g->vars["raise_exception"] = Value::function([](Interpreter&, const CallArgs& a) -> Value {
    throw TemplateError::raised(a.positional.empty() ? std::string() : a.positional[0].str());
  });
  // Templates that print today's date call this; it reads only the clock.
  g->vars["strftime_now"] = Value::function([](Interpreter&, const CallArgs& a) {
    std::string format = a.positional.empty() ? std::string("%Y-%m-%d") : a.positional[0].str();
    if (format.size() > 256) throw TemplateError::runtime("strftime_now() format too long");
    std::time_t now = std::time(nullptr);
    std::tm local{};
    // localtime_r fills a caller-owned struct; localtime's shared buffer could be overwritten by a
    // render on another thread.
    localtime_r(&now, &local);
    char buf[1024];
    std::size_t n = std::strftime(buf, sizeof buf, format.c_str(), &local);
    return Value::string(std::string(buf, n));
  });
  // Iterating an array would make it.key() throw the JSON library's own exception, so other types
  // are refused here.
  if (!variables.is_object()) throw TemplateError::runtime("template variables must be an object");
  auto top = std::make_shared<detail::jinja::Scope>();
  // Variables live in a child scope, so one named "range" leaves the function's entry in the
  // parent untouched.
  top->parent = g;
  for (auto it = variables.begin(); it != variables.end(); ++it) top->vars[it.key()] = Value::fromJson(it.value());
  return top;
}

}  // namespace

ChatTemplate::ChatTemplate(const std::string& source, TemplateLimits limits) : source_(source), limits_(limits) {
  if (source.size() > limits.maxTemplateBytes) throw TemplateError::templateTooLarge(limits.maxTemplateBytes);
  program_ = detail::jinja::parseTemplate(source, limits.maxDepth);
}

// Defined here because the header only forward-declares Program, and unique_ptr needs the complete
// type to delete it.
ChatTemplate::~ChatTemplate() = default;

std::string ChatTemplate::render(const nlohmann::ordered_json& variables) const {
  Interpreter interpreter(limits_, makeGlobals(variables));
  return interpreter.render(*program_);
}

}  // namespace lm::tokenizers
