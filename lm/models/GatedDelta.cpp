/*
 * Runs the gated delta recurrence in two ways: as a native CPU primitive and as a chain of array
 * operations. The update entry point turns raw gate inputs into a decay and a write strength, and
 * passes them to the native path, which validates shapes and types and creates one primitive with
 * two outputs, y and the final state. On evaluation, that primitive splits the work over pairs of
 * batch row and value head, walks each pair's tokens in order and calls a row kernel for each
 * value channel. The sequential form carries its state from one loop turn to the next and picks no
 * kernel.
 */
#include "lm/models/GatedDelta.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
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

// Every input against q's [B, T, Hk, Dk] and v's [B, T, Hv, Dv]; Hv a multiple of Hk ≥ 1.
void checkShapes(const char* op, const mx::Array& q, const mx::Array& k, const mx::Array& v, const mx::Array& g,
                 const mx::Array& beta, const std::optional<mx::Array>& state, const std::optional<mx::Array>& mask) {
  // The ranks come first because the extents read below exist only for four axes.
  if (q.ndim() != 4) throw mx::Error::invalidArgument(op, "q must be [B, T, Hk, Dk], got " + dims(q.shape()) + ".");
  if (v.ndim() != 4) throw mx::Error::invalidArgument(op, "v must be [B, T, Hv, Dv], got " + dims(v.shape()) + ".");
  const int batch = q.shape(0), steps = q.shape(1), keyHeads = q.shape(2), keyDim = q.shape(3);
  const int valueHeads = v.shape(2), valueDim = v.shape(3);
  // The test for fewer than one key head must stay on the left, as it keeps the remainder from
  // dividing by zero. With 2 key heads, 6 value heads pass and 5 throw.
  if (keyHeads < 1 || valueHeads % keyHeads != 0) {
    throw mx::Error::invalidArgument(op, "the " + std::to_string(valueHeads) + " value heads are not a multiple of the " +
                                             std::to_string(keyHeads) + " key heads.");
  }
  expectShape(op, "k", k, q.shape());
  expectShape(op, "v", v, {batch, steps, valueHeads, valueDim});
  expectShape(op, "g", g, {batch, steps, valueHeads});
  expectShape(op, "beta", beta, {batch, steps, valueHeads});
  if (state) expectShape(op, "state", *state, {batch, valueHeads, valueDim, keyDim});
  if (mask) expectShape(op, "mask", *mask, {batch, steps});
}

// Returns a pointer into the array itself when it is already dense float32, else into copy. Both a
// and copy must therefore outlive the pointer, and copy must not be resized meanwhile.
const float* denseFloats(const mx::Array& a, std::vector<float>& copy) {
  if (a.dtype() == mx::float32 && a.rowContiguous()) return a.data<float>();
  copy = a.toVector<float>();
  return copy.data();
}

// Elements [offset, offset + n) of a dense buffer of a floating type as float, and back; one
// loop per type so that the conversions vectorise.
void loadRange(const void* raw, mx::Dtype dtype, std::size_t offset, std::size_t n, float* to) {
  // The offset counts elements, so it is added after the cast to the element type. A type without
  // its own case is read as float32, which is why callers let only floating types get here.
  switch (dtype) {
    case mx::Dtype::bfloat16: {
      const auto* from = static_cast<const mx::bfloat16_t*>(raw) + offset;
      for (std::size_t i = 0; i < n; ++i) to[i] = static_cast<float>(from[i]);
      return;
    }
    case mx::Dtype::float16: {
      const auto* from = static_cast<const mx::float16_t*>(raw) + offset;
      for (std::size_t i = 0; i < n; ++i) to[i] = static_cast<float>(from[i]);
      return;
    }
    case mx::Dtype::float64: {
      const auto* from = static_cast<const double*>(raw) + offset;
      for (std::size_t i = 0; i < n; ++i) to[i] = static_cast<float>(from[i]);
      return;
    }
    default: {
      const auto* from = static_cast<const float*>(raw) + offset;
      std::copy(from, from + n, to);
      return;
    }
  }
}

