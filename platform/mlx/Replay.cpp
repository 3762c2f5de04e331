#include "platform/mlx/Replay.h"

#include <cstdint>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "platform/mlx/detail/ArrayDesc.h"
#include "platform/mlx/detail/Primitives.h"

namespace mx {

struct StepCapture::State {
  struct Hole {
    HoleFunction fn;
    std::vector<Array> inputs;
    std::vector<Array> outputs;
    HoleShapes shapes;
  };
  std::vector<Hole> holes;
  bool refused = false;
};

namespace {

thread_local StepCapture::State* openCapture = nullptr;
thread_local int holeDepth = 0;

}  // namespace

namespace detail {

// Builds a recording from a captured graph: every node and hole below the outputs, each after
// the values it reads, the holes in the order they were made.
class StepRecorder {
 public:
  using Ref = StepRecording::Ref;
  using Item = StepRecording::Item;

  StepRecorder(StepCapture::State& state, StepRecording& out) : state_(state), out_(out) {}

  bool record(const std::vector<Array>& inputs, const std::vector<Array>& outputs) {
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      values_[inputs[i].descPtr().get()] = {{Ref::Kind::input, static_cast<std::uint32_t>(i), 0}, false};
      out_.inputShapes_.push_back(inputs[i].shape());
      out_.inputDtypes_.push_back(inputs[i].dtype());
    }
    for (std::size_t h = 0; h < state_.holes.size(); ++h) {
      for (std::size_t o = 0; o < state_.holes[h].outputs.size(); ++o) {
        holeOutputs_.emplace(state_.holes[h].outputs[o].descPtr().get(), std::make_pair(h, o));
      }
    }
    holeItems_.assign(state_.holes.size(), kNone);
    // Holes first, in their order: a cache's update must follow the position read before it.
    for (std::size_t h = 0; h < state_.holes.size(); ++h) {
      if (!emitHole(h)) return false;
    }
    for (const Array& o : outputs) {
      Value v;
      if (!resolve(o, v)) return false;
      if (v.varies) return false;
      out_.outputs_.push_back(v.ref);
    }
    return true;
  }

 private:
  static constexpr std::uint32_t kNone = ~std::uint32_t{0};
  struct Value {
    Ref ref;
    bool varies;  // its shape may change from replay to replay
  };

  // Appends an item reading `inputs` and making outputs of `shapes` and `dtypes`.
  void push(Item item, const std::vector<Ref>& inputs, const std::vector<Shape>& shapes,
            const std::vector<Dtype>& dtypes) {
    item.input = static_cast<std::uint32_t>(out_.refs_.size());
    item.inputCount = static_cast<std::uint16_t>(inputs.size());
    out_.refs_.insert(out_.refs_.end(), inputs.begin(), inputs.end());
    item.output = static_cast<std::uint32_t>(out_.itemOutputs_.size());
    item.outputCount = static_cast<std::uint16_t>(shapes.size());
    for (std::size_t o = 0; o < shapes.size(); ++o) {
      out_.itemOutputs_.push_back({static_cast<std::uint32_t>(out_.dims_.size()),
                                   static_cast<std::uint32_t>(shapes[o].size()), dtypes[o]});
      out_.dims_.insert(out_.dims_.end(), shapes[o].begin(), shapes[o].end());
    }
    item.first = static_cast<std::uint32_t>(out_.valueCount_);
    out_.valueCount_ += shapes.size();
    out_.items_.push_back(std::move(item));
  }
  // The lists' lengths are kept in 16 bits.
  static bool fits(std::size_t inputs, std::size_t outputs) {
    return inputs <= 0xFFFF && outputs <= 0xFFFF;
  }

  bool emitHole(std::size_t h) {
    if (holeItems_[h] != kNone) return true;
    auto& hole = state_.holes[h];
    Item item;
    item.hole = static_cast<std::uint32_t>(out_.holes_.size());
    std::vector<Ref> inputs;
    for (const Array& in : hole.inputs) {
      Value v;
      if (!resolve(in, v) || v.varies) return false;
      inputs.push_back(v.ref);
    }
    std::vector<Shape> shapes;
    std::vector<Dtype> dtypes;
    for (const Array& o : hole.outputs) {
      shapes.push_back(o.shape());
      dtypes.push_back(o.dtype());
    }
    if (!fits(inputs.size(), shapes.size())) return false;
    out_.holes_.push_back(hole.fn);
    const auto index = static_cast<std::uint32_t>(out_.items_.size());
    push(std::move(item), inputs, shapes, dtypes);
    holeItems_[h] = index;
    for (std::size_t o = 0; o < hole.outputs.size(); ++o) {
      values_[hole.outputs[o].descPtr().get()] = {{Ref::Kind::item, index, static_cast<std::uint32_t>(o)},
                                                  hole.shapes == HoleShapes::keysAndValues};
    }
    return true;
  }

