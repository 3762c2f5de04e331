/*
 * Looks up an operation's named arguments for typers and runners, and holds the table that maps
 * operation names to both. The TypeContext accessors go through find() and report bad input by
 * throwing OpError from fail(), while the RunContext ones look up tensors without reporting
 * errors. The table is built on the first call of instance(), which runs the family registration
 * functions in turn, and is read-only for callers afterwards.
 */
#include "platform/coreml/mil/OpTable.h"

#include <cmath>
#include <mutex>

namespace coreml::mil {

// The first entry with the name wins. An argument bound to an empty list is still found, so has()
// is true for it, while in() and tuple() treat it as missing and opt() returns null.
const std::vector<const ValueInfo*>* TypeContext::find(const std::string& arg) const {
  for (const auto& [name, infos] : args_)
    if (name == arg) return &infos;
  return nullptr;
}

void TypeContext::fail(const std::string& message) const { throw OpError("[" + opType_ + "] " + message); }

const ValueInfo& TypeContext::in(const std::string& arg) const {
  const auto* v = find(arg);
  if (v == nullptr || v->empty()) fail("missing input '" + arg + "'");
  if (v->size() != 1) fail("input '" + arg + "' must be a single value");
  return *(*v)[0];
}

const ValueInfo* TypeContext::opt(const std::string& arg) const {
  const auto* v = find(arg);
  if (v == nullptr || v->empty()) return nullptr;
  if (v->size() != 1) fail("input '" + arg + "' must be a single value");
  return (*v)[0];
}

const std::vector<const ValueInfo*>& TypeContext::tuple(const std::string& arg) const {
  const auto* v = find(arg);
  if (v == nullptr || v->empty()) fail("missing input '" + arg + "'");
  return *v;
}

const ValueInfo& TypeContext::constant(const std::string& arg) const {
  const ValueInfo& v = in(arg);
  // Either form of constant passes, so a caller that needs numbers must still test `value`: for a
  // string constant it may be null.
  if (v.value == nullptr && !v.text) fail("input '" + arg + "' must be a constant");
  return v;
}

std::optional<std::vector<std::int64_t>> TypeContext::ints(const std::string& arg) const {
  const ValueInfo* v = opt(arg);
  // Absent and not yet known both give nullopt, and this comes before the type test, so a float
  // input without a value is not rejected here.
  if (v == nullptr || v->value == nullptr) return std::nullopt;
  if (isFloat(v->dtype) || v->dtype == DType::String) fail("input '" + arg + "' must be integers");
  return detail::toInts(*v->value);
}

std::vector<std::int64_t> TypeContext::constInts(const std::string& arg) const {
  const ValueInfo& v = constant(arg);
  if (v.value == nullptr || isFloat(v.dtype)) fail("input '" + arg + "' must be integers");
  return detail::toInts(*v.value);
}

std::vector<std::int64_t> TypeContext::constInts(const std::string& arg, std::vector<std::int64_t> fallback) const {
  // The fallback covers only an absent argument; one that is present but not constant still fails
  // in constInts(arg).
  if (!has(arg)) return fallback;
  return constInts(arg);
}

std::int64_t TypeContext::constInt(const std::string& arg) const {
  auto v = constInts(arg);
  // Counts elements, not rank, so a scalar and a shape of [1] are both accepted.
  if (v.size() != 1) fail("input '" + arg + "' must be a single integer");
  return v[0];
}

std::int64_t TypeContext::constInt(const std::string& arg, std::int64_t fallback) const {
  if (!has(arg)) return fallback;
  return constInt(arg);
}

double TypeContext::constFloat(const std::string& arg) const {
  const ValueInfo& v = constant(arg);
  if (v.value == nullptr || v.value->count() != 1) fail("input '" + arg + "' must be a single number");
  return detail::toDoubles(*v.value)[0];
}

double TypeContext::constFloat(const std::string& arg, double fallback) const {
  if (!has(arg)) return fallback;
  return constFloat(arg);
}

bool TypeContext::constBool(const std::string& arg, bool fallback) const {
  if (!has(arg)) return fallback;
  const ValueInfo& v = constant(arg);
  if (v.value == nullptr || v.value->count() != 1) fail("input '" + arg + "' must be a single bool");
  return detail::toInts(*v.value)[0] != 0;
}

std::vector<bool> TypeContext::constBools(const std::string& arg, std::size_t count, bool fallback) const {
  if (!has(arg)) return std::vector<bool>(count, fallback);
  auto v = constInts(arg);
  // A given list must match `count` exactly; a single entry is not spread over the others.
  if (v.size() != count) fail("input '" + arg + "' must have " + std::to_string(count) + " entries");
  std::vector<bool> out(count);
  for (std::size_t k = 0; k < count; ++k) out[k] = v[k] != 0;
  return out;
}

std::string TypeContext::constString(const std::string& arg, const std::string& fallback) const {
  if (!has(arg)) return fallback;
  const ValueInfo& v = in(arg);
  if (!v.text) fail("input '" + arg + "' must be a constant string");
  return *v.text;
}

const ValueInfo& TypeContext::floatInput(const std::string& arg, bool allowInt) const {
  const ValueInfo& v = in(arg);
  // Tested before the element type, so a state holding fp16 is refused as well. fp64 is refused
  // with or without `allowInt`.
  if (v.isState) fail("input '" + arg + "' is a state");
  const bool ok = v.dtype == DType::F16 || v.dtype == DType::F32 || (allowInt && v.dtype == DType::I32);
  if (!ok) fail("input '" + arg + "' has element type " + dtypeName(v.dtype) + (allowInt ? ", expected fp16, fp32 or int32" : ", expected fp16 or fp32"));
  return v;
}

std::int64_t TypeContext::axis(std::int64_t axis, std::int64_t rank) const {
  // For rank 4, axis -1 becomes 3, while -5 becomes -1 and fails. With rank 0 no axis is valid.
  const std::int64_t a = axis < 0 ? axis + rank : axis;
  if (a < 0 || a >= rank) fail("axis " + std::to_string(axis) + " is out of range for rank " + std::to_string(rank));
  return a;
}

Shape broadcastShapes(const TypeContext& ctx, const Shape& a, const Shape& b) {
  const std::size_t rank = std::max(a.size(), b.size());
  Shape out(rank);
  for (std::size_t k = 0; k < rank; ++k) {
    // Shapes are aligned at their last dimension and the shorter one is padded with 1 in front:
    // [8, 1, 5] with [3, 5] is read as [8, 1, 5] with [1, 3, 5] and gives [8, 3, 5].
    const std::int64_t da = k < rank - a.size() ? 1 : a[k - (rank - a.size())];
    const std::int64_t db = k < rank - b.size() ? 1 : b[k - (rank - b.size())];
    // The order of these cases matters. A 1 yields to the other side even when that is unknown, so
    // 1 with ? stays ?. An unknown against a known size above 1 takes the known size, as ? with 7
    // gives 7; if ? later proves to be 1, the result is still 7.
    if (da == 1) out[k] = db;
    else if (db == 1) out[k] = da;
    else if (da == kUnknownDim) out[k] = db;
    else if (db == kUnknownDim || da == db) out[k] = da;
    else ctx.fail("shapes " + detail::shapeText(a) + " and " + detail::shapeText(b) + " do not broadcast");
  }
  return out;
}

// An unknown dimension matches any size, so this is not transitive: [2] and [3] both match [?] but
// not each other. The ranks must agree even so.
bool sameDims(const Shape& a, const Shape& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k)
    if (a[k] >= 0 && b[k] >= 0 && a[k] != b[k]) return false;
  return true;
}

