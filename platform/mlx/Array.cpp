/*
 * Implements the array handle and the layout helpers behind it. Host data is copied into a new
 * buffer at once, while an array made from a primitive only records a node with its inputs.
 * Reading values, strides, offset or buffer identity evaluates first and then relies on the layout
 * stored in the descriptor. Outputs get their storage in one of three ways: a new dense buffer, an
 * input's buffer taken over, or a view that shares one.
 */
#include "platform/mlx/Array.h"

#include <cstring>
#include <stdexcept>
#include <ostream>

#include "platform/mlx/Error.h"
#include "platform/mlx/Ops.h"
#include "platform/mlx/Transforms.h"
#include "platform/mlx/detail/ArrayDesc.h"
#include "platform/mlx/kernels/Copy.h"

namespace mx {

namespace detail {

// Strides count elements, not bytes: shape {2, 3, 4} gives {12, 4, 1}. A 0-d shape gives no
// strides.
Strides rowMajorStrides(const Shape& shape) {
  Strides s(shape.size());
  int64_t acc = 1;
  for (int i = static_cast<int>(shape.size()) - 1; i >= 0; --i) {
    s[i] = acc;
    acc *= shape[i];
  }
  return s;
}

// With no axes the product stays 1, so a scalar has one element; an axis of length 0 makes the
// size 0.
std::size_t shapeSize(const Shape& shape) {
  std::size_t n = 1;
  for (auto d : shape) n *= static_cast<std::size_t>(d);
  return n;
}

bool isRowContiguous(const Shape& shape, const Strides& strides) {
  int64_t acc = 1;
  for (int i = static_cast<int>(shape.size()) - 1; i >= 0; --i) {
    // An axis of length 1 is never stepped along, so its stride does not matter: shape {3, 1, 4}
    // with strides {4, 99, 1} still counts as dense.
    if (shape[i] == 1) continue;
    if (strides[i] != acc) return false;
    acc *= shape[i];
  }
  return true;
}

// Gives dense row-major data of the wanted type. If the array already fits, ptr points into its
// own buffer and hold stays empty, so the array must outlive the result; otherwise hold owns a
// converted copy.
Dense dense(const Array& a, Dtype as) {
  Dense d;
  if (a.dtype() == as && isRowContiguous(a.shape(), a.desc().strides)) {
    d.ptr = dataPtr(a);
    return d;
  }
  // An empty array still requests one byte, so the allocation is never of size zero.
  d.hold = allocate(std::max<std::size_t>(a.size() * size(as), 1));
  Strides st = rowMajorStrides(a.shape());
  if (a.size() > 0) {
    kernels::copyStrided(dataPtr(a), a.dtype(), a.desc().strides.data(), d.hold->ptr, as, st.data(),
                         a.shape().data(), a.ndim());
  }
  d.ptr = static_cast<const char*>(d.hold->ptr);
  return d;
}

// Shape, size and dtype must be set before this call, since the buffer and strides are derived
// from them.
void allocateOutput(Array& out) {
  auto& d = out.desc();
  d.buffer = allocate(d.size * size(d.dtype));
  d.strides = rowMajorStrides(d.shape);
  d.offset = 0;
}

bool donateOrAllocate(const Array& in, Array& out) {
  if (tryDonate(in, out)) return true;
  allocateOutput(out);
  return false;
}

bool tryDonate(const Array& in, Array& out) {
  auto& i = in.desc();
  auto& o = out.desc();
  std::size_t bytes = o.size * size(o.dtype);
  // The buffer may be overwritten only if nothing else can see it, hence one owner of the
  // descriptor and one of the buffer. Equal bytes and equal counts demand the same element width:
  // six float32 values (24 bytes) can pass their buffer to six int32 values, but not to six
  // float16 values (12 bytes).
  if (in.descPtr().use_count() == 1 && i.buffer && i.buffer.use_count() == 1 && i.offset == 0 &&
      i.buffer->bytes == bytes && i.size == o.size && isRowContiguous(i.shape, i.strides)) {
    o.buffer = i.buffer;
    o.strides = rowMajorStrides(o.shape);
    o.offset = 0;
    return true;
  }
  return false;
}

// The view shares ownership, which keeps the buffer alive and also stops tryDonate from handing it
// over meanwhile. The offset counts from the start of the buffer, not from the input's element 0.
void setView(const Array& in, Array& out, Strides strides, int64_t offset) {
  auto& o = out.desc();
  o.buffer = in.desc().buffer;
  o.strides = std::move(strides);
  o.offset = offset;
}

// Only nodes made by makeSiblings store their shapes. For a single output the shape is read from
// the descriptor, which the node does not keep alive, so this throws once that descriptor is gone.
Shape outputShape(const Node& node, std::size_t i) {
  if (i < node.shapes.size()) return node.shapes[i];
  if (auto o = node.outputs.at(i).lock()) return o->shape;
  throw std::logic_error("The output of a single-output node was read after it was released.");
}

Dtype outputDtype(const Node& node, std::size_t i) {
  if (i < node.dtypes.size()) return node.dtypes[i];
  if (auto o = node.outputs.at(i).lock()) return o->dtype;
  throw std::logic_error("The output of a single-output node was read after it was released.");
}

}  // namespace detail

namespace {
std::shared_ptr<detail::ArrayDesc> makeData(const void* data, std::size_t count, Shape shape,
                                            Dtype dtype) {
  auto d = detail::makeRecord<detail::ArrayDesc>();
  d->shape = std::move(shape);
  d->dtype = dtype;
  d->size = detail::shapeSize(d->shape);
  // Checked before the copy: shape {2, 3} accepts exactly 6 elements.
  if (d->size != count) {
    throw Error::invalidArgument(
        "Array", "Data of " + std::to_string(count) + " elements does not fill the shape.");
  }
  d->buffer = detail::allocate(count * size(dtype));
  if (count > 0) std::memcpy(d->buffer->ptr, data, count * size(dtype));
  d->strides = detail::rowMajorStrides(d->shape);
  // Marked available at once, so eval() has nothing to do for host data.
  d->status.store(static_cast<int>(detail::Status::available));
  return d;
}
}  // namespace

// The scalar constructors call makeData directly, because the constructor taking data and a shape
// turns an empty shape into a 1-d array.
Array::Array(bool value) : desc_(makeData(&value, 1, {}, Dtype::bool_)) {}
Array::Array(int32_t value) : desc_(makeData(&value, 1, {}, Dtype::int32)) {}
Array::Array(int64_t value) : desc_(makeData(&value, 1, {}, Dtype::int64)) {}
Array::Array(uint32_t value) : desc_(makeData(&value, 1, {}, Dtype::uint32)) {}
Array::Array(float value) : desc_(makeData(&value, 1, {}, Dtype::float32)) {}
Array::Array(double value) : Array(static_cast<float>(value)) {}

Array::Array(double value, Dtype dtype) {
  auto d = detail::makeRecord<detail::ArrayDesc>();
  d->dtype = dtype;
  d->size = 1;
  d->buffer = detail::allocate(mx::size(dtype));
  const int64_t none = 0;
  // With zero dimensions no shape is needed and exactly one element is converted from the double.
  kernels::copyStrided(&value, Dtype::float64, &none, d->buffer->ptr, dtype, &none, nullptr, 0);
  d->status.store(static_cast<int>(detail::Status::available));
  desc_ = std::move(d);
}

Array::Array(const void* data, std::size_t count, Shape shape, Dtype dtype) {
  if (shape.empty()) shape = {static_cast<int32_t>(count)};
  desc_ = makeData(data, count, std::move(shape), dtype);
}

namespace {
std::vector<float> toFloats(const double* v, std::size_t n) {
  std::vector<float> f(n);
  for (std::size_t i = 0; i < n; ++i) f[i] = static_cast<float>(v[i]);
  return f;
}
}  // namespace

Array::Array(std::initializer_list<double> values, Shape shape)
    : Array(toFloats(values.begin(), values.size()), std::move(shape)) {}
Array::Array(const std::vector<double>& values, Shape shape)
    : Array(toFloats(values.data(), values.size()), std::move(shape)) {}

namespace {

// A node applying `primitive` to `inputs`, which must all hold arrays.
std::shared_ptr<detail::Node> makeNode(std::shared_ptr<Primitive> primitive,
                                       std::vector<Array> inputs) {
  // An empty handle is refused while the graph is built, not later during evaluation.
  for (const auto& in : inputs) {
    if (!in.valid()) throw Error::emptyArray();
  }
  auto node = detail::makeRecord<detail::Node>();
  node->primitive = std::move(primitive);
  node->inputs = std::move(inputs);
  return node;
}

// Adds the descriptor of `node`'s next output.
std::shared_ptr<detail::ArrayDesc> addOutput(const std::shared_ptr<detail::Node>& node, Shape shape,
                                             Dtype dtype) {
  auto d = detail::makeRecord<detail::ArrayDesc>();
  // The size has to be computed before the shape is moved away.
  d->size = detail::shapeSize(shape);
  d->shape = std::move(shape);
  d->dtype = dtype;
  // The descriptor owns its node, while the node refers back weakly; two owning links would keep
  // both alive forever.
  d->node = node;
  d->outputIndex = static_cast<int>(node->outputs.size());
  node->outputs.push_back(d);
  return d;
}

}  // namespace

// The node of a single output, built without the sibling lists (a decode step makes hundreds).
Array::Array(Shape shape, Dtype dtype, std::shared_ptr<Primitive> primitive,
             std::vector<Array> inputs) {
  desc_ = addOutput(makeNode(std::move(primitive), std::move(inputs)), std::move(shape), dtype);
}

std::vector<Array> Array::makeSiblings(std::vector<Shape> shapes, std::vector<Dtype> dtypes,
                                       std::shared_ptr<Primitive> primitive,
                                       std::vector<Array> inputs) {
  auto node = makeNode(std::move(primitive), std::move(inputs));
  // These are copies because the loop below moves the shapes out. They let outputShape and
  // outputDtype answer even after a sibling has been released.
  node->shapes = shapes;
  node->dtypes = dtypes;
  node->outputs.reserve(shapes.size());
  std::vector<Array> out;
  out.reserve(shapes.size());
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    out.emplace_back(addOutput(node, std::move(shapes[i]), dtypes[i]));
  }
  return out;
}

