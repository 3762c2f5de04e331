// Bitwise and shift operations: one primitive, evaluated element by element over the
// (possibly broadcast, strided) inputs.
#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

#include "platform/mlx/Error.h"
#include "platform/mlx/Ops.h"
#include "platform/mlx/Primitive.h"

namespace mx {

namespace {

// The shifts are treated apart from the logical operations: they turn booleans into uint8 and need
// a range check on the count.
enum class BitOp { bitAnd, bitOr, bitXor, shiftLeft, shiftRight };

const char* opName(BitOp op) {
  switch (op) {
    case BitOp::bitAnd:
      return "bitwise_and";
    case BitOp::bitOr:
      return "bitwise_or";
    case BitOp::bitXor:
      return "bitwise_xor";
    case BitOp::shiftLeft:
      return "left_shift";
    case BitOp::shiftRight:
      break;
  }
  return "right_shift";
}

// Computes one element. The operators widen small integer types to int, so each result is cast
// back to T.
template <class T>
T apply(BitOp op, T a, T b) {
  switch (op) {
    case BitOp::bitAnd:
      return static_cast<T>(a & b);
    case BitOp::bitOr:
      return static_cast<T>(a | b);
    case BitOp::bitXor:
      return static_cast<T>(a ^ b);
    default:
      break;
  }
  if constexpr (std::is_same_v<T, bool>) {
    return a;  // not reached: shifts take booleans as uint8
  } else {
    using U = std::make_unsigned_t<T>;
    constexpr std::int64_t bits = static_cast<std::int64_t>(sizeof(T) * 8);
    const auto count = static_cast<std::int64_t>(b);  // a huge unsigned count turns negative: out of range
    const bool negative = std::is_signed_v<T> && a < T(0);
    // C++ leaves a shift by a negative count or by the full width undefined, so such counts are
    // answered here as if every bit had been shifted out: for int8, -5 >> 9 gives -1, while 5 >> 9
    // and 5 << 9 give 0.
    if (count < 0 || count >= bits) return op == BitOp::shiftRight && negative ? static_cast<T>(-1) : T(0);
    // For int8, 3 << 7 is 384 as an int, cut to 128 as uint8 and read back as -128.
    if (op == BitOp::shiftLeft) return static_cast<T>(static_cast<U>(static_cast<U>(a) << count));  // no signed overflow
    return static_cast<T>(a >> count);  // arithmetic for signed types
  }
}

// Graph node that stores just the operator; the element type is picked from the output's dtype at
// evaluation.
class Bitwise : public Primitive {
 public:
  explicit Bitwise(BitOp op) : op_(op) {}
  const char* name() const override { return "Bitwise"; }

  void evalCpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) override {
    Array& out = outputs[0];
    switch (out.dtype()) {
      case Dtype::bool_:
        return run<bool>(inputs, out);
      case Dtype::uint8:
        return run<std::uint8_t>(inputs, out);
      case Dtype::uint16:
        return run<std::uint16_t>(inputs, out);
      case Dtype::uint32:
        return run<std::uint32_t>(inputs, out);
      case Dtype::uint64:
        return run<std::uint64_t>(inputs, out);
      case Dtype::int8:
        return run<std::int8_t>(inputs, out);
      case Dtype::int16:
        return run<std::int16_t>(inputs, out);
      case Dtype::int32:
        return run<std::int32_t>(inputs, out);
      case Dtype::int64:
        return run<std::int64_t>(inputs, out);
      default:
        throw Error::unsupportedDtype(opName(op_), toString(out.dtype()));
    }
  }

 private:
  // Both inputs have the output's shape (broadcast views) and dtype; any strides.
  template <class T>
  void run(const std::vector<Array>& inputs, Array& out) const {
    const Array& a = inputs[0];
    const Array& b = inputs[1];
    T* y = static_cast<T*>(allocateDense(out));
    const T* pa = a.data<T>();
    const T* pb = b.data<T>();
    const int nd = out.ndim();
    const std::size_t n = out.size();
    std::vector<int> index(static_cast<std::size_t>(nd), 0);
    std::int64_t oa = 0, ob = 0;
    // oa and ob are element offsets into the inputs, moved in step with index while y is filled
    // densely. A 0-d output has n = 1 and no axes, so the inner loop does nothing.
    for (std::size_t i = 0; i < n; ++i) {
      y[i] = apply<T>(op_, pa[oa], pb[ob]);
      for (int d = nd - 1; d >= 0; --d) {  // next index, row-major
        const auto k = static_cast<std::size_t>(d);
        oa += a.strides()[k];
        ob += b.strides()[k];
        if (++index[k] < out.shape(d)) break;
        // The axis is used up: take back its whole extent and carry into the next outer one. With
        // shape (2,3) and strides (3,1) the offset runs 0, 1, 2, 3, drops to 0 and moves to 3 for
        // the second row. A broadcast axis has stride 0 and rereads the same data.
        oa -= a.strides()[k] * out.shape(d);
        ob -= b.strides()[k] * out.shape(d);
        index[k] = 0;
      }
    }
  }

  BitOp op_;
};

// A scalar facing an array is built with that array's dtype as partner, so an integer beside a
// uint8 array does not widen the result.
std::pair<Array, Array> operands(const ScalarOrArray& a, const ScalarOrArray& b) {
  if (a.isScalar() && !b.isScalar()) {
    Array bb = b.toArray();
    return {a.toArray(bb.dtype()), bb};
  }
  if (!a.isScalar() && b.isScalar()) {
    Array aa = a.toArray();
    return {aa, b.toArray(aa.dtype())};
  }
  return {a.toArray(), b.toArray()};
}

Array bitwise(BitOp op, const ScalarOrArray& a, const ScalarOrArray& b) {
  auto [x, y] = operands(a, b);
  Dtype t = promoteTypes(x.dtype(), y.dtype());
  // A float scalar beside an integer array is refused here too, since it becomes float32.
  if (t != bool_ && !isInteger(t)) {
    throw Error::invalidArgument(opName(op), "bitwise operations need integer or boolean inputs, not " + toString(t));
  }
  // The result is then uint8 as well: true << true gives 2.
  if (t == bool_ && (op == BitOp::shiftLeft || op == BitOp::shiftRight)) t = uint8;
  const Shape shape = broadcastShapes(x.shape(), y.shape());
  if (x.dtype() != t) x = astype(x, t);
  if (y.dtype() != t) y = astype(y, t);
  return Array(shape, t, std::make_shared<Bitwise>(op), {broadcastTo(x, shape), broadcastTo(y, shape)});
}

}  // namespace

Array bitwiseAnd(const ScalarOrArray& a, const ScalarOrArray& b) { return bitwise(BitOp::bitAnd, a, b); }
Array bitwiseOr(const ScalarOrArray& a, const ScalarOrArray& b) { return bitwise(BitOp::bitOr, a, b); }
Array bitwiseXor(const ScalarOrArray& a, const ScalarOrArray& b) { return bitwise(BitOp::bitXor, a, b); }
Array leftShift(const ScalarOrArray& a, const ScalarOrArray& b) { return bitwise(BitOp::shiftLeft, a, b); }
Array rightShift(const ScalarOrArray& a, const ScalarOrArray& b) { return bitwise(BitOp::shiftRight, a, b); }

}  // namespace mx