// The inverse of loadRange, with the offset again in elements of the destination. This is where
// float32 results are rounded to the narrower output types.
void storeRange(const float* from, std::size_t n, void* raw, mx::Dtype dtype, std::size_t offset) {
  switch (dtype) {
    case mx::Dtype::bfloat16: {
      auto* to = static_cast<mx::bfloat16_t*>(raw) + offset;
      for (std::size_t i = 0; i < n; ++i) to[i] = mx::bfloat16_t(from[i]);
      return;
    }
    case mx::Dtype::float16: {
      auto* to = static_cast<mx::float16_t*>(raw) + offset;
      for (std::size_t i = 0; i < n; ++i) to[i] = mx::float16_t(from[i]);
      return;
    }
    case mx::Dtype::float64: {
      auto* to = static_cast<double*>(raw) + offset;
      for (std::size_t i = 0; i < n; ++i) to[i] = from[i];
      return;
    }
    default:
      std::copy(from, from + n, static_cast<float*>(raw) + offset);
      return;
  }
}

// The carried state as it is stored when row-contiguous (each task converts its own rows),
// else a float32 copy.
struct StateSource {
  // Points either into the array's buffer or into this object's own copy. The array must stay
  // alive while the source is used, and the object is built in place rather than copied, since a
  // duplicate would still point at the first one's vector.
  const void* raw = nullptr;
  mx::Dtype dtype = mx::float32;
  std::vector<float> copy;

  explicit StateSource(const mx::Array& a) {
    // Only a contiguous floating buffer can be addressed by plain element offsets; a strided or
    // integer state is converted as a whole here.
    if (a.rowContiguous() && mx::isFloating(a.dtype())) {
      raw = a.rawData();
      dtype = a.dtype();
    } else {
      copy = a.toVector<float>();
      raw = copy.data();
    }
  }
  void load(std::size_t offset, std::size_t n, float* to) const { loadRange(raw, dtype, offset, n, to); }
};

using RowFn = float (*)(float*, const float*, const float*, float, float, float, int);

// Inputs: q, k, v, g, beta, then the state and the mask when present. Outputs: y
// [B, T, Hv, Dv] and the state [B, Hv, Dv, Dk], both of q's type. One task per (batch row,
// value head) pair keeps its Dv × Dk state in float32 through every step of the chunk.
class GatedDeltaStep : public mx::Primitive {
 public:
  // The two flags must match the inputs given to the primitive, because evalCpu finds the state
  // and the mask by position alone.
  GatedDeltaStep(bool hasState, bool hasMask, RowFn row) : hasState_(hasState), hasMask_(hasMask), row_(row) {}
  const char* name() const override { return hasMask_ ? "GatedDeltaStepMask" : "GatedDeltaStep"; }

