/*
 * Runs two state-space recurrences natively on the CPU and also writes each as plain array
 * operations. The native entry points check shapes, then build a primitive with two sibling
 * outputs, y and the new state. Its evalCpu reads the inputs by position, so the order in which
 * they are pushed must match the indices used there. Evaluation splits the work into independent
 * pieces of state, runs the tokens of each in order through a row kernel held as a function
 * pointer, and rounds to the output type after the float32 work. ssmAttn and selectiveScanLoop
 * work without the kernels.
 */
#include "lm/models/SSM.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "lm/models/PrimitiveShapes.h"
#include "platform/mlx/Error.h"
#include "platform/mlx/Half.h"
#include "platform/mlx/Ops.h"
#include "platform/mlx/Primitive.h"
#include "platform/tasks/WorkerPool.h"

namespace lm {

namespace {

using detail::dims;
using detail::expectShape;

// Every input shape against x's [b, L, H, Dh] and B's [b, L, Gn, N].
void checkShapes(const char* op, const SSMInputs& in) {
  // The rank tests come first because the lines below read axes 0 to 3 of x and axes 2 and 3 of B.
  if (in.x.ndim() != 4) throw mx::Error::invalidArgument(op, "x must be [b, L, H, Dh], got " + dims(in.x.shape()) + ".");
  if (in.b.ndim() != 4) throw mx::Error::invalidArgument(op, "B must be [b, L, Gn, N], got " + dims(in.b.shape()) + ".");
  const int batch = in.x.shape(0), length = in.x.shape(1), heads = in.x.shape(2), headDim = in.x.shape(3);
  const int groups = in.b.shape(2), stateSize = in.b.shape(3);
  // groups < 1 is tested before the remainder, which would otherwise divide by zero. Eight heads
  // with 2 groups pass; 8 with 3 are refused, since heads / groups is later used as an exact group
  // size.
  if (groups < 1 || heads % groups != 0) {
    throw mx::Error::invalidArgument(op, "the " + std::to_string(heads) + " heads are not a multiple of the " + std::to_string(groups) +
                                             " groups of B and C.");
  }
  expectShape(op, "B", in.b, {batch, length, groups, stateSize});
  expectShape(op, "C", in.c, {batch, length, groups, stateSize});
  expectShape(op, "A_log", in.aLog, {heads});
  expectShape(op, "D", in.d, {heads});
  expectShape(op, "dt_bias", in.dtBias, {heads});
  expectShape(op, "dt", in.dt, {batch, length, heads});
  if (in.state) expectShape(op, "state", *in.state, {batch, heads, headDim, stateSize});
  if (in.mask) expectShape(op, "mask", *in.mask, {batch, length});
}

// Returns the array's own memory when it is already dense float32, otherwise a pointer into
// `copy`. The caller must therefore keep both the array and `copy` alive, and leave `copy`
// unchanged, while it uses the result.
const float* denseFloats(const mx::Array& a, std::vector<float>& copy) {
  if (a.dtype() == mx::float32 && a.rowContiguous()) return a.data<float>();
  copy = a.toVector<float>();
  return copy.data();
}

// Allocates `out` itself and fills it whole, unlike writeRow, which needs memory that is already
// allocated.
void storeAs(const float* from, mx::Array& out) {
  void* raw = mx::allocateDense(out);
  const std::size_t n = out.size();
  switch (out.dtype()) {
    case mx::Dtype::bfloat16: {
      auto* to = static_cast<mx::bfloat16_t*>(raw);
      for (std::size_t i = 0; i < n; ++i) to[i] = mx::bfloat16_t(from[i]);
      return;
    }
    case mx::Dtype::float16: {
      auto* to = static_cast<mx::float16_t*>(raw);
      for (std::size_t i = 0; i < n; ++i) to[i] = mx::float16_t(from[i]);
      return;
    }
    case mx::Dtype::float64: {
      auto* to = static_cast<double*>(raw);
      for (std::size_t i = 0; i < n; ++i) to[i] = from[i];
      return;
    }
    // This branch writes floats. The isFloating checks made before the primitives are built keep
    // integer outputs away from it.
    default:
      std::copy(from, from + n, static_cast<float*>(raw));
      return;
  }
}

// Rows of a state array read as floats where they lie (float32 or bfloat16, row-contiguous),
// else from one float copy.
class FloatRows {
 public:
  explicit FloatRows(const mx::Array& a) {
    if (a.rowContiguous() && a.dtype() == mx::float32) {
      f32_ = a.data<float>();
    } else if (a.rowContiguous() && a.dtype() == mx::Dtype::bfloat16) {
      bf16_ = static_cast<const mx::bfloat16_t*>(a.rawData());
    } else {
      copy_ = a.toVector<float>();
      // f32_ now points into this object's own copy_, so a copied FloatRows would still point at
      // the source's buffer. The callers build it in place with emplace.
      f32_ = copy_.data();
    }
  }
  void read(std::size_t offset, std::size_t n, float* out) const {
    // A set f32_ covers both the direct float32 view and the converted copy; bf16_ is read only
    // when f32_ is null.
    if (f32_) {
      std::copy(f32_ + offset, f32_ + offset + n, out);
    } else {
      for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(bf16_[offset + i]);
    }
  }

