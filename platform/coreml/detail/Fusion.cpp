// Op chains folded at load into the step that starts them, the way a compiler for these
// programs would: the fused step computes the same values in one pass over memory while its
// results are still in cache. Only fixed-shape programs are fused; a chain stops at a value
// that anything else reads (or that the function returns), so no intermediate a later step
// needs is ever skipped.

#include <algorithm>
#include <atomic>

#include "platform/coreml/detail/Program.h"

namespace coreml::detail {

namespace {

std::atomic<bool> fusionOn{true};

bool isEpilogueActivation(const std::string& op) {
  const auto& names = mil::epilogueActivations();
  return std::find(names.begin(), names.end(), op) != names.end();
}

}  // namespace

void setFusionForTesting(bool enabled) { fusionOn = enabled; }

void PlannedProgram::fuseChains() {
  if (!fusionOn || dynamic_) return;
  for (const auto& s : slots_)
    if (!s.isConst && !s.text)
      for (auto d : s.type.shape)
        if (d < 0) return;
  const int none = -1;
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
  for (std::size_t k = 0; k < steps_.size(); ++k) {
    Step& head = steps_[k];
    if (removed[k] || head.def->fuseEpilogue == nullptr || head.outputs.size() != 1 || head.aliasValue >= 0) continue;
    const mil::TensorType type = head.types[0];
    if (!mil::isFloat(type.dtype)) continue;
    mil::Epilogue e;
    int value = head.outputs[0], residual = none;
    std::vector<std::size_t> absorbed;
    while (!e.residual) {
      const auto& rd = readers[static_cast<std::size_t>(value)];
      if (returned[static_cast<std::size_t>(value)] || rd.size() != 1) break;
      const std::size_t j = static_cast<std::size_t>(rd[0]);
      const Step& next = steps_[j];
      if (removed[j] || next.outputs.size() != 1 || next.aliasValue >= 0 || next.types[0].dtype != type.dtype ||
          next.types[0].shape != type.shape)
        break;
      const int x = single(next, "x"), y = single(next, "y");
      if (isEpilogueActivation(next.opType) && e.empty() && next.args.size() == 1 && x == value) {
        e.activation = next.opType;
      } else if (next.opType == "mul" && !e.residual && e.scale == 1.0f && next.args.size() == 2 && (x == value || y == value)) {
        const Slot& c = slots_[static_cast<std::size_t>(x == value ? y : x)];
        if (!c.isConst || c.text || !mil::isFloat(c.type.dtype) || elementCount(c.type.shape) != 1 || !c.constant.buffer) break;
        e.scale = c.constant.f()[0];
      } else if (next.opType == "add" && next.args.size() == 2 && (x == value) != (y == value)) {
        const int other = x == value ? y : x;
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
      absorbed.push_back(j);
      value = next.outputs[0];
    }
    if (absorbed.empty()) continue;
    std::any fused = head.def->fuseEpilogue(head.params, e);
    if (!fused.has_value()) continue;
    head.params = std::move(fused);
    head.outputs = {value};
    head.types = {steps_[absorbed.back()].types[0]};
    if (residual != none) {
      head.args.emplace_back("residual", std::vector<int>{residual});
      readers[static_cast<std::size_t>(residual)].push_back(static_cast<int>(k));
    }
    producer[static_cast<std::size_t>(value)] = static_cast<int>(k);
    for (std::size_t j : absorbed) removed[j] = true;
  }
  std::vector<Step> kept;
  kept.reserve(steps_.size());
  for (std::size_t k = 0; k < steps_.size(); ++k)
    if (!removed[k]) kept.push_back(std::move(steps_[k]));
  steps_ = std::move(kept);
}

}  // namespace coreml::detail
