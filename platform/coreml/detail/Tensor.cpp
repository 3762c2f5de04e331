#include "platform/coreml/detail/Tensor.h"

#include <cstdlib>
#include <new>

namespace coreml::detail {

Buffer::~Buffer() {
  if (owned) std::free(data);
}

std::shared_ptr<Buffer> allocateBuffer(std::size_t bytes) {
  auto b = std::make_shared<Buffer>();
  // aligned_alloc expects a multiple of the alignment: 100 bytes become 128, and 0 is raised to 64
  // below.
  std::size_t rounded = (bytes + 63) / 64 * 64;
  if (rounded == 0) rounded = 64;
  b->data = std::aligned_alloc(64, rounded);
  if (b->data == nullptr) throw std::bad_alloc();
  b->bytes = rounded;
  b->owned = true;
  return b;
}

std::shared_ptr<Buffer> viewBuffer(const std::shared_ptr<Buffer>& of, std::int64_t offset, std::size_t bytes) {
  auto b = std::make_shared<Buffer>();
  b->data = static_cast<char*>(of->data) + offset * 4;
  b->bytes = bytes;
  // Linking to the root buffer keeps chains of views one link deep; `owned` stays false, so
  // destroying a view frees nothing itself.
  b->viewOf = of->viewOf ? of->viewOf : of;
  return b;
}

std::int64_t Tensor::count() const { return elementCount(shape); }

std::int64_t elementCount(const Shape& shape) {
  // An empty shape is a scalar and counts 1.
  std::int64_t n = 1;
  for (auto d : shape) {
    if (d < 0) return -1;
    n *= d;
  }
  return n;
}

std::string shapeText(const Shape& shape) {
  std::string s = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i) s += ", ";
    s += shape[i] < 0 ? std::string("?") : std::to_string(shape[i]);
  }
  return s + "]";
}

Tensor makeTensor(mil::DType dtype, const Shape& shape) {
  Tensor t;
  t.dtype = dtype;
  t.shape = shape;
  t.buffer = allocateBuffer(static_cast<std::size_t>(elementCount(shape)) * 4);
  return t;
}

std::vector<std::int64_t> toInts(const Tensor& t) {
  const auto n = t.count();
  std::vector<std::int64_t> v(static_cast<std::size_t>(n));
  for (std::int64_t k = 0; k < n; ++k) v[k] = t.floatStorage() ? static_cast<std::int64_t>(t.f()[k]) : t.i()[k];
  return v;
}

std::vector<double> toDoubles(const Tensor& t) {
  const auto n = t.count();
  std::vector<double> v(static_cast<std::size_t>(n));
  for (std::int64_t k = 0; k < n; ++k) v[k] = t.floatStorage() ? t.f()[k] : t.i()[k];
  return v;
}

std::optional<std::int32_t> toInt32Element(double x) {
  // Written negated so that NaN, which fails both comparisons, is refused too. 2147483647.5 passes
  // and truncates to 2147483647.
  if (!(x >= -2147483648.0 && x < 2147483648.0)) return std::nullopt;
  return static_cast<std::int32_t>(x);
}

}  // namespace coreml::detail