 private:
  const float* f32_ = nullptr;
  const mx::bfloat16_t* bf16_ = nullptr;
  std::vector<float> copy_;
};

// n floats rounded into a dense output of a floating type at element `offset`.
void writeRow(void* raw, mx::Dtype dtype, std::size_t offset, const float* from, std::size_t n) {
  // Offsets count elements, not bytes, so the cast has to come before the indexing. The workers
  // call this at the same time on disjoint ranges of one output.
  switch (dtype) {
    case mx::Dtype::bfloat16:
      for (std::size_t i = 0; i < n; ++i) static_cast<mx::bfloat16_t*>(raw)[offset + i] = mx::bfloat16_t(from[i]);
      return;
    case mx::Dtype::float16:
      for (std::size_t i = 0; i < n; ++i) static_cast<mx::float16_t*>(raw)[offset + i] = mx::float16_t(from[i]);
      return;
    case mx::Dtype::float64:
      for (std::size_t i = 0; i < n; ++i) static_cast<double*>(raw)[offset + i] = from[i];
      return;
    default:
      std::copy(from, from + n, static_cast<float*>(raw) + offset);
      return;
  }
}

using RowFn = float (*)(float*, const float*, const float*, float, float, int);

// Inputs: x, A_log, B, C, D, effective dt, then the state and the mask when present.
// Outputs: y [b, L, H, Dh] and the state [b, H, Dh, N], both of x's type.
class SSMScan : public mx::Primitive {
 public:
  SSMScan(bool hasState, bool hasMask, bool step, RowFn row) : hasState_(hasState), hasMask_(hasMask), step_(step), row_(row) {}
  // step_ changes only the reported name; evaluation is the same for a single step and a full
  // scan.
  const char* name() const override { return step_ ? "SSMStep" : "SSMScan"; }

