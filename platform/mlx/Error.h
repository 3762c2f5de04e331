#pragma once
// The one exception type of the array library. Argument errors start with the operation's
// name in brackets, as MLX's do: "[reshape] Cannot reshape array of size 6 into shape (4)."

#include <stdexcept>
#include <string>

namespace mx {

class Error : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
  // "[op] detail"
  static Error invalidArgument(const std::string& op, const std::string& detail);
  static Error unsupportedDtype(const std::string& op, const std::string& dtype);
  static Error notImplemented(const std::string& what);
  static Error emptyArray();
};

}  // namespace mx

namespace mx {
// "[load_safetensors] Invalid safetensors file '<file>': <problem>"
Error invalidSafetensors(const std::string& file, const std::string& problem);
// "[save_safetensors] <problem>"
Error cannotSaveSafetensors(const std::string& problem);
}  // namespace mx

namespace mx {
// Module update verification; each names the dotted key path.
Error unusedParameter(const std::string& path);
Error missingParameter(const std::string& path);
Error parameterShapeMismatch(const std::string& path, const std::string& expected,
                             const std::string& got);
Error cannotReplaceModule(const std::string& path);
}  // namespace mx