  // The inputs are made dense once, before the parallel part, and are then only read by the tasks.
  // Each task writes its own pairs' ranges of y and state, so no locking is needed.
  void evalCpu(const std::vector<mx::Array>& inputs, std::vector<mx::Array>& outputs) override {
    const mx::Array& q = inputs[0];
    const std::size_t batch = static_cast<std::size_t>(q.shape(0)), steps = static_cast<std::size_t>(q.shape(1));
    const std::size_t keyHeads = static_cast<std::size_t>(q.shape(2)), keyDim = static_cast<std::size_t>(q.shape(3));
    const std::size_t valueHeads = static_cast<std::size_t>(inputs[2].shape(2)), valueDim = static_cast<std::size_t>(inputs[2].shape(3));
    const std::size_t perKey = valueHeads / keyHeads;
    std::vector<float> cq, ck, cv, cg, cb;
    const float* qs = denseFloats(q, cq);
    const float* ks = denseFloats(inputs[1], ck);
    const float* vs = denseFloats(inputs[2], cv);
    const float* gs = denseFloats(inputs[3], cg);
    const float* betas = denseFloats(inputs[4], cb);
    std::optional<StateSource> state0;
    if (hasState_) state0.emplace(inputs[5]);
    std::vector<std::uint8_t> mask;
    // The mask sits at index 6 behind a state and at index 5 without one. It becomes one byte per
    // token, nonzero for a real token.
    if (hasMask_) mask = mx::astype(inputs[hasState_ ? 6 : 5], mx::uint8).toVector<std::uint8_t>();
    void* yOut = mx::allocateDense(outputs[0]);
    void* stateOut = mx::allocateDense(outputs[1]);
    const mx::Dtype type = outputs[0].dtype();
    const std::size_t rowsPerPair = valueDim * keyDim;
    const RowFn row = row_;
    const int n = static_cast<int>(keyDim);
    // The floor of 1 avoids a division by zero for an empty chunk. One step with Dv = Dk = 64
    // costs 4096, giving a grain of 16384 / 4096 = 4 pairs; eight steps cost 32768, and the
    // quotient 0 is raised to 1.
    const std::size_t perPair = std::max<std::size_t>(1, steps * rowsPerPair);
    tasks::parallelFor(0, batch * valueHeads, std::max<std::size_t>(1, (std::size_t{1} << 14) / perPair), [&](std::size_t p0, std::size_t p1) {
      // The buffers are reused for all pairs of a range, so the state has to be loaded or zeroed
      // again for each pair.
      std::vector<float> s(rowsPerPair), y(valueDim);
      for (std::size_t p = p0; p < p1; ++p) {
        // With 8 value heads and 4 key heads, perKey is 2, and pair 13 is batch row 1, value head
        // 5, key head 2.
        const std::size_t bi = p / valueHeads, hv = p % valueHeads, hk = hv / perKey;
        if (state0) {
          state0->load(p * rowsPerPair, rowsPerPair, s.data());
        } else {
          std::fill(s.begin(), s.end(), 0.0f);
        }
        // Steps cannot be reordered or shared between tasks: each one starts from the state the
        // previous one left in s.
        for (std::size_t t = 0; t < steps; ++t) {
          // The offset at serves both v and y, which have the same shape. With 4 steps, 8 value
          // heads and Dv = 16, row 1, step 2, head 5 gives tok = 6 and at = (48 + 5) · 16 = 848.
          const std::size_t tok = bi * steps + t, at = (tok * valueHeads + hv) * valueDim;
          // An empty vector means no mask was given. Skipping the kernel also skips the decay, and
          // y has to be cleared because it still holds the previous step's output.
          if (!mask.empty() && !mask[tok]) {  // the state stays; y is zero
            std::fill(y.begin(), y.end(), 0.0f);
            storeRange(y.data(), valueDim, yOut, type, at);
            continue;
          }
          const float* kt = ks + (tok * keyHeads + hk) * keyDim;
          const float* qt = qs + (tok * keyHeads + hk) * keyDim;
          const float* vt = vs + at;
          const float g = gs[tok * valueHeads + hv], beta = betas[tok * valueHeads + hv];
          // The value channels share key, query and gates but own separate rows of s, so each call
          // updates one row in place and yields one element of y.
          for (std::size_t d = 0; d < valueDim; ++d) y[d] = row(s.data() + d * keyDim, kt, qt, g, vt[d], beta, n);
          storeRange(y.data(), valueDim, yOut, type, at);
        }
        // The state is rounded to the output type only here, after the last step, so rounding does
        // not build up within a chunk. With zero steps the starting state is written out as it
        // came.
        storeRange(s.data(), rowsPerPair, stateOut, type, p * rowsPerPair);
      }
    });
  }

 private:
  bool hasState_, hasMask_;
  RowFn row_;
};

// Any kernel other than the two vector ones gets the portable row. Nothing here asks the CPU, so a
// caller that names a kernel must know the machine can run it.
RowFn rowFor(gated_delta::Kernel kernel) {
  using K = gated_delta::Kernel;
  return kernel == K::avx512 ? gated_delta::rowAvx512 : kernel == K::avx2 ? gated_delta::rowAvx2 : gated_delta::rowPortable;
}

// The time slice t of a [B, T, ...] array, axis 1 removed.
mx::Array at(const mx::Array& a, int t) { return mx::take(a, t, 1); }

}  // namespace

