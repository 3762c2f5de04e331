#pragma once
// Parses template source into a Program, applying the whitespace rules of chat templates
// (trim_blocks and lstrip_blocks, with "-" and "+" markers). Throws TemplateError.

#include <cstddef>
#include <memory>
#include <string>

#include "lm/tokenizers/detail/jinja/Ast.h"

namespace lm::tokenizers::detail::jinja {

std::unique_ptr<Program> parseTemplate(const std::string& source, std::size_t maxDepth);

}  // namespace lm::tokenizers::detail::jinja
