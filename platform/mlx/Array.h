#pragma once
// mx::Array: a cheap, copyable handle to a lazily computed n-dimensional array.
//
//   mx::Array x = mx::ones({2, 3}, mx::float16);
//   mx::Array y = mx::softmax(x * 0.5, {-1}, true);   // records nodes, computes nothing
//   mx::eval(y);                                      // computes exactly what y needs
//   std::vector<float> v = y.toVector<float>();
//
// An array is a node holding its shape, dtype, the primitive that produces it and its
// inputs. Evaluation fills in a buffer and drops the primitive and inputs, so intermediate
// buffers go with their last reference. Copying an Array copies the handle, never the data;
// arrays behave as values (no operation changes an existing array).
//
// Threading: build graphs on one thread at a time per graph; eval/asyncEval may be called
// from any thread and serialise on one evaluator.
// Divergences from MLX: host scalars passed to operations are always "weak" (they adopt the
// other operand's dtype, as MLX's Python layer does); the scalar constructors below are
// explicit and make "strong" 0-d arrays.

#include <complex>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/mlx/Dtype.h"
#include "platform/mlx/Half.h"

namespace mx {

using Shape = std::vector<int32_t>;
using Strides = std::vector<int64_t>;

class Primitive;
namespace detail {
struct ArrayDesc;
struct Buffer;
}  // namespace detail

template <class T>
struct DtypeOf;
template <>
struct DtypeOf<bool> {
  static constexpr Dtype value = Dtype::bool_;
};
template <>
struct DtypeOf<uint8_t> {
  static constexpr Dtype value = Dtype::uint8;
};
template <>
struct DtypeOf<uint16_t> {
  static constexpr Dtype value = Dtype::uint16;
};
template <>
struct DtypeOf<uint32_t> {
  static constexpr Dtype value = Dtype::uint32;
};
template <>
struct DtypeOf<uint64_t> {
  static constexpr Dtype value = Dtype::uint64;
};
template <>
struct DtypeOf<int8_t> {
  static constexpr Dtype value = Dtype::int8;
};
template <>
struct DtypeOf<int16_t> {
  static constexpr Dtype value = Dtype::int16;
};
template <>
struct DtypeOf<int32_t> {
  static constexpr Dtype value = Dtype::int32;
};
template <>
struct DtypeOf<int64_t> {
  static constexpr Dtype value = Dtype::int64;
};
template <>
struct DtypeOf<float16_t> {
  static constexpr Dtype value = Dtype::float16;
};
template <>
struct DtypeOf<float> {
  static constexpr Dtype value = Dtype::float32;
};
template <>
struct DtypeOf<double> {
  static constexpr Dtype value = Dtype::float64;
};
template <>
struct DtypeOf<bfloat16_t> {
  static constexpr Dtype value = Dtype::bfloat16;
};

class Array {
 public:
  // An empty handle (valid() is false); assign a real array before use.
  Array() = default;

  // 0-d arrays ("strong" scalars). A double makes float32, as in MLX's C++ API.
  explicit Array(bool value);
  explicit Array(int32_t value);
  explicit Array(int64_t value);
  explicit Array(uint32_t value);
  explicit Array(float value);
  explicit Array(double value);
  // A 0-d array of `dtype` holding `value` converted.
  Array(double value, Dtype dtype);

  // From host values in row-major order; an empty shape means a 1-d array of all values.
  template <class T>
  explicit Array(std::initializer_list<T> values, Shape shape = {})
      : Array(values.begin(), values.size(), std::move(shape), DtypeOf<T>::value) {}
  template <class T>
  explicit Array(const std::vector<T>& values, Shape shape = {})
      : Array(values.data(), values.size(), std::move(shape), DtypeOf<T>::value) {}
  // Host doubles make float32, as MLX's C++ API does.
  explicit Array(std::initializer_list<double> values, Shape shape = {});
  explicit Array(const std::vector<double>& values, Shape shape = {});
  // Copies `count` elements of `dtype` from `data`; `shape` must hold `count` elements.
  Array(const void* data, std::size_t count, Shape shape, Dtype dtype);

  bool valid() const { return desc_ != nullptr; }

  const Shape& shape() const;
  // Size of one axis; negative axes count from the end.
  int32_t shape(int axis) const;
  int ndim() const { return static_cast<int>(shape().size()); }
  std::size_t size() const;
  std::size_t itemsize() const { return mx::size(dtype()); }
  std::size_t nbytes() const { return size() * itemsize(); }
  Dtype dtype() const;

  // Same as mx::astype(*this, dtype).
  Array astype(Dtype dtype) const;

  // Evaluates this array (waits for a pending asyncEval of it).
  void eval() const;
  bool isEvaluated() const;

  // The single element, converted to T (evaluates first).
  template <class T>
  T item() const {
    T value{};
    readAll(&value, DtypeOf<T>::value, 1);
    return value;
  }
  // Every element in row-major order, converted to T (evaluates first).
  template <class T>
  std::vector<T> toVector() const {
    std::vector<T> out(size());
    readAll(out.data(), DtypeOf<T>::value, out.size());
    return out;
  }

  // ---- For the library's backend and for tests of its layout (not for model code). ----
  // Element strides of the evaluated layout; offset of element 0 in its buffer.
  const Strides& strides() const;
  int64_t offset() const;
  // Pointer to element 0 of the evaluated array (strides apply); evaluates first.
  template <class T>
  const T* data() const {
    return static_cast<const T*>(rawData());
  }
  const void* rawData() const;
  // True when the evaluated layout is dense row-major.
  bool rowContiguous() const;
  // Identity of the underlying buffer (equal for arrays sharing storage); evaluates first.
  const void* bufferId() const;

  Array(Shape shape, Dtype dtype, std::shared_ptr<Primitive> primitive, std::vector<Array> inputs);
  // Several outputs of one primitive, always evaluated together.
  static std::vector<Array> makeSiblings(std::vector<Shape> shapes, std::vector<Dtype> dtypes,
                                         std::shared_ptr<Primitive> primitive,
                                         std::vector<Array> inputs);
  explicit Array(std::shared_ptr<detail::ArrayDesc> desc) : desc_(std::move(desc)) {}
  detail::ArrayDesc& desc() const;
  const std::shared_ptr<detail::ArrayDesc>& descPtr() const { return desc_; }

 private:
  void readAll(void* out, Dtype outType, std::size_t count) const;
  std::shared_ptr<detail::ArrayDesc> desc_;
};

// Prints "array([1, 2, 3], dtype=int32)" (evaluates first).
std::ostream& operator<<(std::ostream& os, const Array& a);

}  // namespace mx