// The accessors pass through here, so using an empty handle throws instead of following a null
// pointer.
detail::ArrayDesc& Array::desc() const {
  if (!desc_) throw Error::emptyArray();
  return *desc_;
}

const Shape& Array::shape() const { return desc().shape; }
int32_t Array::shape(int axis) const {
  int n = ndim();
  // With 3 axes, -1 becomes 2, while -4 becomes -1 and is refused.
  int a = axis < 0 ? axis + n : axis;
  if (a < 0 || a >= n) {
    throw Error::invalidArgument("shape", "Axis " + std::to_string(axis) +
                                              " is out of bounds for array with " +
                                              std::to_string(n) + " dimensions.");
  }
  return desc().shape[a];
}
std::size_t Array::size() const { return desc().size; }
Dtype Array::dtype() const { return desc().dtype; }

Array Array::astype(Dtype dtype) const { return mx::astype(*this, dtype); }

void Array::eval() const {
  if (!desc().available()) mx::eval(*this);
}
bool Array::isEvaluated() const { return desc().available(); }

// The reference points into the descriptor and is valid only while some handle keeps that alive.
const Strides& Array::strides() const {
  eval();
  return desc_->strides;
}
int64_t Array::offset() const {
  eval();
  return desc_->offset;
}
const void* Array::rawData() const {
  eval();
  return detail::dataPtr(*this);
}
bool Array::rowContiguous() const {
  eval();
  return detail::isRowContiguous(desc_->shape, desc_->strides);
}
const void* Array::bufferId() const {
  eval();
  return desc_->buffer ? desc_->buffer->ptr : nullptr;
}

