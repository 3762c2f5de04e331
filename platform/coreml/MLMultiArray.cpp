/*
 * Stores numbers of five element types behind a shape and per-axis strides, and converts them to
 * and from double, float or int32. The constructors check the element type and shape, then
 * allocate zeroed storage through initOwned or adopt a caller's pointer. Single-element access
 * turns an index into an offset with storageOffset and goes on to loadAt or storeAt. Bulk copies
 * bypass these and walk the array with forEachRow, choosing the conversion once per row. Offsets
 * are counted in elements, not bytes.
 */
#include "platform/coreml/MLMultiArray.h"

#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/coreml/MLModelError.h"
#include "platform/coreml/detail/Half.h"

namespace coreml {

namespace {

constexpr std::int64_t kMaxElements = std::int64_t{1} << 40;

std::string shapeText(const std::vector<std::int64_t>& shape) {
  std::string s = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
  return s + "]";
}

bool knownType(MLMultiArrayDataType t) {
  switch (t) {
    case MLMultiArrayDataType::float16:
    case MLMultiArrayDataType::float32:
    case MLMultiArrayDataType::float64:
    case MLMultiArrayDataType::int32:
    case MLMultiArrayDataType::int8:
      return true;
  }
  return false;
}

// Product of the shape, checked against overflow and the element cap.
std::int64_t checkedCount(const std::vector<std::int64_t>& shape) {
  std::int64_t n = 1;
  for (auto d : shape) {
    if (d < 0) throw MLModelError::invalidShape("negative dimension in " + shapeText(shape));
    // Dividing the cap instead of multiplying first keeps n * d from overflowing. For {2^21, 2^20}
    // the limit is 2^40 / 2^20 = 2^20, which n = 2^21 exceeds, so this throws.
    if (d != 0 && n > kMaxElements / d) throw MLModelError::invalidShape("too many elements in " + shapeText(shape));
    n *= d;
  }
  return n;
}

}  // namespace

std::size_t bytesPerElement(MLMultiArrayDataType dataType) {
  switch (dataType) {
    case MLMultiArrayDataType::float16: return 2;
    case MLMultiArrayDataType::float32: return 4;
    case MLMultiArrayDataType::float64: return 8;
    case MLMultiArrayDataType::int32: return 4;
    case MLMultiArrayDataType::int8: return 1;
  }
  return 4;
}

std::string toString(MLMultiArrayDataType dataType) {
  switch (dataType) {
    case MLMultiArrayDataType::float16: return "Float16";
    case MLMultiArrayDataType::float32: return "Float32";
    case MLMultiArrayDataType::float64: return "Float64";
    case MLMultiArrayDataType::int32: return "Int32";
    case MLMultiArrayDataType::int8: return "Int8";
  }
  return std::to_string(static_cast<std::int32_t>(dataType));
}

std::vector<std::int64_t> contiguousStrides(const std::vector<std::int64_t>& shape) {
  std::vector<std::int64_t> strides(shape.size(), 1);
  // Works from the last axis backwards: {2, 3, 4} gives {12, 4, 1}. A zero dimension counts as 1
  // here so that the strides left of it do not collapse to 0.
  for (std::size_t i = shape.size(); i-- > 1;) strides[i - 1] = strides[i] * (shape[i] > 0 ? shape[i] : 1);
  return strides;
}

// The shape is copied, not moved, into the first argument because contiguousStrides reads it in
// the same call and the order of the two is not fixed.
MLMultiArray::MLMultiArray(std::vector<std::int64_t> shape, MLMultiArrayDataType dataType)
    : MLMultiArray(shape, dataType, contiguousStrides(shape)) {}

MLMultiArray::MLMultiArray(std::vector<std::int64_t> shape, MLMultiArrayDataType dataType,
                           std::vector<std::int64_t> strides)
    : shape_(std::move(shape)), strides_(std::move(strides)), dataType_(dataType) {
  if (!knownType(dataType_)) throw MLModelError::invalidShape("unknown element type " + toString(dataType_));
  if (strides_.size() != shape_.size())
    throw MLModelError::invalidShape("strides " + shapeText(strides_) + " do not match shape " + shapeText(shape_));
  count_ = checkedCount(shape_);
  // Span = 1 + sum((d - 1) * stride): the storage the strides reach.
  std::int64_t span = count_ == 0 ? 0 : 1;
  for (std::size_t i = 0; i < shape_.size() && count_ != 0; ++i) {
    if (strides_[i] < 0) throw MLModelError::invalidShape("negative stride in " + shapeText(strides_));
    // Bounds each product by the cap before it is formed; with span also at most the cap, the sum
    // below cannot overflow. Shape {2, 3} with strides {16, 1} gives 1 + 1 * 16 + 2 * 1 = 19.
    if (shape_[i] > 1 && strides_[i] > kMaxElements / (shape_[i] - 1))
      throw MLModelError::invalidShape("strides " + shapeText(strides_) + " reach too far");
    span += (shape_[i] - 1) * strides_[i];
    if (span > kMaxElements) throw MLModelError::invalidShape("strides " + shapeText(strides_) + " reach too far");
  }
  // Comes last so that no check can throw once the storage exists; the destructor does not run for
  // a constructor that throws.
  initOwned(static_cast<std::size_t>(span));
}

MLMultiArray::MLMultiArray(void* dataPointer, std::vector<std::int64_t> shape, MLMultiArrayDataType dataType,
                           std::vector<std::int64_t> strides, Deallocator deallocator)
    : shape_(std::move(shape)), strides_(std::move(strides)), dataType_(dataType), data_(dataPointer),
      deallocator_(std::move(deallocator)) {
  // The array takes charge of the memory even when construction fails: the destructor will not run
  // after a throw here, so the deallocator is called by hand, now and in the catch below. Only the
  // number of strides is checked, not their reach.
  if (!knownType(dataType_) || strides_.size() != shape_.size()) {
    if (deallocator_) deallocator_(data_);
    deallocator_ = {};
    if (!knownType(dataType_)) throw MLModelError::invalidShape("unknown element type " + toString(dataType_));
    throw MLModelError::invalidShape("strides " + shapeText(strides_) + " do not match shape " + shapeText(shape_));
  }
  try {
    count_ = checkedCount(shape_);
  } catch (...) {
    if (deallocator_) deallocator_(data_);
    deallocator_ = {};
    throw;
  }
}

void MLMultiArray::initOwned(std::size_t spanElements) {
  std::size_t bytes = spanElements * bytesPerElement(dataType_);
  // aligned_alloc wants a size that is a multiple of the alignment: 19 floats take 76 bytes and
  // become 128.
  bytes = (bytes + 63) / 64 * 64;
  // An array with no elements still gets a block, so its data pointer is not null.
  if (bytes == 0) bytes = 64;
  void* p = std::aligned_alloc(64, bytes);
  if (p == nullptr) throw MLModelError::allocationFailed(static_cast<std::int64_t>(bytes));
  std::memset(p, 0, bytes);
  data_ = p;
  deallocator_ = [](void* q) { std::free(q); };
}

MLMultiArray::~MLMultiArray() {
  if (deallocator_) deallocator_(data_);
}

bool MLMultiArray::isContiguous() const {
  const auto c = contiguousStrides(shape_);
  // Axes of length 0 or 1 are skipped: their index is never above 0, so their stride has no effect
  // on an offset.
  for (std::size_t i = 0; i < shape_.size(); ++i)
    if (shape_[i] > 1 && strides_[i] != c[i]) return false;
  return true;
}

std::int64_t MLMultiArray::storageOffset(std::int64_t linearIndex) const {
  // Also protects the divisions below: a shape with a 0 in it has count_ 0, so every index is
  // refused before a % by 0.
  if (linearIndex < 0 || linearIndex >= count_) throw MLModelError::arrayIndexOutOfRange(linearIndex, count_);
  std::int64_t offset = 0;
  for (std::size_t i = shape_.size(); i-- > 0;) {
    // Peels off one axis at a time, fastest first. Shape {2, 3}, strides {16, 1}, index 4: 4 % 3 =
    // 1 adds 1, then 4 / 3 = 1 and 1 % 2 = 1 adds 16, giving 17.
    offset += (linearIndex % shape_[i]) * strides_[i];
    linearIndex /= shape_[i];
  }
  return offset;
}

std::int64_t MLMultiArray::storageOffset(const std::vector<std::int64_t>& indices) const {
  if (indices.size() != shape_.size())
    throw MLModelError::invalidShape("index " + shapeText(indices) + " does not match shape " + shapeText(shape_));
  std::int64_t offset = 0;
  for (std::size_t i = 0; i < indices.size(); ++i) {
    // Checked per axis, so {0, 4} in shape {2, 3} throws rather than running on into the next row.
    if (indices[i] < 0 || indices[i] >= shape_[i])
      throw MLModelError::invalidShape("index " + shapeText(indices) + " is outside shape " + shapeText(shape_));
    offset += indices[i] * strides_[i];
  }
  return offset;
}

// Expects an offset that has already passed through storageOffset; nothing is checked here. Every
// supported element type fits a double exactly.
double MLMultiArray::loadAt(std::int64_t offset) const {
  switch (dataType_) {
    case MLMultiArrayDataType::float16: return detail::halfToFloat(static_cast<const std::uint16_t*>(data_)[offset]);
    case MLMultiArrayDataType::float32: return static_cast<const float*>(data_)[offset];
    case MLMultiArrayDataType::float64: return static_cast<const double*>(data_)[offset];
    case MLMultiArrayDataType::int32: return static_cast<const std::int32_t*>(data_)[offset];
    case MLMultiArrayDataType::int8: return static_cast<const std::int8_t*>(data_)[offset];
  }
  return 0.0;
}

namespace {
template <class I>
I saturate(double v) {
  // NaN is the one value unequal to itself and has no integer form, so it becomes 0.
  if (v != v) return 0;
  // The limits are tested before the cast because converting an out-of-range double to an integer
  // is undefined. For int8, 300 gives 127 and -200 gives -128, while 2.9 is cut to 2.
  if (v <= static_cast<double>(std::numeric_limits<I>::min())) return std::numeric_limits<I>::min();
  if (v >= static_cast<double>(std::numeric_limits<I>::max())) return std::numeric_limits<I>::max();
  return static_cast<I>(v);
}
}  // namespace

void MLMultiArray::storeAt(std::int64_t offset, double value) {
  switch (dataType_) {
    case MLMultiArrayDataType::float16:
      static_cast<std::uint16_t*>(data_)[offset] = detail::floatToHalf(static_cast<float>(value));
      break;
    case MLMultiArrayDataType::float32: static_cast<float*>(data_)[offset] = static_cast<float>(value); break;
    case MLMultiArrayDataType::float64: static_cast<double*>(data_)[offset] = value; break;
    case MLMultiArrayDataType::int32: static_cast<std::int32_t*>(data_)[offset] = saturate<std::int32_t>(value); break;
    case MLMultiArrayDataType::int8: static_cast<std::int8_t*>(data_)[offset] = saturate<std::int8_t>(value); break;
  }
}

double MLMultiArray::valueAt(std::int64_t linearIndex) const { return loadAt(storageOffset(linearIndex)); }
double MLMultiArray::valueAt(const std::vector<std::int64_t>& indices) const { return loadAt(storageOffset(indices)); }
void MLMultiArray::setValue(double value, std::int64_t linearIndex) { storeAt(storageOffset(linearIndex), value); }
void MLMultiArray::setValue(double value, const std::vector<std::int64_t>& indices) {
  storeAt(storageOffset(indices), value);
}

namespace {

// Visits the storage offset of every element in row-major order, one innermost row at a time:
// body(rowStartOffset, rowLength, innerStride, elementIndex).
template <class F>
void forEachRow(const std::vector<std::int64_t>& shape, const std::vector<std::int64_t>& strides, F&& body) {
  const std::size_t rank = shape.size();
  // A rank-0 array has no axis to walk, so its single element is passed as a row of one.
  if (rank == 0) return body(0, 1, 1, 0);
  // The loop below calls body before it tests an index, so an empty array has to leave here.
  for (auto d : shape)
    if (d == 0) return;
  const std::int64_t rowLength = shape[rank - 1];
  const std::int64_t inner = strides[rank - 1];
  std::vector<std::int64_t> index(rank - 1, 0);
  std::int64_t element = 0;
  while (true) {
    std::int64_t offset = 0;
    for (std::size_t i = 0; i + 1 < rank; ++i) offset += index[i] * strides[i];
    body(offset, rowLength, inner, element);
    element += rowLength;
    // Advances the outer index like an odometer, resetting an axis and carrying to the one before
    // it when it is full. Shape {2, 2, 3} visits {0, 0}, {0, 1}, {1, 0}, {1, 1} with elements 0,
    // 3, 6, 9. k ends at 0 when the first axis is full too, or when there is no outer axis.
    std::size_t k = rank - 1;
    while (k > 0) {
      if (++index[k - 1] < shape[k - 1]) break;
      index[k - 1] = 0;
      --k;
    }
    if (k == 0) return;
  }
}

template <class D>
void copyOut(const MLMultiArray& a, D* destination) {
  const void* base = a.dataPointer();
  const auto type = a.dataType();
  forEachRow(a.shape(), a.strides(), [&](std::int64_t offset, std::int64_t n, std::int64_t s, std::int64_t e) {
    // e counts logical elements, so the output is packed without the padding that offset may
    // include.
    D* out = destination + e;
    switch (type) {
      case MLMultiArrayDataType::float16: {
        const auto* p = static_cast<const std::uint16_t*>(base) + offset;
        if constexpr (std::is_same_v<D, float>) {
          // Adjacent halves going to floats use the bulk conversion; strided rows and int32 output
          // are converted one by one.
          if (s == 1) return detail::halfToFloat(p, out, static_cast<std::size_t>(n));
        }
        for (std::int64_t i = 0; i < n; ++i) out[i] = static_cast<D>(detail::halfToFloat(p[i * s]));
        return;
      }
      case MLMultiArrayDataType::float32: {
        const auto* p = static_cast<const float*>(base) + offset;
        for (std::int64_t i = 0; i < n; ++i) {
          // A float may be NaN or lie outside the int32 range, so integer output goes through
          // saturate.
          if constexpr (std::is_same_v<D, float>) out[i] = p[i * s];
          else out[i] = saturate<D>(p[i * s]);
        }
        return;
      }
      case MLMultiArrayDataType::float64: {
        const auto* p = static_cast<const double*>(base) + offset;
        for (std::int64_t i = 0; i < n; ++i) {
          if constexpr (std::is_same_v<D, float>) out[i] = static_cast<float>(p[i * s]);
          else out[i] = saturate<D>(p[i * s]);
        }
        return;
      }
      case MLMultiArrayDataType::int32: {
        const auto* p = static_cast<const std::int32_t*>(base) + offset;
        for (std::int64_t i = 0; i < n; ++i) out[i] = static_cast<D>(p[i * s]);
        return;
      }
      case MLMultiArrayDataType::int8: {
        const auto* p = static_cast<const std::int8_t*>(base) + offset;
        for (std::int64_t i = 0; i < n; ++i) out[i] = static_cast<D>(p[i * s]);
        return;
      }
    }
  });
}

template <class S>
void copyIn(MLMultiArray& a, const S* source) {
  void* base = a.dataPointer();
  const auto type = a.dataType();
  forEachRow(a.shape(), a.strides(), [&](std::int64_t offset, std::int64_t n, std::int64_t s, std::int64_t e) {
    const S* in = source + e;
    switch (type) {
      case MLMultiArrayDataType::float16: {
        auto* p = static_cast<std::uint16_t*>(base) + offset;
        if constexpr (std::is_same_v<S, float>) {
          if (s == 1) return detail::floatToHalf(in, p, static_cast<std::size_t>(n));
        }
        for (std::int64_t i = 0; i < n; ++i) p[i * s] = detail::floatToHalf(static_cast<float>(in[i]));
        return;
      }
      case MLMultiArrayDataType::float32: {
        auto* p = static_cast<float*>(base) + offset;
        for (std::int64_t i = 0; i < n; ++i) p[i * s] = static_cast<float>(in[i]);
        return;
      }
      case MLMultiArrayDataType::float64: {
        auto* p = static_cast<double*>(base) + offset;
        for (std::int64_t i = 0; i < n; ++i) p[i * s] = static_cast<double>(in[i]);
        return;
      }
      case MLMultiArrayDataType::int32: {
        auto* p = static_cast<std::int32_t*>(base) + offset;
        // double holds every float and int32 exactly, so going through it changes nothing before
        // the clamp.
        for (std::int64_t i = 0; i < n; ++i) p[i * s] = saturate<std::int32_t>(static_cast<double>(in[i]));
        return;
      }
      case MLMultiArrayDataType::int8: {
        auto* p = static_cast<std::int8_t*>(base) + offset;
        for (std::int64_t i = 0; i < n; ++i) p[i * s] = saturate<std::int8_t>(static_cast<double>(in[i]));
        return;
      }
    }
  });
}

}  // namespace

void MLMultiArray::copyTo(float* destination) const { copyOut(*this, destination); }
void MLMultiArray::copyTo(std::int32_t* destination) const { copyOut(*this, destination); }
void MLMultiArray::copyFrom(const float* source) { copyIn(*this, source); }
void MLMultiArray::copyFrom(const std::int32_t* source) { copyIn(*this, source); }

}  // namespace coreml
