/*
 * Composes the library's error messages, so that their wording and bracketed prefixes stay
 * uniform. The factories only return an Error, and the caller has to throw it;
 * detail::unsupportedDtype is the one function here that throws, after turning the Dtype into its
 * name.
 */
#include "platform/mlx/Error.h"

#include "platform/mlx/detail/Dispatch.h"

namespace mx {

// Pass op without brackets: "reshape" and "bad shape" give "[reshape] bad shape".
Error Error::invalidArgument(const std::string& op, const std::string& detail) {
  return Error("[" + op + "] " + detail);
}
Error Error::unsupportedDtype(const std::string& op, const std::string& dtype) {
  return Error("[" + op + "] Unsupported dtype " + dtype + ".");
}
// No bracketed prefix is added, so what has to read as the subject of the sentence.
Error Error::notImplemented(const std::string& what) {
  return Error(what + " is not implemented on this backend.");
}
Error Error::emptyArray() { return Error("[Array] Use of an empty array handle."); }

namespace detail {
void unsupportedDtype(const char* op, Dtype dtype) {
  throw Error::unsupportedDtype(op, toString(dtype));
}
}  // namespace detail

}  // namespace mx

namespace mx {
// Nothing follows problem, so its text ends the message.
Error invalidSafetensors(const std::string& file, const std::string& problem) {
  return Error("[load_safetensors] Invalid safetensors file '" + file + "': " + problem);
}
Error cannotSaveSafetensors(const std::string& problem) {
  return Error("[save_safetensors] " + problem);
}
}  // namespace mx

namespace mx {
Error unusedParameter(const std::string& path) {
  return Error("[Module::update] Unhandled key \"" + path +
               "\": no parameter of the module has this path.");
}
Error missingParameter(const std::string& path) {
  return Error("[Module::update] Key \"" + path +
               "\" was not set: the update holds no value for this parameter.");
}
// Both shapes arrive as formatted text and are inserted unchanged.
Error parameterShapeMismatch(const std::string& path, const std::string& expected,
                             const std::string& got) {
  return Error("[Module::update] Mismatched shape for \"" + path + "\": expected " + expected +
               ", got " + got + ".");
}
Error cannotReplaceModule(const std::string& path) {
  return Error("[Module::updateModule] The module at \"" + path +
               "\" cannot be replaced by a module of another kind.");
}
}  // namespace mx
