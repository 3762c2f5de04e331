#pragma once
// Programming errors inside the language-model code (an operation a cache does not support,
// a second consume of a one-shot box) end the process with a fixed message on standard error.

#include <string_view>

namespace lm {

[[noreturn]] void fatalError(std::string_view message);

}  // namespace lm
