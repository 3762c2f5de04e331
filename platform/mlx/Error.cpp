#include "platform/mlx/Error.h"

#include "platform/mlx/detail/Dispatch.h"

namespace mx {

Error Error::invalidArgument(const std::string& op, const std::string& detail) {
  return Error("[" + op + "] " + detail);
}
Error Error::unsupportedDtype(const std::string& op, const std::string& dtype) {
  return Error("[" + op + "] Unsupported dtype " + dtype + ".");
}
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