// The argument must be bound: opt()'s result is dereferenced untested, so a runner asks opt() for
// inputs that may be absent.
const Tensor& RunContext::in(const std::string& arg) const { return *opt(arg); }

const Tensor* RunContext::opt(const std::string& arg) const {
  for (const auto& [name, ts] : args_)
    if (name == arg) return ts.empty() ? nullptr : ts[0];
  return nullptr;
}

const std::vector<const Tensor*>& RunContext::tuple(const std::string& arg) const {
  for (const auto& [name, ts] : args_)
    if (name == arg) return ts;
  // Static, so the returned reference outlives the call; an absent argument then reads as an empty
  // list.
  static const std::vector<const Tensor*> none;
  return none;
}

StateAccess& RunContext::states() const { return *states_; }

// Gives an empty string both when no names were set and when `arg` has none.
std::string RunContext::stateName(const std::string& arg) const {
  if (stateNames_ == nullptr) return std::string();
  auto it = stateNames_->find(arg);
  return it == stateNames_->end() ? std::string() : it->second;
}

void OpTable::add(const std::string& name, Typer typer, Runner runner, bool foldable) {
  // Replaces the whole entry, including hooks set earlier under this name, so add() must come
  // before the setters. Those use at(), which throws std::out_of_range for an unregistered name.
  ops_[name] = OpDef{name, typer, runner, foldable};
}

void OpTable::setEpilogueFuser(const std::string& name, EpilogueFuser fuser) { ops_.at(name).fuseEpilogue = fuser; }

void OpTable::setTransposeFolder(const std::string& name, TransposeFolder folder) { ops_.at(name).foldTransposes = folder; }
void OpTable::setInputLeakyFolder(const std::string& name, InputLeakyFolder folder) { ops_.at(name).foldInputLeaky = folder; }

void OpTable::setLeadingRowsTest(const std::string& name, LeadingRowsTest test) { ops_.at(name).leadingRows = test; }
void OpTable::setHeadsTransposeFolder(const std::string& name, HeadsTransposeFolder folder) {
  ops_.at(name).foldHeadsTranspose = folder;
}

// The pointer refers to the map's own node, which stays in place when other operations are added.
const OpDef* OpTable::find(const std::string& name) const {
  auto it = ops_.find(name);
  return it == ops_.end() ? nullptr : &it->second;
}

std::vector<std::string> OpTable::names() const {
  std::vector<std::string> n;
  for (const auto& [name, def] : ops_) n.push_back(name);
  return n;
}

const OpTable& OpTable::instance() {
  // A local static is initialised once even when threads race to the first call. If two families
  // add the same name, the later one in this list wins.
  static const OpTable table = [] {
    OpTable t;
    registerElementwiseOps(t);
    registerActivationOps(t);
    registerLinearOps(t);
    registerConvolutionOps(t);
    registerPoolingOps(t);
    registerResamplingOps(t);
    registerNormalizationOps(t);
    registerReductionOps(t);
    registerShapeOps(t);
    registerGatherOps(t);
    registerTensorOps(t);
    registerRecurrentOps(t);
    registerAttentionOps(t);
    registerConstexprOps(t);
    registerStateOps(t);
    return t;
  }();
  return table;
}

}  // namespace coreml::mil