  void evalCpu(const std::vector<mx::Array>& inputs, std::vector<mx::Array>& outputs) override {
    const mx::Array& x = inputs[0];
    const std::size_t batch = static_cast<std::size_t>(x.shape(0)), length = static_cast<std::size_t>(x.shape(1));
    const std::size_t heads = static_cast<std::size_t>(x.shape(2)), headDim = static_cast<std::size_t>(x.shape(3));
    const std::size_t groups = static_cast<std::size_t>(inputs[2].shape(2)), n = static_cast<std::size_t>(inputs[2].shape(3));
    // Exact, because checkShapes has refused head counts that are not a multiple of the groups.
    const std::size_t perGroup = heads / groups;
    std::vector<float> cx, ca, cb, cc, cd, cdt;
    const float* xs = denseFloats(x, cx);
    const float* aLog = denseFloats(inputs[1], ca);
    const float* bs = denseFloats(inputs[2], cb);
    const float* cs_ = denseFloats(inputs[3], cc);
    const float* ds = denseFloats(inputs[4], cd);
    const float* dts = denseFloats(inputs[5], cdt);
    std::optional<FloatRows> state0;
    if (hasState_) state0.emplace(inputs[6]);
    std::vector<std::uint8_t> mask;
    // The mask follows the state, so it sits at index 7 with a state and at 6 without one.
    if (hasMask_) mask = mx::astype(inputs[hasState_ ? 7 : 6], mx::uint8).toVector<std::uint8_t>();
    std::vector<float> y(batch * length * heads * headDim);
    // Each pair's state lives in a scratch row while its tokens run, read from and written to
    // the arrays in their own type once.
    void* stateOut = mx::allocateDense(outputs[1]);
    const mx::Dtype stateType = outputs[1].dtype();
    const RowFn row = row_;
    // The chunk size aims at about 16384 state updates: length 4, headDim 64 and n 16 give 4096
    // per pair, hence 4 pairs. The inner max avoids a division by zero for empty input, the outer
    // one keeps the chunk at 1 or more for long scans.
    const std::size_t perPair = std::max<std::size_t>(1, length * headDim * n);
    tasks::parallelFor(0, batch * heads, std::max<std::size_t>(1, (std::size_t{1} << 14) / perPair), [&](std::size_t p0, std::size_t p1) {
      std::vector<float> scratch(headDim * n);
      for (std::size_t p = p0; p < p1; ++p) {
        // p numbers (batch row, head) pairs. With 8 heads in 2 groups, p = 13 is batch row 1, head
        // 5, group 1.
        const std::size_t bi = p / heads, h = p % heads, g = h / perGroup;
        float* s = scratch.data();
        if (state0) {
          // p · headDim · n is the start of this pair in [b, H, Dh, N] order, so the block holds
          // headDim rows of n entries.
          state0->read(p * headDim * n, headDim * n, s);
        } else {
          std::fill(scratch.begin(), scratch.end(), 0.0f);
        }
        const float a = -std::exp(aLog[h]);
        // Tokens must run in order, since each one reads the state the previous one left in s.
        // Only the pairs are independent, and each writes its own slots of y, so no lock is
        // needed.
        for (std::size_t t = 0; t < length; ++t) {
          const std::size_t tok = bi * length + t;
          const float* xt = xs + (tok * heads + h) * headDim;
          float* yt = y.data() + (tok * heads + h) * headDim;
          // An empty vector means that no mask was given. For a padded token the skip leaves s
          // exactly as it was.
          if (!mask.empty() && !mask[tok]) {
            for (std::size_t d = 0; d < headDim; ++d) yt[d] = xt[d] * ds[h];
            continue;
          }
          const float delta = dts[tok * heads + h];
          // One decay serves the whole head, as A has a single value per head here; it is computed
          // once and reused for all headDim rows.
          const float decay = std::exp(a * delta);
          const float* bt = bs + (tok * groups + g) * n;
          const float* ct = cs_ + (tok * groups + g) * n;
          for (std::size_t d = 0; d < headDim; ++d) {
            // The kernel updates its row in place and returns the product with C over the updated
            // values, so it must run exactly once per token and row.
            yt[d] = row(s + d * n, bt, ct, decay, xt[d] * delta, static_cast<int>(n)) + xt[d] * ds[h];
          }
        }
        // This runs for length 0 as well, where it passes the initial state, or zeros, through to
        // the output.
        writeRow(stateOut, stateType, p * headDim * n, s, headDim * n);
      }
    });
    storeAs(y.data(), outputs[0]);
  }