// Softplus is formed as log(exp(x) + 1), and rate and softplus are both non-negative, so the decay
// lies between 0 and 1 and cannot amplify the state. With A_log = 0 and a + dt_bias = 0, the rate
// is 1, softplus is ln 2, and the decay is 0.5.
mx::Array computeGatedDeltaG(const mx::Array& aLog, const mx::Array& a, const mx::Array& dtBias) {
  const mx::Array rate = mx::exp(mx::astype(aLog, mx::float32));
  // The sum and the softplus run in the operands' own promoted type; the cast to float32 comes
  // after them.
  const mx::Array softplus = mx::astype(mx::logaddexp(mx::add(a, dtBias), 0), mx::float32);
  return mx::astype(mx::exp(mx::negative(mx::multiply(rate, softplus))), a.dtype());
}

std::pair<mx::Array, mx::Array> gatedDeltaUpdate(const mx::Array& q, const mx::Array& k, const mx::Array& v,
                                                 const mx::Array& a, const mx::Array& b, const mx::Array& aLog,
                                                 const mx::Array& dtBias, const std::optional<mx::Array>& state,
                                                 const std::optional<mx::Array>& mask) {
  const char* op = "gated_delta_update";
  // These two are checked here because a length of 1 would broadcast over all value heads and the
  // resulting g would still pass the later shape check. A v of another rank has no axis to compare
  // with and is left to checkShapes.
  if (v.ndim() == 4) {
    expectShape(op, "A_log", aLog, {v.shape(2)});
    expectShape(op, "dt_bias", dtBias, {v.shape(2)});
  }
  const mx::Array beta = mx::sigmoid(b);
  const mx::Array g = computeGatedDeltaG(aLog, a, dtBias);
  return gated_delta::recurrence(q, k, v, g, beta, state, mask, gated_delta::bestKernel());
}

std::pair<mx::Array, mx::Array> gatedDeltaSequential(const mx::Array& q, const mx::Array& k, const mx::Array& v,
                                                     const mx::Array& g, const mx::Array& beta,
                                                     const std::optional<mx::Array>& state,
                                                     const std::optional<mx::Array>& mask) {
  const char* op = "gated_delta_sequential";
  // The rank tests stand before the extent tests, and the test for at least one key head before
  // the remainder, so each condition relies on those to its left.
  if (q.ndim() != 4 || k.shape() != q.shape() || v.ndim() != 4 || q.shape(2) < 1 || v.shape(2) % q.shape(2) != 0) {
    throw mx::Error::invalidArgument(op, "q and k must be [B, T, Hk, Dk] and v [B, T, Hv, Dv] with Hv a multiple of Hk.");
  }
  const int batch = q.shape(0), steps = q.shape(1), keyDim = q.shape(3), valueHeads = v.shape(2), valueDim = v.shape(3);
  const int r = valueHeads / q.shape(2);
  // Repeating along the head axis puts copies side by side: key heads 0, 1 with r = 2 become 0, 0,
  // 1, 1, the same pairing as hv / perKey in the native form.
  mx::Array qr = r >= 2 ? mx::repeat(q, r, -2) : q;
  mx::Array kr = r >= 2 ? mx::repeat(k, r, -2) : k;
  mx::Array s = state ? *state : mx::zeros({batch, valueHeads, valueDim, keyDim}, q.dtype());
  std::vector<mx::Array> ys;
  for (int t = 0; t < steps; ++t) {
    const mx::Array qt = at(qr, t), kt = at(kr, t), vt = at(v, t), gt = at(g, t), bt = at(beta, t);
    mx::Array decay = gt;
    // A decay per head [B, Hv] becomes [B, Hv, 1, 1] and scales the whole matrix; one per key
    // channel [B, Hv, Dk] becomes [B, Hv, 1, Dk] and scales columns.
    if (gt.ndim() == 2) {
      decay = mx::expandDims(gt, {2, 3});
    } else if (gt.ndim() == 3) {
      decay = mx::expandDims(gt, -2);
    } else {
      throw mx::Error("Unsupported gating shape " + dims(gt.shape()));
    }
    const mx::Array decayed = mx::multiply(s, decay);
    // The key as [B, Hv, 1, Dk] broadcasts over the value rows, and summing the last axis leaves
    // [B, Hv, Dv], the shape of vt.
    const mx::Array kv = mx::sum(mx::multiply(decayed, mx::expandDims(kt, -2)), -1);
    const mx::Array delta = mx::multiply(mx::subtract(vt, kv), mx::expandDims(bt, -1));
    // The outer product of delta as a column and the key as a row gives the Dv × Dk write; yt is
    // then read from the updated matrix.
    const mx::Array updated = mx::add(decayed, mx::multiply(mx::expandDims(kt, -2), mx::expandDims(delta, -1)));
    mx::Array yt = mx::sum(mx::multiply(updated, mx::expandDims(qt, -2)), -1);
    if (mask) {
      mx::Array mt = at(*mask, t);
      if (mt.ndim() == 1) {
        // A [B] slice grows to [B, 1, 1, 1] to select whole state matrices; dropping its last axis
        // later makes it fit yt.
        mt = mx::expandDims(mt, {1, 2, 3});
      } else if (mt.ndim() == 2) {
        mt = mx::expandDims(mt, {2, 3});
      } else if (mt.ndim() == 3) {
        mt = mx::expandDims(mt, -1);
      } else {
        throw mx::Error("Unsupported mask shape " + dims(mt.shape()));
      }
      // Falls back to s and not to decayed, so a padded step does not fade the state either.
      s = mx::where(mt, updated, s);
      // A padded step outputs zero, as the native recurrence does.
      yt = mx::where(mx::squeeze(mt, -1), yt, mx::zeros({1}, yt.dtype()));
    } else {
      s = updated;
    }
    ys.push_back(yt);
  }
  // Stacking needs at least one array, so an empty chunk returns a y with zero steps and the
  // starting state.
  if (ys.empty()) return {mx::zeros({batch, 0, valueHeads, valueDim}, q.dtype()), s};
  return {mx::stack(ys, 1), s};
}