  bool resolve(const Array& a, Value& v) {
    const detail::ArrayDesc* d = a.descPtr().get();
    if (auto it = values_.find(d); it != values_.end()) {
      v = it->second;
      return true;
    }
    if (auto it = holeOutputs_.find(d); it != holeOutputs_.end()) {
      if (!emitHole(it->second.first)) return false;
      v = values_.at(d);
      return true;
    }
    if (d->available() || !d->node) {
      v = {{Ref::Kind::constant, static_cast<std::uint32_t>(out_.constants_.size()), 0}, false};
      out_.constants_.push_back(a);
      values_[d] = v;
      return true;
    }
    detail::Node& node = *d->node;
    Item item;
    item.primitive = node.primitive;
    item.siblings = !node.shapes.empty();
    std::vector<Ref> inputs;
    std::vector<bool> varies;
    for (const Array& in : node.inputs) {
      Value iv;
      if (!resolve(in, iv)) return false;
      inputs.push_back(iv.ref);
      varies.push_back(iv.varies);
    }
    bool outputVaries = false;
    for (std::size_t k = 0; k < varies.size(); ++k) {
      if (!varies[k]) continue;
      if (!mayVary(*node.primitive, k, node.inputs.size())) return false;
      if (dynamic_cast<const detail::AsType*>(node.primitive.get())) outputVaries = true;
    }
    item.followsInput = outputVaries;
    std::vector<Shape> shapes;
    std::vector<Dtype> dtypes;
    for (std::size_t i = 0; i < node.outputs.size(); ++i) {
      shapes.push_back(detail::outputShape(node, i));
      dtypes.push_back(detail::outputDtype(node, i));
    }
    if (!fits(inputs.size(), shapes.size())) return false;
    const auto index = static_cast<std::uint32_t>(out_.items_.size());
    push(std::move(item), inputs, shapes, dtypes);
    for (std::size_t i = 0; i < node.outputs.size(); ++i) {
      if (auto o = node.outputs[i].lock()) {
        values_[o.get()] = {{Ref::Kind::item, index, static_cast<std::uint32_t>(i)}, outputVaries};
      }
    }
    v = values_.at(d);
    return true;
  }

  // Whether input k of a node may change its shape between replays with the node's outputs
  // keeping theirs (or, for a type conversion, following it).
  static bool mayVary(const Primitive& p, std::size_t k, std::size_t inputs) {
    if (dynamic_cast<const detail::AsType*>(&p)) return true;
    if (const auto* s = dynamic_cast<const detail::ScaledDotProductAttention*>(&p)) {
      return !s->hasMask && (k == 1 || k == 2) && inputs >= 3;
    }
    return false;
  }

  StepCapture::State& state_;
  StepRecording& out_;
  std::unordered_map<const detail::ArrayDesc*, Value> values_;
  std::unordered_map<const detail::ArrayDesc*, std::pair<std::size_t, std::size_t>> holeOutputs_;
  std::vector<std::uint32_t> holeItems_;
};

}  // namespace detail

std::vector<Array> replayHole(HoleFunction fn, const std::vector<Array>& inputs, HoleShapes shapes) {
  std::vector<Array> outputs;
  {
    ++holeDepth;
    struct Leave {
      ~Leave() { --holeDepth; }
    } leave;
    outputs = fn(inputs);
  }
  if (openCapture) openCapture->holes.push_back({std::move(fn), inputs, outputs, shapes});
  return outputs;
}

void refuseReplay() {
  if (openCapture) openCapture->refused = true;
}

void refuseReplayOutsideHole() {
  if (openCapture && holeDepth == 0) openCapture->refused = true;
}

StepCapture::StepCapture() : state_(std::make_unique<State>()) {
  if (openCapture) throw std::logic_error("A step capture is already open on this thread.");
  openCapture = state_.get();
}

StepCapture::~StepCapture() {
  if (openCapture == state_.get()) openCapture = nullptr;
}

std::shared_ptr<const StepRecording> StepCapture::finish(const std::vector<Array>& inputs,
                                                         const std::vector<Array>& outputs) {
  if (openCapture == state_.get()) openCapture = nullptr;
  if (state_->refused) return nullptr;
  auto recording = std::shared_ptr<StepRecording>(new StepRecording());
  detail::StepRecorder recorder(*state_, *recording);
  const bool ok = recorder.record(inputs, outputs);
  state_->holes.clear();
  if (!ok) return nullptr;
  return recording;
}

