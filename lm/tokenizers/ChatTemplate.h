#pragma once
// A chat template in the Jinja template language, parsed once and rendered many times.
//
//   lm::tokenizers::ChatTemplate tmpl(source);
//   std::string prompt = tmpl.render({{"messages", messages}, {"add_generation_prompt", true}});
//
// Rendering follows the conventions model tooling uses for chat templates: blocks trim the
// newline after them and strip the indentation before them, `tojson` keeps key order with
// ", " and ": " separators and no ASCII escaping, undefined values render as nothing.
// A template is outside input: the interpreter reaches no files, network or processes, and
// the limits below end a hostile template with TemplateError. Thread-safe: render() keeps
// all state on the calling thread.
//
// Values print as the template language's own engine prints them ("True", "None",
// "['a', 1]"); lists and mappings are immutable. Deliberate divergences: an attribute or item
// of an undefined value is undefined rather than an error; there is no include, import,
// extends or block (a template is one self-contained text); `strftime_now` is the only
// function that reads anything outside the values given (the clock).

#include <cstddef>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "lm/tokenizers/TemplateError.h"

namespace lm::tokenizers {

namespace detail::jinja {
struct Program;
}

struct TemplateLimits {
  std::size_t maxTemplateBytes = std::size_t{1} << 20;
  std::size_t maxOutputBytes = std::size_t{8} << 20;  // also caps every string built
  std::size_t maxLoopIterations = 1'000'000;         // all loops of one render together
  std::size_t maxDepth = 400;                         // nesting of calls and expressions
  std::size_t maxSteps = 20'000'000;                  // evaluated nodes of one render
};

class ChatTemplate {
 public:
  explicit ChatTemplate(const std::string& source, TemplateLimits limits = {});
  ~ChatTemplate();
  ChatTemplate(const ChatTemplate&) = delete;
  ChatTemplate& operator=(const ChatTemplate&) = delete;

  // `variables` is a JSON object; its members are the template's global variables.
  std::string render(const nlohmann::ordered_json& variables) const;
  const std::string& source() const { return source_; }

 private:
  std::string source_;
  TemplateLimits limits_;
  std::unique_ptr<detail::jinja::Program> program_;
};

}  // namespace lm::tokenizers
