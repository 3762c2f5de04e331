#pragma once
// The shared descriptor behind mx::Array and the graph node that produces it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "platform/mlx/Array.h"
#include "platform/mlx/Primitive.h"

namespace mx::detail {

// A block of memory obtained from the allocator; returned to it (cache or system) when the
// last holder goes.
struct Buffer {
  void* ptr = nullptr;
  std::size_t bytes = 0;
  // The size of the allocator's block behind `ptr` (at least `bytes`).
  std::size_t capacity = 0;
  Buffer(void* p, std::size_t n) : ptr(p), bytes(n) {}
  ~Buffer();
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
};

std::shared_ptr<Buffer> allocate(std::size_t bytes);

// The graph's small records (nodes, descriptors, primitives, buffer handles: a decode step
// makes and frees a few thousand) come from lists of freed blocks kept per thread and size,
// and the next blocks of a list are asked for ahead of use. A block freed a step ago is cold;
// taken from the allocator's own lists, which run through the blocks, each record would wait
// for one cache miss after another. Sanitizer builds use plain new and delete.
void* takeRecord(std::size_t bytes);
void giveRecord(void* p, std::size_t bytes);

template <class T>
struct RecordAllocator {
  using value_type = T;
  RecordAllocator() = default;
  template <class U>
  RecordAllocator(const RecordAllocator<U>&) {}
  T* allocate(std::size_t n) { return static_cast<T*>(takeRecord(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) { giveRecord(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const RecordAllocator<U>&) const {
    return true;
  }
};

template <class T, class... A>
std::shared_ptr<T> makeRecord(A&&... args) {
  return std::allocate_shared<T>(RecordAllocator<T>(), std::forward<A>(args)...);
}

struct ArrayDesc;

// The outputs of a node: held in place for the usual single output, on the heap for more (a
// decode step makes hundreds of nodes, nearly all of one output).
class NodeOutputs {
 public:
  using Output = std::weak_ptr<ArrayDesc>;
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void reserve(std::size_t n) {
    if (n > 1) many_.reserve(n);
  }
  void push_back(Output o) {
    if (size_ == 0) {
      one_ = std::move(o);
    } else {
      if (size_ == 1) many_.push_back(std::move(one_));
      many_.push_back(std::move(o));
    }
    ++size_;
  }
  Output* begin() { return size_ > 1 ? many_.data() : &one_; }
  Output* end() { return begin() + size_; }
  const Output* begin() const { return size_ > 1 ? many_.data() : &one_; }
  const Output* end() const { return begin() + size_; }
  Output& operator[](std::size_t i) { return begin()[i]; }
  const Output& operator[](std::size_t i) const { return begin()[i]; }
  const Output& at(std::size_t i) const {
    if (i >= size_) throw std::out_of_range("NodeOutputs::at");
    return begin()[i];
  }

 private:
  Output one_;
  std::vector<Output> many_;  // every output when there are several
  std::size_t size_ = 0;
};

// One application of a primitive. Outputs are weak so that an output nobody holds does not
// keep the node alive; when such an output is still computed (a sibling is wanted) it gets a
// temporary descriptor, made from `shapes` and `dtypes`. Those are kept for nodes of several
// outputs only: a node of one output is wanted only while its output is held (outputShape()
// and outputDtype() read either).
struct Node {
  std::shared_ptr<Primitive> primitive;
  std::vector<Array> inputs;
  NodeOutputs outputs;
  std::vector<Shape> shapes;
  std::vector<Dtype> dtypes;
  // The evaluation that last put this node on its tape (evaluations run one at a time).
  std::uint64_t visited = 0;
};

enum class Status : int { unevaluated = 0, scheduled = 1, available = 2 };

// Shape and dtype of output i of `node` (from the output itself while it is held).
Shape outputShape(const Node& node, std::size_t i);
Dtype outputDtype(const Node& node, std::size_t i);

struct ArrayDesc {
  Shape shape;
  Dtype dtype = Dtype::float32;
  std::size_t size = 1;
  // Set once evaluated (or at construction for data arrays).
  Strides strides;
  int64_t offset = 0;  // in elements
  std::shared_ptr<Buffer> buffer;
  // Producer; dropped after evaluation.
  std::shared_ptr<Node> node;
  int outputIndex = 0;
  std::atomic<int> status{static_cast<int>(Status::unevaluated)};

  bool available() const { return status.load(std::memory_order_acquire) == 2; }
};

Strides rowMajorStrides(const Shape& shape);
std::size_t shapeSize(const Shape& shape);
bool isRowContiguous(const Shape& shape, const Strides& strides);

// Gives `out` a fresh dense row-major buffer.
void allocateOutput(Array& out);
// A dense row-major copy of an evaluated `a` in `as`, or `a`'s own buffer when it already is
// one (hold empty).
struct Dense {
  std::shared_ptr<Buffer> hold;
  const char* ptr = nullptr;
};
Dense dense(const Array& a, Dtype as);
// Gives `out` the buffer of `in` when `in` is held only by this node and laid out densely in
// the same number of bytes; otherwise a fresh buffer. Returns true when donated.
bool donateOrAllocate(const Array& in, Array& out);
// The donation half of donateOrAllocate: false (and nothing allocated) when not donatable.
bool tryDonate(const Array& in, Array& out);
// Gives `out` the contents of `src` to write an update into: src's buffer when it is dense and
// held by this node alone, else a dense copy.
void prepareUpdateTarget(const Array& src, Array& out);
// Makes `out` a view of `in`'s buffer with the given strides and offset.
void setView(const Array& in, Array& out, Strides strides, int64_t offset);
// The output arrays a node fills (temporary descriptors for outputs nobody holds), and
// marking them evaluated once filled (the node drops its inputs).
std::vector<Array> nodeOutputs(Node& node);
void nodeOutputsInto(Node& node, std::vector<Array>& outs);
void finishNode(Node& node, std::vector<Array>& outs);
// Runs tape[i] when it is a plain-weight quantized product of a few float32 rows, together
// with the later products of the same x whose inputs are all evaluated, in one pass over the
// worker pool; the grouped later entries are cleared. False (nothing run) otherwise.
bool evalQuantizedSiblings(std::vector<std::shared_ptr<Node>>& tape, std::size_t i);
// Before tape[i] runs, when it is such a product: names the product that follows it (the next
// one of another x, with the later ones of that x it will be grouped with) to the kernels, so
// that the pool's threads bring in its weights while they wait for it.
void expectProductsAfter(const std::vector<std::shared_ptr<Node>>& tape, std::size_t i);
// Pointer to element 0 of an evaluated array.
inline char* dataPtr(const Array& a) {
  auto& d = a.desc();
  return static_cast<char*>(d.buffer->ptr) + d.offset * static_cast<int64_t>(size(d.dtype));
}
template <class T>
T* data(const Array& a) {
  return reinterpret_cast<T*>(dataPtr(a));
}

}  // namespace mx::detail
