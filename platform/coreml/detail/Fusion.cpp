// Op chains folded at load into the step that starts them, the way a compiler for these
// programs would: the fused step computes the same values in one pass over memory while its
// results are still in cache. Only fixed-shape programs are fused; a chain stops at a value
// that anything else reads (or that the function returns), so no intermediate a later step
// needs is ever skipped.

#include <algorithm>
#include <atomic>
#include <cmath>

#include "platform/coreml/detail/Program.h"
#include "platform/coreml/mil/ops/Convolution.h"

namespace coreml::detail {

using mil::DType;

namespace {

// Read once at the start of fuseChains, so switching it affects only programs folded afterwards;
// steps already folded stay folded.
std::atomic<bool> fusionOn{true};

// Only the op's name is matched here. Whether its arguments allow folding is decided by the
// caller, which treats gelu separately.
bool isEpilogueActivation(const std::string& op) {
  const auto& names = mil::epilogueActivations();
  return std::find(names.begin(), names.end(), op) != names.end();
}

}  // namespace

void setFusionForTesting(bool enabled) { fusionOn = enabled; }

// Gives -1 both when the name is absent and when it is bound to a list of values, so the result
// must be tested before it indexes slots_.
int PlannedProgram::singleArg(const Step& s, const char* name) {
  for (const auto& [n, ids] : s.args)
    if (n == name && ids.size() == 1) return ids[0];
  return -1;
}

// Values that no remaining step writes, such as constants and function inputs, keep -1. Folds hand
// outputs from one step to another, so a map built earlier can name a removed step; calling this
// again gives the current owner. If step 3 took over the output of removed step 4, that value now
// maps to 3.
std::vector<int> PlannedProgram::producers(const std::vector<bool>& removed) const {
  std::vector<int> producer(slots_.size(), -1);
  for (std::size_t k = 0; k < steps_.size(); ++k)
    if (!removed[k])
      for (int o : steps_[k].outputs) producer[static_cast<std::size_t>(o)] = static_cast<int>(k);
  return producer;
}

// Bakes a batch_norm with constant statistics into the weights and bias of the conv before it. The
// conv then writes the batch_norm's output id, so later steps need no rewiring. New constants grow
// slots_ and readers, and the caller must resize its own per-value tables afterwards.
void PlannedProgram::foldBatchNorms(std::vector<std::vector<int>>& readers, const std::vector<bool>& returned,
                                    std::vector<bool>& removed) {
  // Null covers a missing id, a non-constant, text, a non-float and a constant whose data has been
  // released. Callers tell "absent" from "present but unusable" by also looking at the id.
  auto constant = [&](int id) -> const Tensor* {
    if (id < 0) return nullptr;
    const Slot& s = slots_[static_cast<std::size_t>(id)];
    return s.isConst && !s.text && s.constant.buffer && mil::isFloat(s.type.dtype) ? &s.constant : nullptr;
  };
  for (std::size_t k = 0; k < steps_.size(); ++k) {
    Step& conv = steps_[k];
    if (removed[k] || conv.opType != "conv" || conv.outputs.size() != 1) continue;
    const int out = conv.outputs[0];
    // The conv's own result will no longer exist after the fold, so exactly one use is allowed,
    // and it must not be a function result.
    if (returned[static_cast<std::size_t>(out)] || readers[static_cast<std::size_t>(out)].size() != 1) continue;
    const std::size_t j = static_cast<std::size_t>(readers[static_cast<std::size_t>(out)][0]);
    const Step& bn = steps_[j];
    // The conv result must be the batch_norm's data input; being read as its mean or gamma, for
    // example, would not fit the formula below.
    if (removed[j] || bn.opType != "batch_norm" || singleArg(bn, "x") != out || bn.types[0].dtype != conv.types[0].dtype) continue;
    const Tensor* w = constant(singleArg(conv, "weight"));
    const Tensor* mean = constant(singleArg(bn, "mean"));
    const Tensor* var = constant(singleArg(bn, "variance"));
    const int biasId = singleArg(conv, "bias"), gammaId = singleArg(bn, "gamma"), betaId = singleArg(bn, "beta"), epsId = singleArg(bn, "epsilon");
    const Tensor* bias = constant(biasId);
    const Tensor* gamma = constant(gammaId);
    const Tensor* beta = constant(betaId);
    // An optional argument that is given but not usable stops the fold. One that is absent acts as
    // its neutral value: gamma 1, beta 0, bias 0.
    if (!w || !mean || !var || (biasId >= 0 && !bias) || (gammaId >= 0 && !gamma) || (betaId >= 0 && !beta)) continue;
    float eps = 1e-5f;
    if (epsId >= 0) {
      const Tensor* e = constant(epsId);
      if (!e || e->count() != 1) continue;
      eps = e->f()[0];
    }
    // The first weight dimension is the output channel, and the `per` values of one channel lie
    // together. A weight of shape {8, 4, 3} gives cout = 8 and per = 12. An empty shape gives 0
    // and is skipped before the division.
    const std::int64_t cout = w->shape.empty() ? 0 : w->shape[0];
    if (cout <= 0 || mean->count() != cout) continue;
    const std::int64_t per = w->count() / cout;
    // w' = w * scale and b' = b * scale + shift per output channel, with batch_norm's own
    // scale and shift: the same values up to rounding.
    Tensor wf = makeTensor(DType::F32, w->shape), bf = makeTensor(DType::F32, {cout});
    // With gamma 2, variance 4, mean 3, beta 1, bias 5 and a negligible eps, scale is 1, shift is
    // 1 - 3 = -2 and the new bias is 3. A weighted sum of 10 then gives 13, just as (15 - 3) / 2 *
    // 2 + 1 does.
    for (std::int64_t c = 0; c < cout; ++c) {
      const float scale = (gamma ? gamma->f()[c] : 1.0f) / std::sqrt(var->f()[c] + eps);
      const float shift = (beta ? beta->f()[c] : 0.0f) - mean->f()[c] * scale;
      for (std::int64_t q = 0; q < per; ++q) wf.f()[c * per + q] = w->f()[c * per + q] * scale;
      bf.f()[c] = (bias ? bias->f()[c] : 0.0f) * scale + shift;
    }
    // Adds the slot and its readers entry together, because readers is indexed by value id; step k
    // is the sole reader. Growing slots_ may move its elements, so w, mean and the other pointers
    // into it must not be used after the first call.
    auto addConst = [&](Tensor t) {
      Slot s;
      s.name = "folded";
      s.isConst = true;
      s.type = {DType::F32, t.shape};
      s.constant = std::move(t);
      readers.emplace_back(1, static_cast<int>(k));
      return addSlot(std::move(s));
    };
    // Work goes on in a copy, so that giving up below leaves the conv in steps_ as it was.
    Step folded = conv;
    const int wId = addConst(std::move(wf)), bId = addConst(std::move(bf));
    bool hasBias = false;
    for (auto& [n, ids] : folded.args) {
      if (n == "weight") ids = {wId};
      if (n == "bias") ids = {bId}, hasBias = true;
    }
    // A conv without a bias gains one, since the batch_norm's shift has to go somewhere.
    if (!hasBias) folded.args.emplace_back("bias", std::vector<int>{bId});
    // Indexed by value id, so it is sized after the two constants were added. Only the entries
    // this step reads are filled in.
    std::vector<mil::ValueInfo> infos(slots_.size());
    for (const auto& [n, ids] : folded.args)
      for (int id : ids) {
        const Slot& sl = slots_[static_cast<std::size_t>(id)];
        mil::ValueInfo& v = infos[static_cast<std::size_t>(id)];
        v.dtype = sl.type.dtype;
        v.shape = sl.type.shape;
        v.value = sl.isConst && !sl.text ? &sl.constant : nullptr;
        v.text = sl.text;
      }
    try {
      // The step is typed again because its weight and bias are now different constants; the types
      // and params taken from the old ones no longer describe it.
      typeStep(folded, infos, folded.types, folded.params, folded.aliasValue, nullptr, &folded.releasedConstants);
    } catch (const mil::OpError&) {
      // A conv that cannot be typed with the new constants is not an error for the program: the
      // pair simply stays as two steps.
      continue;
    }
    // Later steps were typed against the batch_norm's result, so the folded conv must deliver
    // exactly that shape.
    if (folded.types.size() != 1 || folded.types[0].shape != bn.types[0].shape) continue;
    folded.outputs = bn.outputs;
    folded.types = bn.types;
    // Must come before steps_[k] is replaced, since `conv` refers to that element. A weight shared
    // by two convs has two readers entries and keeps its data.
    for (int id : {singleArg(conv, "weight"), biasId})  // the unfolded constants, when only this step read them
      if (id >= 0 && readers[static_cast<std::size_t>(id)].size() == 1) slots_[static_cast<std::size_t>(id)].constant.buffer.reset();
    steps_[k] = std::move(folded);
    // Steps are only marked here. Erasing one would shift the step indices held in readers and
    // producer.
    removed[j] = true;
  }
}

// Lets a step take over the transpose before it, the one after it, or both, by asking its op for
// params that work on the swapped layout. Unlike foldBatchNorms, it keeps the caller's producer
// map current as outputs move.
void PlannedProgram::foldTransposes(std::vector<std::vector<int>>& readers, std::vector<int>& producer,
                                    const std::vector<bool>& returned, std::vector<bool>& removed) {
  // A transpose [0, 2, 1] of rank 3 whose result only `reader` reads (or nothing else needs).
  auto swapsLastTwo = [&](std::size_t t) {
    const Step& s = steps_[t];
    if (removed[t] || s.opType != "transpose" || s.outputs.size() != 1) return false;
    const int perm = singleArg(s, "perm");
    if (perm < 0) return false;
    const Slot& ps = slots_[static_cast<std::size_t>(perm)];
    // The permutation has to be known now and its data still held, as the values are read just
    // below.
    if (!ps.isConst || ps.text || !ps.constant.buffer || ps.constant.count() != 3) return false;
    const auto v = toInts(ps.constant);
    return v.size() == 3 && v[0] == 0 && v[1] == 2 && v[2] == 1;
  };
  for (std::size_t k = 0; k < steps_.size(); ++k) {
    Step& s = steps_[k];
    if (removed[k] || s.def->foldTransposes == nullptr || s.outputs.size() != 1) continue;
    const int x = singleArg(s, "x");
    if (x < 0) continue;
    const int before = producer[static_cast<std::size_t>(x)];
    // The transposed input disappears with the fold, so this step must be its only use. A producer
    // of -1, as for a function input, rules this side out.
    const bool input = before >= 0 && swapsLastTwo(static_cast<std::size_t>(before)) && !returned[static_cast<std::size_t>(x)] &&
                       readers[static_cast<std::size_t>(x)].size() == 1;
    const int out = s.outputs[0];
    const auto& rd = readers[static_cast<std::size_t>(out)];
    const bool output = !returned[static_cast<std::size_t>(out)] && rd.size() == 1 && swapsLastTwo(static_cast<std::size_t>(rd[0])) &&
                        singleArg(steps_[static_cast<std::size_t>(rd[0])], "x") == out;
    if (!input && !output) continue;
    // Both sides are offered in one call. An empty result means the op refuses, and then neither
    // transpose is folded; there is no second try with just one side.
    std::any folded = s.def->foldTransposes(s.params, input, output);
    if (!folded.has_value()) continue;
    s.params = std::move(folded);
    if (input) {
      const int source = singleArg(steps_[static_cast<std::size_t>(before)], "x");
      for (auto& [n, ids] : s.args)
        if (n == "x") ids = {source};
      // The removed transpose's own entry stays in the list, so `source` now counts at least two
      // uses. Later folds that need a single reader therefore leave it alone, which keeps it being
      // written.
      readers[static_cast<std::size_t>(source)].push_back(static_cast<int>(k));
      removed[static_cast<std::size_t>(before)] = true;
    }
    if (output) {
      const std::size_t t = static_cast<std::size_t>(rd[0]);
      s.outputs = steps_[t].outputs;
      s.types = steps_[t].types;
      // Without this the map would still name the removed transpose, and later lookups would miss
      // that step k writes the value.
      producer[static_cast<std::size_t>(s.outputs[0])] = static_cast<int>(k);
      removed[t] = true;
    }
  }
}

// Moves a leaky_relu into the step that consumes it, which then applies the slope to its input
// itself and reads the leaky_relu's source directly.
void PlannedProgram::foldInputLeakyRelus(std::vector<std::vector<int>>& readers, const std::vector<bool>& returned,
                                         std::vector<bool>& removed) {
  // Built afresh because foldBatchNorms moves outputs without updating the caller's map.
  const std::vector<int> producer = producers(removed);
  for (std::size_t k = 0; k < steps_.size(); ++k) {
    Step& s = steps_[k];
    if (removed[k] || s.def->foldInputLeaky == nullptr) continue;
    const int x = singleArg(s, "x");
    if (x < 0 || returned[static_cast<std::size_t>(x)] || readers[static_cast<std::size_t>(x)].size() != 1) continue;
    const int before = producer[static_cast<std::size_t>(x)];
    if (before < 0) continue;
    const Step& leaky = steps_[static_cast<std::size_t>(before)];
    if (leaky.opType != "leaky_relu" || leaky.outputs.size() != 1 || leaky.aliasValue >= 0) continue;
    const int source = singleArg(leaky, "x"), alpha = singleArg(leaky, "alpha");
    // The step will read `source` in place of the leaky_relu's result, so both need the same
    // element type.
    if (source < 0 || slots_[static_cast<std::size_t>(source)].type.dtype != leaky.types[0].dtype) continue;
    float slope = 0.01f;  // the op's default
    if (alpha >= 0) {
      const Slot& a = slots_[static_cast<std::size_t>(alpha)];
      // The slope becomes part of the params, so it has to be a single float constant that can be
      // read now.
      if (!a.isConst || a.text || !mil::isFloat(a.type.dtype) || elementCount(a.type.shape) != 1 || !a.constant.buffer) continue;
      slope = a.constant.f()[0];
    }
    std::any folded = s.def->foldInputLeaky(s.params, slope);
    if (!folded.has_value()) continue;
    s.params = std::move(folded);
    for (auto& [n, ids] : s.args)
      if (n == "x") ids = {source};
    readers[static_cast<std::size_t>(source)].push_back(static_cast<int>(k));
    removed[static_cast<std::size_t>(before)] = true;
  }
}

// The elu counterpart of foldInputLeakyRelus, for F32 only. A conv or conv_transpose has one input
// to fold, while a concat may absorb an elu on several of its inputs, each with its own alpha.
void PlannedProgram::foldInputElus(std::vector<std::vector<int>>& readers, const std::vector<bool>& returned,
                                   std::vector<bool>& removed) {
  const std::vector<int> producer = producers(removed);
  for (std::size_t k = 0; k < steps_.size(); ++k) {
    Step& s = steps_[k];
    const bool concat = s.opType == "concat";
    if (removed[k] || (s.opType != "conv" && s.opType != "conv_transpose" && !concat)) continue;
    for (auto& [name, ids] : s.args) {
      if (name != (concat ? "values" : "x") || (!concat && ids.size() != 1)) continue;
      for (std::size_t index = 0; index < ids.size(); ++index) {
        const int x = ids[index];
        // readers holds one entry per use, so a value listed twice in the same concat counts as
        // two and is not folded.
        if (x < 0 || returned[static_cast<std::size_t>(x)] || readers[static_cast<std::size_t>(x)].size() != 1) continue;
        const int before = producer[static_cast<std::size_t>(x)];
        if (before < 0 || removed[static_cast<std::size_t>(before)]) continue;
        const Step& elu = steps_[static_cast<std::size_t>(before)];
        if (elu.opType != "elu" || elu.outputs.size() != 1 || elu.aliasValue >= 0 || elu.types[0].dtype != DType::F32) continue;
        const int source = singleArg(elu, "x"), alpha = singleArg(elu, "alpha");
        if (source < 0 || slots_[static_cast<std::size_t>(source)].type.dtype != DType::F32) continue;
        float a = 1.0f;  // the op's default
        if (alpha >= 0) {
          const Slot& c = slots_[static_cast<std::size_t>(alpha)];
          if (!c.isConst || c.text || !mil::isFloat(c.type.dtype) || elementCount(c.type.shape) != 1 || !c.constant.buffer) continue;
          a = c.constant.f()[0];
        }
        // A concat is told which input the alpha belongs to. Each accepted fold replaces s.params,
        // so the next input builds on the result of the previous one.
        std::any folded = concat ? mil::foldConcatInputElu(s.params, index, a)
                                 : s.opType == "conv" ? mil::foldConvInputElu(s.params, a) : mil::foldConvTransposeInputElu(s.params, a);
        // A refusal concerns this input alone; the remaining inputs of a concat are still tried.
        if (!folded.has_value()) continue;
        s.params = std::move(folded);
        ids[index] = source;
        readers[static_cast<std::size_t>(source)].push_back(static_cast<int>(k));
        removed[static_cast<std::size_t>(before)] = true;
      }
    }
  }
}

// Runs the special folds first, then lets each remaining head absorb the activation, scale and
// residual add that follow it, and finally compacts steps_. The order matters: once conv,
// batch_norm, relu has become conv, relu, the relu directly follows the conv and can be absorbed
// too.
void PlannedProgram::fuseChains() {
  if (!fusionOn || dynamic_) return;
  // A negative dimension is an unknown size; one such value among the non-constants turns fusing
  // off for the whole program.
  for (const auto& s : slots_)
    if (!s.isConst && !s.text)
      for (auto d : s.type.shape)
        if (d < 0) return;
  const int none = -1;
  // One entry per use, not per step: a mul of a value with itself lists that step twice and so
  // never counts as a single reader.
  std::vector<std::vector<int>> readers(slots_.size());
  std::vector<int> producer(slots_.size(), none);
  std::vector<bool> returned(slots_.size(), false);
  for (std::size_t k = 0; k < steps_.size(); ++k) {
    for (const auto& [name, ids] : steps_[k].args)
      for (int id : ids) readers[static_cast<std::size_t>(id)].push_back(static_cast<int>(k));
    for (int o : steps_[k].outputs) producer[static_cast<std::size_t>(o)] = static_cast<int>(k);
  }
  for (const auto& p : outputs_) returned[static_cast<std::size_t>(p.value)] = true;
  auto single = [](const Step& s, const char* arg) {
    for (const auto& [name, ids] : s.args)
      if (name == arg) return ids.size() == 1 ? ids[0] : none;
    return none;
  };

  std::vector<bool> removed(steps_.size(), false);
  foldBatchNorms(readers, returned, removed);
  // These tables are indexed by value id and must match slots_ again before the next folds use
  // them.
  producer.resize(slots_.size(), none);  // the folded weights and biases are new constants
  returned.resize(slots_.size(), false);
  foldTransposes(readers, producer, returned, removed);
  // The input folds come before the epilogue loop, so a leaky_relu or elu between two convs is
  // offered to the second one first.
  foldInputLeakyRelus(readers, returned, removed);
  foldInputElus(readers, returned, removed);
  for (std::size_t k = 0; k < steps_.size(); ++k) {
    Step& head = steps_[k];
    if (removed[k] || head.def->fuseEpilogue == nullptr || head.outputs.size() != 1 || head.aliasValue >= 0) continue;
    const mil::TensorType type = head.types[0];
    if (!mil::isFloat(type.dtype)) continue;
    mil::Epilogue e;
    int value = head.outputs[0], residual = none;
    std::vector<std::size_t> absorbed;
    // `value` is the current end of the chain. The accepted order is activation, scale, residual:
    // conv, relu, mul by 0.5, add r folds whole, whereas a relu after the mul ends the chain. An
    // add is always the last link.
    while (!e.residual) {
      const auto& rd = readers[static_cast<std::size_t>(value)];
      if (returned[static_cast<std::size_t>(value)] || rd.size() != 1) break;
      const std::size_t j = static_cast<std::size_t>(rd[0]);
      const Step& next = steps_[j];
      // Equal shape and type also rule out a mul or add that broadcasts the result to a larger
      // shape.
      if (removed[j] || next.outputs.size() != 1 || next.aliasValue >= 0 || next.types[0].dtype != type.dtype ||
          next.types[0].shape != type.shape)
        break;
      const int x = single(next, "x"), y = single(next, "y");
      // A gelu folds in its exact form only (no mode, or the mode "EXACT").
      auto exactGelu = [&] {
        for (const auto& [name, ids] : next.args)
          if (name != "x" && (name != "mode" || ids.size() != 1 || slots_[static_cast<std::size_t>(ids[0])].text != "EXACT"))
            return false;
        return true;
      };
      // The epilogue records just the activation's name, so one with further arguments, such as an
      // alpha, cannot be carried. A gelu may bring its mode because only the exact form passes.
      if (isEpilogueActivation(next.opType) && e.empty() && x == value &&
          (next.args.size() == 1 || (next.opType == "gelu" && exactGelu()))) {
        e.activation = next.opType;
      } else if (next.opType == "mul" && !e.residual && e.scale == 1.0f && next.args.size() == 2 && (x == value || y == value)) {
        const Slot& c = slots_[static_cast<std::size_t>(x == value ? y : x)];
        // A scale of 1 doubles as "none yet", so after a mul by 0.5 a second mul ends the chain.
        if (!c.isConst || c.text || !mil::isFloat(c.type.dtype) || elementCount(c.type.shape) != 1 || !c.constant.buffer) break;
        e.scale = c.constant.f()[0];
      } else if (next.opType == "add" && next.args.size() == 2 && (x == value) != (y == value)) {
        const int other = x == value ? y : x;
        // Function inputs and constants have producer -1 and pass the order test below. For a head
        // at step 5, a value written by step 7 fails it.
        const Slot& r = slots_[static_cast<std::size_t>(other)];
        // The residual must exist before the head runs, with exactly the result's shape.
        if (r.isState || r.text || !mil::isFloat(r.type.dtype) || r.type.shape != type.shape ||
            producer[static_cast<std::size_t>(other)] >= static_cast<int>(k))
          break;
        if (r.isConst && !r.constant.buffer) break;
        e.residual = true;
        residual = other;
      } else {
        break;
      }
      // Nothing is changed while the chain is collected; the steps are removed only once the op
      // accepts the epilogue as a whole.
      absorbed.push_back(j);
      value = next.outputs[0];
    }
    if (absorbed.empty()) continue;
    std::any fused = head.def->fuseEpilogue(head.params, e);
    if (!fused.has_value()) continue;
    head.params = std::move(fused);
    // The head now writes the id at the end of the chain, so whatever reads that value stays as it
    // is.
    head.outputs = {value};
    head.types = {steps_[absorbed.back()].types[0]};
    if (residual != none) {
      // Made a named argument so that the residual shows up as something this step reads.
      head.args.emplace_back("residual", std::vector<int>{residual});
      readers[static_cast<std::size_t>(residual)].push_back(static_cast<int>(k));
    }
    // Lets a later head use this value as its residual. If an add at step 8 was folded into step
    // 5, a head at step 7 now finds 5, which is early enough, instead of 8.
    producer[static_cast<std::size_t>(value)] = static_cast<int>(k);
    for (std::size_t j : absorbed) removed[j] = true;
  }
  // The remaining steps keep their relative order. Their indices change here, so readers, producer
  // and removed must not be used with steps_ afterwards.
  std::vector<Step> kept;
  kept.reserve(steps_.size());
  for (std::size_t k = 0; k < steps_.size(); ++k)
    if (!removed[k]) kept.push_back(std::move(steps_[k]));
  steps_ = std::move(kept);
}

}  // namespace coreml::detail