Shape StepRecording::shapeOf(const Output& o) const {
  const std::int32_t* d = dims_.data() + o.dim;
  return Shape(d, d + o.ndim);
}

namespace {

// The reference counts of a shared record and the record itself: a record made by
// allocate_shared (the library's descriptors and primitives) keeps its counts in the 16 bytes
// before the object (for any other record the hint is merely wasted). The counts are asked for
// with the intent to write (the copy that follows adds to them); the object's second line too,
// where a descriptor keeps the status the evaluation's walk of the graph reads next.
void prefetchRecord(const void* object) {
  const auto at = reinterpret_cast<std::uintptr_t>(object);
  __builtin_prefetch(reinterpret_cast<const void*>(at - 16), 1);
  __builtin_prefetch(object, 1);
  __builtin_prefetch(reinterpret_cast<const void*>(at + 64));
}

}  // namespace

std::vector<Array> StepRecording::replay(const std::vector<Array>& inputs) const {
  if (inputs.size() != inputShapes_.size()) throw std::invalid_argument("replay: wrong number of inputs");
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (inputs[i].shape() != inputShapes_[i] || inputs[i].dtype() != inputDtypes_[i]) {
      throw std::invalid_argument("replay: an input's shape or dtype differs from the recorded one");
    }
  }
  std::vector<Array> made(valueCount_);
  auto value = [&](const Ref& r) -> const Array& {
    switch (r.kind) {
      case Ref::Kind::input: return inputs[r.index];
      case Ref::Kind::constant: return constants_[r.index];
      case Ref::Kind::item: break;
    }
    return made[items_[r.index].first + r.output];
  };
  // Each item copies its primitive and the constants it reads (the weights), whose counts were
  // last touched a step ago and have left the caches since: a copy is an atomic add, which waits
  // for its line before anything after it runs. Their lines are asked for some items ahead, so
  // that those misses overlap instead of following one another.
  constexpr std::size_t kAhead = 6;
  for (std::size_t at = 0; at < items_.size(); ++at) {
    if (at + kAhead < items_.size()) {
      const Item& ahead = items_[at + kAhead];
      if (ahead.primitive) prefetchRecord(ahead.primitive.get());
      const Ref* r = refs_.data() + ahead.input;
      for (std::uint32_t k = 0; k < ahead.inputCount; ++k) {
        if (r[k].kind == Ref::Kind::constant) prefetchRecord(constants_[r[k].index].descPtr().get());
      }
    }
    const Item& item = items_[at];
    const Output* outputs = itemOutputs_.data() + item.output;
    std::vector<Array> in;
    in.reserve(item.inputCount);
    const Ref* refs = refs_.data() + item.input;
    for (std::uint32_t k = 0; k < item.inputCount; ++k) in.push_back(value(refs[k]));
    if (!item.primitive) {
      std::vector<Array> outs = holes_[item.hole](in);
      if (outs.size() != item.outputCount) throw std::logic_error("replay: a hole changed its outputs");
      for (std::size_t o = 0; o < outs.size(); ++o) {
        if (outs[o].dtype() != outputs[o].dtype || outs[o].ndim() != static_cast<int>(outputs[o].ndim)) {
          throw std::logic_error("replay: a hole changed its outputs");
        }
        made[item.first + o] = std::move(outs[o]);
      }
      continue;
    }
    if (item.siblings) {
      std::vector<Shape> shapes;
      std::vector<Dtype> dtypes;
      shapes.reserve(item.outputCount);
      dtypes.reserve(item.outputCount);
      for (std::uint32_t o = 0; o < item.outputCount; ++o) {
        shapes.push_back(shapeOf(outputs[o]));
        dtypes.push_back(outputs[o].dtype);
      }
      auto outs = Array::makeSiblings(std::move(shapes), std::move(dtypes), item.primitive, std::move(in));
      for (std::size_t o = 0; o < outs.size(); ++o) made[item.first + o] = std::move(outs[o]);
    } else {
      // A type conversion follows its input's shape (a growing cache's keys); every other
      // node's shape is the recorded one.
      Shape shape = item.followsInput ? in[0].shape() : shapeOf(outputs[0]);
      made[item.first] = Array(std::move(shape), outputs[0].dtype, item.primitive, std::move(in));
    }
  }
  std::vector<Array> out;
  out.reserve(outputs_.size());
  for (const Ref& r : outputs_) out.push_back(value(r));
  return out;
}

}  // namespace mx