 private:
  bool hasState_, hasMask_, step_;
  RowFn row_;
};

// Nothing here tests the processor: a caller naming a kernel must pick one it can run. Values
// other than avx512 and avx2 get the portable row.
RowFn rowFor(ssm::Kernel kernel) {
  return kernel == ssm::Kernel::avx512 ? ssm::rowAvx512 : kernel == ssm::Kernel::avx2 ? ssm::rowAvx2 : ssm::rowPortable;
}

std::pair<mx::Array, mx::Array> nativeScan(const SSMInputs& in, ssm::Kernel kernel, bool step) {
  const char* op = step ? "ssm_step" : "ssm_scan";
  checkShapes(op, in);
  if (!mx::isFloating(in.x.dtype())) throw mx::Error::invalidArgument(op, "x must be of a floating type.");
  // The primitive receives the effective step size in place of the raw dt, so evalCpu needs
  // neither dt_bias nor the limits.
  const mx::Array dt = computeDt(in.dt, in.dtBias, in.limit);
  std::vector<mx::Array> inputs = {in.x, in.aLog, in.b, in.c, in.d, dt};
  if (in.state) inputs.push_back(*in.state);
  // A single step leaves the mask out of the inputs altogether, and the same flag goes to SSMScan
  // so that its indices agree.
  const bool useMask = in.mask.has_value() && !step;
  if (useMask) inputs.push_back(*in.mask);
  const mx::Shape stateShape{in.x.shape(0), in.x.shape(2), in.x.shape(3), in.b.shape(3)};
  auto outs = mx::Array::makeSiblings({in.x.shape(), stateShape}, {in.x.dtype(), in.x.dtype()},
                                      std::make_shared<SSMScan>(in.state.has_value(), useMask, step, rowFor(kernel)), inputs);
  return {outs[0], outs[1]};
}

using SelectiveRowFn = float (*)(float*, const float*, const float*, const float*, float, float, int);

// Inputs: u, delta, A, B, C, D, then the state when present. Outputs: y [b, L, I] and the
// state [b, I, N], both of u's type.
class SelectiveScan : public mx::Primitive {
 public:
  SelectiveScan(bool hasState, SelectiveRowFn row) : hasState_(hasState), row_(row) {}
  const char* name() const override { return "SelectiveScan"; }

  void evalCpu(const std::vector<mx::Array>& inputs, std::vector<mx::Array>& outputs) override {
    const mx::Array& u = inputs[0];
    const std::size_t batch = static_cast<std::size_t>(u.shape(0)), length = static_cast<std::size_t>(u.shape(1));
    // N is read from A, whose shape is [I, N]; B and C were checked against it.
    const std::size_t inner = static_cast<std::size_t>(u.shape(2)), n = static_cast<std::size_t>(inputs[2].shape(1));
    std::vector<float> cu, cdl, ca, cb, cc, cd;
    const float* us = denseFloats(u, cu);
    const float* deltas = denseFloats(inputs[1], cdl);
    const float* as = denseFloats(inputs[2], ca);
    const float* bs = denseFloats(inputs[3], cb);
    const float* cs_ = denseFloats(inputs[4], cc);
    const float* ds = denseFloats(inputs[5], cd);
    std::optional<FloatRows> state0;
    if (hasState_) state0.emplace(inputs[6]);
    std::vector<float> y(batch * length * inner);
    void* stateOut = mx::allocateDense(outputs[1]);
    const mx::Dtype stateType = outputs[1].dtype();
    const SelectiveRowFn row = row_;
    const std::size_t perRow = std::max<std::size_t>(1, length * n);
    // Unlike SSMScan, the unit of work is one state row of n entries, numbered over batch rows and
    // channels. With 4 channels, r = 6 is batch row 1, channel 2.
    tasks::parallelFor(0, batch * inner, std::max<std::size_t>(1, (std::size_t{1} << 14) / perRow), [&](std::size_t r0, std::size_t r1) {
      std::vector<float> scratch(n);
      for (std::size_t r = r0; r < r1; ++r) {
        const std::size_t bi = r / inner, i = r % inner;
        float* s = scratch.data();
        if (state0) {
          state0->read(r * n, n, s);
        } else {
          std::fill(scratch.begin(), scratch.end(), 0.0f);
        }
        const float* a = as + i * n;
        for (std::size_t t = 0; t < length; ++t) {
          const std::size_t tok = bi * length + t;
          const float ui = us[tok * inner + i], delta = deltas[tok * inner + i];
          // A differs per state entry here, so the kernel gets the row of A with delta and takes
          // the exponentials itself, instead of receiving one finished decay.
          y[tok * inner + i] = row(s, a, bs + tok * n, cs_ + tok * n, delta, delta * ui, static_cast<int>(n)) + ds[i] * ui;
        }
        writeRow(stateOut, stateType, r * n, s, n);
      }
    });
    storeAs(y.data(), outputs[0]);
  }

