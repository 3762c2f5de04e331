// read_state / write_state: the state's array lives in the caller's MLState between
// predictions.

#include "platform/coreml/mil/OpTable.h"

namespace coreml::mil {

namespace {

void typeReadState(TypeContext& ctx) {
  const ValueInfo& s = ctx.in("input");
  if (!s.isState) ctx.fail("input must be a state");
  ctx.outputs = {{s.dtype, s.shape}};
}

void runReadState(RunContext& ctx) {
  Tensor& o = ctx.out(0);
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
