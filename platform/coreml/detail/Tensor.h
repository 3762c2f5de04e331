#pragma once
// A runtime tensor of the program: dense, row-major, contiguous. Float element types (fp16,
// fp32, fp64) are held as 32-bit floats, every other type (bool, int8 ... uint32) as int32;
// `dtype` keeps the declared type, and fp16 values are rounded where they are stored to
// fp16 arrays or cast to fp16.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/coreml/mil/Ast.h"

namespace coreml::detail {

using Shape = std::vector<std::int64_t>;

// A block of 64-byte aligned memory, owned or borrowed (kept alive by `keepAlive`), or a view
// of a contiguous stretch inside another buffer (`viewOf`, held while the view lives; `data`
// then points into it, 4-byte aligned).
struct Buffer {
  void* data = nullptr;
  std::size_t bytes = 0;
  bool owned = false;
  std::shared_ptr<const void> keepAlive;
  std::shared_ptr<Buffer> viewOf;
  Buffer() = default;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer();
};

std::shared_ptr<Buffer> allocateBuffer(std::size_t bytes);
// A view of `bytes` bytes at element `offset` (4-byte elements) of `of`'s data; a view of a
// view refers to the buffer underneath.
std::shared_ptr<Buffer> viewBuffer(const std::shared_ptr<Buffer>& of, std::int64_t offset, std::size_t bytes);

struct Tensor {
  mil::DType dtype = mil::DType::F32;
  Shape shape;
  std::shared_ptr<Buffer> buffer;

  std::int64_t count() const;
  std::int64_t rank() const { return static_cast<std::int64_t>(shape.size()); }
  bool floatStorage() const { return mil::isFloat(dtype); }
  float* f() const { return static_cast<float*>(buffer->data); }
  std::int32_t* i() const { return static_cast<std::int32_t*>(buffer->data); }
};

// Elements of a shape; -1 when a dimension is unknown.
std::int64_t elementCount(const Shape& shape);
std::string shapeText(const Shape& shape);
// A new tensor with fresh storage (contents undefined).
Tensor makeTensor(mil::DType dtype, const Shape& shape);
// Element values widened to int64 / double (for small shape-like constants).
std::vector<std::int64_t> toInts(const Tensor& t);
std::vector<double> toDoubles(const Tensor& t);

// `x` as a 32-bit integer element, or none when it is NaN or out of range (a program's
// constants are outside input: converting such a double would be undefined).
std::optional<std::int32_t> toInt32Element(double x);

// The largest tensor a program may declare or compute, in elements (4 GiB of 32-bit values):
// a bundle cannot make the runtime reserve more for one value.
constexpr std::int64_t kMaxTensorElements = std::int64_t{1} << 30;

}  // namespace coreml::detail