void Array::readAll(void* out, Dtype outType, std::size_t count) const {
  eval();
  auto& d = desc();
  // The caller's memory holds exactly count elements, so a mismatch must stop here before anything
  // is written. item() passes 1, which accepts any one-element shape, such as {1, 1}.
  if (count != d.size) {
    throw Error::invalidArgument("item", "Expected an array of " + std::to_string(count) +
                                             " elements, got " + std::to_string(d.size) + ".");
  }
  if (count == 0) return;
  // The target is always dense, so views and transposed layouts come out in row-major order.
  Strides dst = detail::rowMajorStrides(d.shape);
  kernels::copyStrided(detail::dataPtr(*this), d.dtype, d.strides.data(), out, outType, dst.data(),
                       d.shape.data(), static_cast<int>(d.shape.size()));
}

std::ostream& operator<<(std::ostream& os, const Array& a) {
  if (!a.valid()) return os << "array(<empty handle>)";
  auto v = a.toVector<double>();
  const Shape& shape = a.shape();
  std::size_t pos = 0;
  // The lambda receives itself as an argument in order to recurse. The last axis varies fastest,
  // which matches the order of v: shape {2, 2} prints [[v0, v1], [v2, v3]], and a 0-d array prints
  // its bare value.
  auto print = [&](auto&& self, int axis) -> void {
    if (axis == static_cast<int>(shape.size())) {
      os << v[pos++];
      return;
    }
    os << "[";
    for (int i = 0; i < shape[axis]; ++i) {
      if (i) os << ", ";
      self(self, axis + 1);
    }
    os << "]";
  };
  os << "array(";
  print(print, 0);
  return os << ", dtype=" << toString(a.dtype()) << ")";
}

void* allocateDense(Array& out) {
  detail::allocateOutput(out);
  return out.desc().buffer->ptr;
}

void shareData(const Array& source, Array& out) {
  // An unevaluated source has no buffer to share yet. The output takes the source's strides
  // unchanged, so its shape must fit them.
  source.eval();
  detail::setView(source, out, source.desc().strides, source.desc().offset);
}

// The default for primitives that do not override vjp: asking for their gradient throws an error
// with the primitive's name.
std::vector<Array> Primitive::vjp(const std::vector<Array>&, const std::vector<Array>&,
                                  const std::vector<int>&, const std::vector<Array>&) {
  throw Error::notImplemented(std::string("The gradient of ") + name());
}

}  // namespace mx
