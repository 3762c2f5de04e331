// Shape checks for the native recurrence primitives: each input is checked before any loop
// reads it, and a mismatch names the operation, the input and both shapes.
#pragma once

#include <string>

#include "platform/mlx/Array.h"
#include "platform/mlx/Error.h"

namespace lm::detail {

inline std::string dims(const mx::Shape& s) {
  std::string out = "[";
  for (std::size_t i = 0; i < s.size(); ++i) out += (i ? ", " : "") + std::to_string(s[i]);
  return out + "]";
}

inline void expectShape(const char* op, const char* what, const mx::Array& a, const mx::Shape& want) {
  if (a.shape() != want) {
    throw mx::Error::invalidArgument(op, std::string(what) + " has shape " + dims(a.shape()) + ", expected " + dims(want) + ".");
  }
}

}  // namespace lm::detail