namespace gated_delta {

// Plain-loop form of the row step. It adds in channel order and without explicit fused operations,
// so its last bits can differ from the vector kernels.
float rowPortable(float* s, const float* k, const float* q, float g, float v, float beta, int n) {
  float kv = 0.0f;
  for (int j = 0; j < n; ++j) {
    s[j] *= g;
    kv += s[j] * k[j];
  }
  const float delta = (v - kv) * beta;
  float out = 0.0f;
  for (int j = 0; j < n; ++j) {
    s[j] += k[j] * delta;
    out += s[j] * q[j];
  }
  return out;
}

std::pair<mx::Array, mx::Array> recurrence(const mx::Array& q, const mx::Array& k, const mx::Array& v, const mx::Array& g,
                                           const mx::Array& beta, const std::optional<mx::Array>& state,
                                           const std::optional<mx::Array>& mask, Kernel kernel) {
  const char* op = "gated_delta_step";
  // Must precede everything else, as the lines below read the extents of q and v without checking
  // ranks.
  checkShapes(op, q, k, v, g, beta, state, mask);
  if (!mx::isFloating(q.dtype())) throw mx::Error::invalidArgument(op, "q must be of a floating type.");
  // The pair count as an array extent: B·Hv must fit the grid.
  if (static_cast<std::int64_t>(q.shape(0)) * v.shape(2) > 2147483647) {
    throw mx::Error::invalidArgument(op, "B·Hv exceeds 2147483647.");
  }
  // This order is the one evalCpu indexes by: the state, when present, always goes before the
  // mask.
  std::vector<mx::Array> inputs = {q, k, v, g, beta};
  if (state) inputs.push_back(*state);
  if (mask) inputs.push_back(*mask);
  const mx::Shape yShape{q.shape(0), q.shape(1), v.shape(2), v.shape(3)};
  const mx::Shape stateShape{q.shape(0), v.shape(2), v.shape(3), q.shape(3)};
  // One primitive yields both arrays, y first and the state second, so a single run of the
  // recurrence fills both.
  auto outs = mx::Array::makeSiblings({yShape, stateShape}, {q.dtype(), q.dtype()},
                                      std::make_shared<GatedDeltaStep>(state.has_value(), mask.has_value(), rowFor(kernel)), inputs);
  return {outs[0], outs[1]};
}

}  // namespace gated_delta

}  // namespace lm
