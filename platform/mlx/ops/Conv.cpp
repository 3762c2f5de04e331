// One-dimensional convolution: channels-last cross-correlation summed in float32, with a
// vectorised kernel for the depthwise case and a general one for every grouping.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/mlx/Error.h"
#include "platform/mlx/Half.h"
#include "platform/mlx/Ops.h"
#include "platform/mlx/Primitive.h"
#include "platform/mlx/detail/OpsCommon.h"
#include "platform/mlx/kernels/Conv.h"

namespace mx {

namespace {

// The array's elements as dense float32: its own buffer when it already is one.
const float* denseFloats(const Array& a, std::vector<float>& copy) {
  // The result points into either a or copy, so both must stay alive and unchanged while it is in
  // use.
  if (a.dtype() == float32 && a.rowContiguous()) return a.data<float>();
  copy = a.toVector<float>();
  return copy.data();
}

// Converts the float32 sums to the output's element type; the target must have room for
// from.size() elements of T.
template <class T>
void store(const std::vector<float>& from, void* to) {
  T* out = static_cast<T*>(to);
  for (std::size_t i = 0; i < from.size(); ++i) out[i] = static_cast<T>(from[i]);
}

// Graph node of a convolution whose arguments conv1d has already checked; evalCpu relies on that
// and tests no shape again. It fills the kernel's parameter struct, picks a kernel and converts
// the sums to the output dtype.
class Conv1dPrimitive : public Primitive {
 public:
  Conv1dPrimitive(int stride, int padding, int dilation, int groups)
      : stride_(stride), padding_(padding), dilation_(dilation), groups_(groups) {}
  const char* name() const override { return "Convolution"; }

  void evalCpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) override {
    const Array& x = inputs[0];
    const Array& w = inputs[1];
    Array& out = outputs[0];
    kernels::conv::Conv1d p;
    p.batch = x.shape(0);
    p.length = x.shape(1);
    p.inChannels = x.shape(2);
    p.outChannels = w.shape(0);
    p.taps = w.shape(1);
    p.outLength = out.shape(1);
    p.stride = stride_;
    p.padding = padding_;
    p.dilation = dilation_;
    p.groups = groups_;

    void* raw = allocateDense(out);
    std::vector<float> result;
    // A float32 output is summed in place; other dtypes are summed in result and converted after
    // the kernel has run.
    if (out.dtype() == float32) {
      p.out = static_cast<float*>(raw);
    } else {
      result.resize(out.size());
      p.out = result.data();
    }
    // Declared at this level because p.x and p.w may point into them until the kernel returns.
    std::vector<float> xCopy, wCopy;
    p.x = denseFloats(x, xCopy);
    // Depthwise here means one input and one output channel per group. With 4 groups, 4 inputs and
    // 8 outputs the general kernel is taken instead.
    const bool depthwise = groups_ == p.inChannels && p.outChannels == p.inChannels;
    if (depthwise) {
      // [C, K, 1] to [K, C]: one tap of every channel is contiguous.
      std::vector<float> wFlat;
      // wFlat can end with this block, since the kernel reads the reordered copy in wCopy.
      const float* wc = denseFloats(w, wFlat);
      const std::size_t c = static_cast<std::size_t>(p.inChannels), k = static_cast<std::size_t>(p.taps);
      wCopy.resize(c * k);
      // For C = 2 and K = 3, weights a0 a1 a2 b0 b1 b2 become a0 b0 a1 b1 a2 b2.
      for (std::size_t ch = 0; ch < c; ++ch)
        for (std::size_t tap = 0; tap < k; ++tap) wCopy[tap * c + ch] = wc[ch * k + tap];
      p.w = wCopy.data();
      kernels::conv::depthwise(p, kernels::conv::bestKernel());
    } else {
      p.w = denseFloats(w, wCopy);
      kernels::conv::general(p);
    }
    switch (out.dtype()) {
      case Dtype::float32:
        break;
      case Dtype::bfloat16:
        store<bfloat16_t>(result, raw);
        break;
      case Dtype::float16:
        store<float16_t>(result, raw);
        break;
      default:
        // A float64 output still carries only the precision of the float32 sums.
        store<double>(result, raw);
        break;
    }
  }

