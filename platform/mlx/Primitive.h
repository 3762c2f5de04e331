#pragma once
// The node kinds of the lazy graph. Each primitive holds only its parameters; evalCpu fills
// the outputs (allocating, donating an input buffer, or making a view) from the inputs.
// The library's own primitives have their derivatives in platform/mlx/grad/; a primitive
// written outside the library gives its derivative by overriding vjp().

#include <string>
#include <vector>

#include "platform/mlx/Array.h"

namespace mx {

class Primitive {
 public:
  virtual ~Primitive() = default;
  virtual const char* name() const = 0;
  // Inputs are evaluated; outputs have shape and dtype set and no data yet.
  virtual void evalCpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) = 0;
  // Gradients of the inputs named in `argnums` given cotangents of the outputs.
  virtual std::vector<Array> vjp(const std::vector<Array>& primals,
                                 const std::vector<Array>& cotangents,
                                 const std::vector<int>& argnums,
                                 const std::vector<Array>& outputs);
};

// Helpers for primitives written outside the library (custom kernels).
// Gives `out` a fresh dense row-major buffer and returns its first byte.
void* allocateDense(Array& out);
// Makes `out` share the data and layout of the evaluated array `source`.
void shareData(const Array& source, Array& out);

}  // namespace mx