 private:
  bool hasState_;
  SelectiveRowFn row_;
};

// Every input shape against u's [b, L, I] and A's [I, N].
void checkSelectiveShapes(const char* op, const SelectiveScanInputs& in) {
  // Both ranks are checked before the sizes are read, since the expected shapes of the other
  // inputs are built from u and A.
  if (in.u.ndim() != 3) throw mx::Error::invalidArgument(op, "u must be [b, L, I], got " + dims(in.u.shape()) + ".");
  if (in.a.ndim() != 2) throw mx::Error::invalidArgument(op, "A must be [I, N], got " + dims(in.a.shape()) + ".");
  if (!mx::isFloating(in.u.dtype())) throw mx::Error::invalidArgument(op, "u must be of a floating type.");
  const int batch = in.u.shape(0), length = in.u.shape(1), inner = in.u.shape(2), n = in.a.shape(1);
  expectShape(op, "A", in.a, {inner, n});
  expectShape(op, "delta", in.delta, {batch, length, inner});
  expectShape(op, "B", in.b, {batch, length, n});
  expectShape(op, "C", in.c, {batch, length, n});
  expectShape(op, "D", in.d, {inner});
  if (in.state) expectShape(op, "state", *in.state, {batch, inner, n});
}

SelectiveRowFn selectiveRowFor(ssm::Kernel kernel) {
  return kernel == ssm::Kernel::avx512 ? ssm::selectiveRowAvx512
         : kernel == ssm::Kernel::avx2 ? ssm::selectiveRowAvx2
                                       : ssm::selectiveRowPortable;
}

}  // namespace

std::pair<mx::Array, mx::Array> ssm::selectiveScan(const SelectiveScanInputs& in, Kernel kernel) {
  checkSelectiveShapes("selective_scan", in);
  // evalCpu relies on this order; the optional state comes last, at index 6.
  std::vector<mx::Array> inputs = {in.u, in.delta, in.a, in.b, in.c, in.d};
  if (in.state) inputs.push_back(*in.state);
  const mx::Shape stateShape{in.u.shape(0), in.u.shape(2), in.a.shape(1)};
  auto outs = mx::Array::makeSiblings({in.u.shape(), stateShape}, {in.u.dtype(), in.u.dtype()},
                                      std::make_shared<SelectiveScan>(in.state.has_value(), selectiveRowFor(kernel)), inputs);
  return {outs[0], outs[1]};
}

std::pair<mx::Array, mx::Array> selectiveScan(const SelectiveScanInputs& in) { return ssm::selectiveScan(in, ssm::bestKernel()); }

std::pair<mx::Array, mx::Array> selectiveScanLoop(const SelectiveScanInputs& in) {
  checkSelectiveShapes("selective_scan_loop", in);
  const int batch = in.u.shape(0), length = in.u.shape(1), inner = in.u.shape(2), n = in.a.shape(1);
  // The input term and the decay of every step, [b, L, I, N].
  mx::Array s = mx::multiply(mx::expandDims(mx::multiply(in.delta, in.u), -1), mx::expandDims(in.b, -2));
  const mx::Array decay = mx::exp(mx::multiply(mx::expandDims(in.delta, -1), in.a));
  std::vector<mx::Array> states;  // the running state after each token
  for (int t = 0; t < length; ++t) {
    // Cuts out token t and drops the token axis, turning [b, L, I, N] into [b, I, N].
    auto step = [&](const mx::Array& a) { return mx::reshape(mx::slice(a, {0, t, 0, 0}, {batch, t + 1, inner, n}), {batch, inner, n}); };
    mx::Array st = step(s);
    // The first token decays the given state; without one the decay term is left out, which equals
    // starting from zeros.
    if (!states.empty()) {
      st = mx::add(mx::multiply(states.back(), step(decay)), st);
    } else if (in.state) {
      st = mx::add(mx::multiply(*in.state, step(decay)), st);
    }
    states.push_back(st);
  }
  // With no tokens there is nothing to stack, and s already has the needed empty shape [b, 0, I,
  // N].
  mx::Array all = length > 0 ? mx::stack(states, 1) : s;  // [b, L, I, N]
  mx::Array y = mx::squeeze(mx::matmul(all, mx::expandDims(in.c, -1)), -1);
  y = mx::add(y, mx::multiply(in.d, in.u));
  const mx::Array last = !states.empty() ? states.back() : in.state ? *in.state : mx::zeros({batch, inner, n}, in.u.dtype());
  return {mx::astype(y, in.u.dtype()), mx::astype(last, in.u.dtype())};
}

mx::Array computeDt(const mx::Array& dt, const mx::Array& dtBias, TimeStepLimit limit) {
  mx::Array s = mx::add(dt, dtBias);
  // logaddexp(s, 0) is log(e^s + 1) without forming e^s, so s = 100 gives 100 where a float
  // exponential would overflow. A default TimeStepLimit has both ends at 0 and would clip each
  // step to 0, so the caller must set it.
  return mx::clip(mx::logaddexp(s, 0), limit.lower, limit.upper);
}

mx::Array segsum(const mx::Array& x, const std::optional<mx::Array>& mask) {
  mx::Array v = x;
  if (mask) v = mx::multiply(v, mx::expandDims(*mask, 1));
  const int length = v.shape(-1);
  // Column j starts as a full copy of x; tril then clears rows 0 to j, and the running sum down
  // the column begins at x_{j+1}. For x = (1, 2, 4), S[1, 0] = 2, S[2, 0] = 2 + 4 = 6 and S[2, 1]
  // = 4.
  mx::Array m = mx::repeat(mx::expandDims(v, -1), length, -1);
  m = mx::tril(m, -1);
  mx::Array s = mx::cumsum(m, -2);
  if (mask) {
    mx::Array valid = mx::logicalAnd(mx::expandDims(*mask, -1), mx::expandDims(*mask, -2));  // [b, L, L]
    // The caller exponentiates the result, so −∞ becomes a weight of 0. This covers the diagonal
    // of padded tokens too.
    s = mx::where(mx::expandDims(valid, 1), s, -std::numeric_limits<float>::infinity());
  }
  return s;
}

std::pair<mx::Array, mx::Array> ssmAttn(const SSMInputs& in) {
  checkShapes("ssm_attn", in);
  const int batch = in.x.shape(0), length = in.x.shape(1), heads = in.x.shape(2), headDim = in.x.shape(3);
  const int groups = in.b.shape(2), n = in.b.shape(3), r = heads / groups;
  mx::Array dt = computeDt(in.dt, in.dtBias, in.limit);
  mx::Array a = mx::negative(mx::exp(in.aLog));
  mx::Array bt = mx::transpose(in.b, {0, 2, 3, 1});                                // [b, Gn, N, L]
  // Entry [i, j] is C_i · B_j, computed once per group and then repeated for the r heads of that
  // group.
  mx::Array cb = mx::repeat(mx::matmul(mx::swapaxes(in.c, 1, 2), bt), r, 1);      // [b, H, L, L]
  mx::Array dtA = mx::multiply(dt, mx::reshape(a, {1, 1, heads}));                // [b, L, H]
  mx::Array decay = mx::exp(segsum(mx::swapaxes(dtA, 1, 2), in.mask));           // [b, H, L, L]
  // segsum leaves 0 above the diagonal, which exp turns into 1, so tril is what stops a token from
  // seeing later ones.
  mx::Array m = mx::tril(mx::multiply(cb, decay), 0);
  mx::Array dtx = mx::multiply(mx::reshape(dt, {batch, length, heads, 1}), in.x); // [b, L, H, Dh]
  mx::Array y = mx::swapaxes(mx::matmul(m, mx::swapaxes(dtx, 1, 2)), 1, 2);       // [b, L, H, Dh]
  // The last row holds the decay from each token to the end of the sequence, which is the weight
  // of that token's input in the final state.
  mx::Array last = mx::slice(decay, {0, 0, length - 1, 0}, {batch, heads, length, length});
  last = mx::transpose(last, {0, 3, 1, 2});                                       // [b, L, H, 1]
  mx::Array br = mx::swapaxes(mx::repeat(bt, r, 1), 2, 3);                        // [b, H, L, N]
  mx::Array state = mx::matmul(mx::swapaxes(mx::swapaxes(mx::multiply(dtx, last), 1, 2), 2, 3), br);  // [b, H, Dh, N]
  if (in.state) {
    // e[t] is the decay accumulated from the initial state up to and including token t, since that
    // state is decayed before the first output.
    mx::Array e = mx::exp(mx::cumsum(dtA, -2));                                   // [b, L, H]
    mx::Array eLast = mx::reshape(mx::slice(e, {0, length - 1, 0}, {batch, length, heads}), {batch, heads, 1, 1});
    state = mx::add(state, mx::multiply(eLast, *in.state));
    // Splitting heads into (group, r) lets each group's C broadcast over its heads; the product is
    // the undecayed state read out with each token's C.
    mx::Array sr = mx::reshape(*in.state, {batch, 1, groups, r, headDim, n});
    mx::Array cr = mx::reshape(in.c, {batch, length, groups, 1, n, 1});
    mx::Array prev = mx::reshape(mx::matmul(sr, cr), {batch, length, heads, headDim});
    y = mx::add(y, mx::multiply(mx::expandDims(e, -1), prev));
  }
  y = mx::add(y, mx::multiply(in.x, mx::reshape(in.d, {1, 1, heads, 1})));
  return {y, state};
}

std::pair<mx::Array, mx::Array> ssmUpdate(const SSMInputs& in) {
  // The rank is tested first so that shape(1) is not read from an x without that axis; checkShapes
  // reports a wrong rank afterwards.
  const bool step = in.x.ndim() == 4 && in.x.shape(1) == 1 && in.state.has_value();
  return nativeScan(in, ssm::bestKernel(), step);
}

namespace ssm {

float rowPortable(float* s, const float* b, const float* c, float a, float xdt, int n) {
  float sum = 0.0f;
  for (int j = 0; j < n; ++j) {
    // s[j] is updated before it enters the sum: a = 0.5, s = 2, xdt · b = 1 and c = 3 store 2 and
    // add 6.
    s[j] = a * s[j] + xdt * b[j];
    sum += s[j] * c[j];
  }
  return sum;
}

// Passes step = false, so a mask is applied even for one token with a state, unlike in ssmUpdate.
std::pair<mx::Array, mx::Array> scan(const SSMInputs& in, Kernel kernel) { return nativeScan(in, kernel, false); }

float selectiveRowPortable(float* s, const float* a, const float* b, const float* c, float delta, float du, int n) {
  float sum = 0.0f;
  for (int j = 0; j < n; ++j) {
    // The exponent is taken per entry, with delta · a[j] as its argument, so a must already hold
    // the negated values for the state to decay.
    s[j] = std::exp(delta * a[j]) * s[j] + du * b[j];
    sum += s[j] * c[j];
  }
  return sum;
}

}  // namespace ssm

}  // namespace lm