 private:
  int stride_, padding_, dilation_, groups_;
};

}  // namespace

// Validates the arguments, works out the output shape and returns a node; the arithmetic waits for
// evalCpu. The order of the checks matters: ranks come before the shape reads, and groups >= 1
// before it is used as a divisor.
Array conv1d(const Array& input, const Array& weight, int stride, int padding, int dilation, int groups) {
  const char* op = "conv1d";
  if (input.ndim() != 3) {
    throw Error::invalidArgument(op, "Invalid input array with " + std::to_string(input.ndim()) +
                                         " dimensions for 1D convolution. Expected an array with 3 dimensions following the format [N, L, C_in].");
  }
  if (weight.ndim() != 3) {
    throw Error::invalidArgument(op, "Invalid weight array with " + std::to_string(weight.ndim()) +
                                         " dimensions for 1D convolution. Expected an array with 3 dimensions following the format [C_out, K, C_in / groups].");
  }
  Dtype t = promoteTypes(input.dtype(), weight.dtype());
  if (!isFloating(t)) {
    throw Error::invalidArgument(op, "Only real floating point types are supported but " + toString(input.dtype()) +
                                         " and " + toString(weight.dtype()) + " were provided.");
  }
  if (stride < 1 || dilation < 1) {
    throw Error::invalidArgument(op, "Stride and dilation must be positive, got stride " + std::to_string(stride) +
                                         " and dilation " + std::to_string(dilation) + ".");
  }
  if (groups < 1) throw Error::invalidArgument(op, "Groups must be positive, got " + std::to_string(groups) + ".");
  const int inChannels = input.shape(2), outChannels = weight.shape(0), taps = weight.shape(1);
  if (inChannels % groups != 0 || (groups > 1 && outChannels % groups != 0)) {
    throw Error::invalidArgument(op, "The input channels (" + std::to_string(inChannels) + ") and, with groups, the output channels (" +
                                         std::to_string(outChannels) + ") must be divisible by groups (" + std::to_string(groups) + ").");
  }
  // For example, 6 input channels in 3 groups need a weight whose last axis is 2.
  if (static_cast<long>(weight.shape(2)) * groups != inChannels) {
    throw Error::invalidArgument(op, "Expected weight of shape [C_out, K, " + std::to_string(inChannels / groups) +
                                         "] for input of shape " + detail::shapeString(input.shape()) + " and " +
                                         std::to_string(groups) + " groups, got " + detail::shapeString(weight.shape()) + ".");
  }
  if (taps < 1) throw Error::invalidArgument(op, "The kernel must have at least one tap.");
  // span is the last position in the padded input where a window can start, as a window covers
  // dilation * (taps - 1) + 1 positions. Length 10, padding 1, dilation 2 and 3 taps give 10 + 2 -
  // 4 - 1 = 7, and stride 2 then fits 7 / 2 + 1 = 4 windows. A negative span needs its own case:
  // -1 / 2 truncates to 0 and would yield one window.
  const long span = static_cast<long>(input.shape(1)) + 2L * padding - static_cast<long>(dilation) * (taps - 1) - 1;
  // An input too short for one window gives an empty time axis (as an empty input does).
  const long outLength = span < 0 ? 0 : span / stride + 1;
  // Must come before the cast to int32 below, which could not hold a larger length.
  if (outLength > (1L << 31) - 1) throw Error::invalidArgument(op, "The output is too long.");
  Shape shape{input.shape(0), static_cast<int32_t>(outLength), outChannels};
  return Array(shape, t, std::make_shared<Conv1dPrimitive>(stride, padding, dilation, groups),
               {astype(input, t), astype(weight, t)});
}

}  // namespace mx
