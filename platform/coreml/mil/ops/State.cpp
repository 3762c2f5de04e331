// read_state / write_state: a state lives in the caller's MLState between predictions, in the
// program's storage where the prediction keeps it there (detail/ModelRuntime.h), else in its
// array. Where the planner runs a state's chain in place these runners are not called.

#include <cstring>

#include "platform/coreml/detail/Half.h"
#include "platform/coreml/detail/ModelRuntime.h"
#include "platform/coreml/mil/OpTable.h"

namespace coreml::mil {

namespace {

void typeReadState(TypeContext& ctx) {
  const ValueInfo& s = ctx.in("input");
  if (!s.isState) ctx.fail("input must be a state");
  ctx.outputs = {{s.dtype, s.shape}};
}

detail::Tensor* keptValues(RunContext& ctx) {
  auto* kept = dynamic_cast<detail::StateValues*>(&ctx.states());
  return kept ? kept->stateValues(ctx.stateName("input")) : nullptr;
}

void runReadState(RunContext& ctx) {
  Tensor& o = ctx.out(0);
  if (const detail::Tensor* kept = keptValues(ctx)) {
    std::memcpy(o.buffer->data, kept->buffer->data, static_cast<std::size_t>(kept->count()) * 4);
    return;
  }
  MLMultiArray& a = ctx.states().state(ctx.stateName("input"));
  if (o.floatStorage()) a.copyTo(o.f());
  else a.copyTo(o.i());
}

void typeWriteState(TypeContext& ctx) {
  const ValueInfo& s = ctx.in("input");
  const ValueInfo& d = ctx.in("data");
  if (!s.isState) ctx.fail("input must be a state");
  if (d.isState || isFloat(d.dtype) != isFloat(s.dtype) || !sameDims(d.shape, s.shape))
    ctx.fail("data must match the state's type " + detail::shapeText(s.shape));
}

void runWriteState(RunContext& ctx) {
  const Tensor& d = ctx.in("data");
  if (detail::Tensor* kept = keptValues(ctx)) {
    if (d.buffer->data == kept->buffer->data) return;
    const auto n = static_cast<std::size_t>(kept->count());
    std::memcpy(kept->buffer->data, d.buffer->data, n * 4);
    if (kept->dtype == DType::F16) detail::roundToHalf(kept->f(), n);  // what an fp16 array would hold
    return;
  }
  MLMultiArray& a = ctx.states().state(ctx.stateName("input"));
  if (d.floatStorage()) a.copyFrom(d.f());
  else a.copyFrom(d.i());
}

}  // namespace

void registerStateOps(OpTable& t) {
  t.add("read_state", typeReadState, runReadState, false);
  t.add("write_state", typeWriteState, runWriteState, false);
}

}  // namespace coreml::mil
