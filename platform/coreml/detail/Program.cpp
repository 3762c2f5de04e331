/*
 * Plans a program function once and then runs predictions from that plan. The constructor turns
 * operations into steps over numbered slots, computes what is constant, rewrites some steps, and
 * then records where each value is last used; the later passes rely on those records. A prediction
 * borrows an ExecContext, binds the inputs, runs the steps in order, hands buffers back as values
 * die, and builds the outputs. Where dimensions are unknown at load, shapeClass types the steps
 * for the given input shapes and caches the result. State writes are logged in the context so that
 * a failed prediction can be undone.
 */
#include "platform/coreml/detail/Program.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <new>

#include "platform/coreml/MLModelError.h"
#include "platform/coreml/detail/Constants.h"
#include "platform/coreml/detail/Half.h"
#include "platform/coreml/mil/ops/Kernels.h"

namespace coreml::detail {

using mil::DType;

// The working memory of one prediction. Contexts go back to a free list and keep their buffers, so
// whatever belongs to a single prediction must be reset before the next one. A context serves one
// prediction at a time and needs no lock.
struct ExecContext : mil::StateAccess, StateValues {
  // Indexed by slot id. Constants are put in once, when the context is made, and stay; the other
  // entries are emptied when it is released.
  std::vector<Tensor> values;
  // Spare buffers under their size in bytes, so that take() can look for the smallest one that is
  // large enough.
  std::multimap<std::size_t, std::shared_ptr<Buffer>> pool;
  // Belongs to the caller; null outside a prediction and when a constant is computed at load.
  std::map<std::string, std::shared_ptr<MLMultiArray>>* states = nullptr;
  StateStore* store = nullptr;  // the states kept in the program's storage, during a prediction
  // Regions written in place into fp16 states: rounded to fp16 when the prediction ends, as a
  // copy into the state would have been (the op's other readers see the values unrounded).
  struct Region {
    Tensor* state;
    std::int64_t offset;
    Shape extents;
    std::vector<std::int64_t> strides;
  };
  // Filled by wroteInPlace, worked off by the guard of predict on success and dropped on failure.
  std::vector<Region> toRound;
  // What a failed prediction puts back, so that it leaves every state as it found it: the
  // values a write of this prediction is about to replace, saved before the first write (only
  // the region, for a slice written in place; else the whole state, once).
  struct Saved {
    // One of `state` and `array` is set, and it tells restoreStates where the bytes go.
    Tensor* state = nullptr;              // a state kept in the program's storage
    MLMultiArray* array = nullptr;        // or a state's array
    Region region{};                      // for `state` when not whole
    bool whole = false;
    // Packed without gaps in the order of the runs: 4 bytes an element, except for a contiguous
    // array, which is saved in its own element size.
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Saved> undo;
  // Addresses of the tensors and arrays saved as a whole. A later save of the same one is skipped,
  // as it could only add values this prediction has written.
  std::vector<const void*> savedWhole;
  // Points into the nodes of a std::map, which do not move when other states are added.
  std::vector<Tensor*> keptStates;  // the states of `store`, during a prediction
  // Inputs that a slice_update may write into, this prediction: arrays the caller also gave as
  // the backing of that update's output (see Step::inPlaceOutput).
  std::vector<int> writableInputs;
  // Each step's argument and result pointers into `values`, made on its first run: a step then
  // starts without allocating.
  struct Ports {
    // Where `values` lay when the pointers were made. runStep compares it, because a resized
    // vector would leave them dangling.
    const Tensor* base = nullptr;
    mil::RunContext::Args args;
    std::vector<Tensor*> outs;
  };
  std::vector<Ports> ports;

  MLMultiArray& state(const std::string& name) override { return *states->at(name); }
  Tensor* stateValues(const std::string& name) override {
    // Null tells the caller to use the state's array: there is no store, or it does not keep this
    // state.
    if (store == nullptr) return nullptr;
    auto it = store->states.find(name);
    return it == store->states.end() ? nullptr : &it->second.tensor;
  }
  void wroteInPlace(const Buffer* buffer, std::int64_t offset, const Shape& extents,
                    const std::vector<std::int64_t>& strides) override {
    // Must be called before the write, since it copies what is about to be lost. The state is
    // recognised by its Buffer object; a buffer of no kept state is ignored.
    if (store == nullptr) return;
    for (auto& [name, v] : store->states) {
      if (v.tensor.buffer.get() != buffer) continue;
      saveRegion(v.tensor, {&v.tensor, offset, extents, strides});
      if (v.tensor.dtype == DType::F16) toRound.push_back({&v.tensor, offset, extents, strides});
    }
  }

  // The element offsets of a region, one run along its last dimension at a time.
  template <class Run>
  static void forEachRun(const Region& r, Run run) {
    // Offset 4, extents {2, 3} and strides {8, 1} make 6 / 3 = 2 runs: run(4, 3, 1) and run(12, 3,
    // 1). Saving and restoring both use this walk, which is why packed bytes land where they came
    // from.
    const std::size_t rank = r.extents.size();
    // A region without dimensions is one element.
    if (rank == 0) {
      run(r.offset, std::int64_t{1}, std::int64_t{1});
      return;
    }
    const std::int64_t inner = r.extents.back();
    // An empty last dimension has nothing to visit and would divide by zero below.
    if (inner <= 0) return;
    const std::int64_t runs = elementCount(r.extents) / inner;
    for (std::int64_t q = 0; q < runs; ++q) {
      std::int64_t rest = q, off = r.offset;
      // Splits the run number into one index per outer dimension, the innermost first, like the
      // digits of a counter. The last dimension is left to the run.
      for (std::size_t k = rank - 1; k-- > 0;) {
        off += (rest % r.extents[k]) * r.strides[k];
        rest /= r.extents[k];
      }
      run(off, inner, r.strides.back());
    }
  }
  bool wholeSaved(const void* what) const {
    return std::find(savedWhole.begin(), savedWhole.end(), what) != savedWhole.end();
  }
  void saveRegion(Tensor& state, const Region& region) {
    // The whole state was saved before, region included, with older values.
    if (wholeSaved(&state)) return;
    Saved saved;
    saved.state = &state;
    saved.region = region;
    // Storage has 4 bytes an element for floats and integers alike, so copying 32-bit words keeps
    // the exact bits whatever the element type.
    const auto* data = static_cast<const std::uint32_t*>(state.buffer->data);
    saved.bytes.resize(static_cast<std::size_t>(region.extents.empty() ? 1 : elementCount(region.extents)) * 4);
    auto* to = reinterpret_cast<std::uint32_t*>(saved.bytes.data());
    forEachRun(region, [&](std::int64_t off, std::int64_t n, std::int64_t stride) {
      if (stride == 1) std::memcpy(to, data + off, static_cast<std::size_t>(n) * 4);
      else for (std::int64_t j = 0; j < n; ++j) to[j] = data[off + j * stride];
      to += n;
    });
    undo.push_back(std::move(saved));
  }
  // Copies the entire state, so it costs time in proportion to its size; the record in savedWhole
  // limits that to once per prediction.
  void saveWhole(Tensor& state) {
    if (wholeSaved(&state)) return;
    Saved saved;
    saved.state = &state;
    saved.whole = true;
    const auto* data = static_cast<const std::uint8_t*>(state.buffer->data);
    saved.bytes.assign(data, data + static_cast<std::size_t>(state.count()) * 4);
    undo.push_back(std::move(saved));
    savedWhole.push_back(&state);
  }
  void saveWhole(MLMultiArray& array) {
    if (wholeSaved(&array)) return;
    Saved saved;
    saved.array = &array;
    saved.whole = true;
    const auto n = static_cast<std::size_t>(array.count());
    // A contiguous array is saved as raw bytes. One with gaps is packed through copyTo, as int32
    // or as float; restoreStates must choose the same way, or it would misread the bytes.
    if (array.isContiguous()) {
      const auto* data = static_cast<const std::uint8_t*>(array.dataPointer());
      saved.bytes.assign(data, data + n * bytesPerElement(array.dataType()));
    } else {
      saved.bytes.resize(n * 4);
      if (array.dataType() == MLMultiArrayDataType::int32) array.copyTo(reinterpret_cast<std::int32_t*>(saved.bytes.data()));
      else array.copyTo(reinterpret_cast<float*>(saved.bytes.data()));
    }
    undo.push_back(std::move(saved));
    savedWhole.push_back(&array);
  }
  // Puts back what the writes of this prediction replaced, the latest first.
  void restoreStates() {
    // The order matters when writes overlap. If an element goes from 1 to 2 to 3, the log holds 1,
    // then 2; putting back 2 and then 1 ends at 1, the value before the prediction.
    for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
      Saved& saved = *it;
      if (saved.array != nullptr) {
        MLMultiArray& a = *saved.array;
        // The same three cases as in saveWhole for arrays.
        if (a.isContiguous()) std::memcpy(a.dataPointer(), saved.bytes.data(), saved.bytes.size());
        else if (a.dataType() == MLMultiArrayDataType::int32) a.copyFrom(reinterpret_cast<const std::int32_t*>(saved.bytes.data()));
        else a.copyFrom(reinterpret_cast<const float*>(saved.bytes.data()));
      } else if (saved.whole) {
        std::memcpy(saved.state->buffer->data, saved.bytes.data(), saved.bytes.size());
      } else {
        auto* data = static_cast<std::uint32_t*>(saved.state->buffer->data);
        const auto* from = reinterpret_cast<const std::uint32_t*>(saved.bytes.data());
        forEachRun(saved.region, [&](std::int64_t off, std::int64_t n, std::int64_t stride) {
          if (stride == 1) std::memcpy(data + off, from, static_cast<std::size_t>(n) * 4);
          else for (std::int64_t j = 0; j < n; ++j) data[off + j * stride] = from[j];
          from += n;
        });
      }
    }
    // Without this the next prediction on this context would find old entries and restore outdated
    // values.
    forgetSaved();
  }
  void forgetSaved() {
    undo.clear();
    savedWhole.clear();
  }
  // Before a step writes a state other than through a slice reported to wroteInPlace: its
  // outputs that are a kept state's own storage, and the state a write_state replaces.
  // A first output that is an alias of an input (a reshape) is not written.
  void beforeWriting(const std::string& opType, const std::vector<Tensor*>& outs, bool firstIsAlias,
                     const std::string* writtenState) {
    if (!keptStates.empty() && opType != "slice_update") {
      for (std::size_t k = firstIsAlias ? 1 : 0; k < outs.size(); ++k) {
        const Tensor* out = outs[k];
        if (!out->buffer) continue;
        // Compares the memory address, not the Buffer object, so a view with a Buffer of its own
        // on the same memory is caught as well.
        for (Tensor* kept : keptStates)
          if (kept->buffer->data == out->buffer->data) saveWhole(*kept);
      }
    }
    if (writtenState != nullptr) {
      // A state held in program storage is saved there; otherwise the caller's array is what the
      // write replaces.
      if (Tensor* kept = stateValues(*writtenState); kept && kept->buffer) saveWhole(*kept);
      else if (states != nullptr) saveWhole(*states->at(*writtenState));
    }
  }
  // Visits the regions in the same order as forEachRun. It runs once the prediction has succeeded,
  // because steps after the update still read the unrounded values.
  void roundWrittenRegions() {
    for (const auto& r : toRound) {
      const std::size_t rank = r.extents.size();
      if (rank == 0) {
        roundToHalf(r.state->f() + r.offset, 1);
        continue;
      }
      // Runs along the last dimension, contiguous where its stride is 1.
      const std::int64_t runs = elementCount(r.extents) / std::max<std::int64_t>(1, r.extents.back());
      // The count above divides by at least 1, so an empty last dimension gets this far and is
      // skipped by the next test.
      const std::int64_t inner = r.extents.back();
      if (inner <= 0) continue;
      for (std::int64_t q = 0; q < runs; ++q) {
        std::int64_t rest = q, off = r.offset;
        for (std::size_t k = rank - 1; k-- > 0;) {
          off += (rest % r.extents[k]) * r.strides[k];
          rest /= r.extents[k];
        }
        float* row = r.state->f() + off;
        if (r.strides.back() == 1) {
          roundToHalf(row, static_cast<std::size_t>(inner));
        } else {
          // With a stride above 1 the elements between belong to other parts of the state, so they
          // are rounded one by one.
          for (std::int64_t j = 0; j < inner; ++j) row[j * r.strides.back()] = roundToHalf(row[j * r.strides.back()]);
        }
      }
    }
    toRound.clear();
  }

  // Returns a buffer of at least `bytes`. One from the pool still holds old values, so a runner
  // has to write every element it is answerable for.
  std::shared_ptr<Buffer> take(std::size_t bytes) {
    auto it = pool.lower_bound(bytes);
    // Limits the waste: a request for 1000 bytes accepts a buffer of up to 6096 and leaves larger
    // ones for values that need them.
    if (it != pool.end() && it->first <= bytes * 2 + 4096) {
      auto b = std::move(it->second);
      pool.erase(it);
      return b;
    }
    try {
      return allocateBuffer(bytes);
    } catch (const std::bad_alloc&) {
      throw MLModelError::allocationFailed(static_cast<std::int64_t>(bytes));
    }
  }
  // Drops this value's hold and pools the buffer if no one else has it. An alias or a kept state
  // still holds it, so nothing happens then; memory the context does not own is let go without
  // being pooled.
  void giveBack(Tensor& t) {
    std::shared_ptr<Buffer> b = std::move(t.buffer);
    t.buffer.reset();
    if (b && b->viewOf && b.use_count() == 1) b = std::move(b->viewOf);  // the last view of a buffer gives it back
    if (b && b.use_count() == 1 && b->owned) pool.emplace(b->bytes, std::move(b));
  }
};

namespace {

// A few milliseconds of single-core work: an LSTM step of width 640, a transducer joint or a
// streaming diarizer's step runs on the calling thread, an encoder or a 15 s front end on the
// pool. Such a program is a chain of ops of tens of microseconds each, bound by how fast its
// weights stream in; split over a loaded machine's pool, every op waits for its slowest
// thread, and a step that takes 4 ms alone took 4 to 15.
constexpr double kCallingThreadWork = 32.0 * 1024 * 1024;

// The array type a caller sees. Where the array's elements are narrower than the 32-bit storage,
// as with fp16 and int8, the output has to be converted and cannot be adopted.
MLMultiArrayDataType arrayTypeFor(DType t) {
  switch (t) {
    case DType::F16: return MLMultiArrayDataType::float16;
    case DType::F32: case DType::BF16: return MLMultiArrayDataType::float32;
    case DType::F64: return MLMultiArrayDataType::float64;
    case DType::I8: return MLMultiArrayDataType::int8;
    default: return MLMultiArrayDataType::int32;
  }
}

// Any float array suits any float input, and likewise for int32 and int8; predict converts where
// the types differ.
bool arrayTypeFits(MLMultiArrayDataType a, DType t) {
  if (mil::isFloat(t))
    return a == MLMultiArrayDataType::float16 || a == MLMultiArrayDataType::float32 || a == MLMultiArrayDataType::float64;
  return a == MLMultiArrayDataType::int32 || a == MLMultiArrayDataType::int8;
}

std::string shapeOf(const std::vector<std::int64_t>& s) { return shapeText(s); }

}  // namespace

namespace {

// Op types of a block (nested blocks included) that the op table lacks; an op with nested
// blocks is control flow, which no table entry takes.
void collectUnknownOps(const mil::Block& block, std::vector<std::string>& unknown) {
  // Gathers each missing type once, in the order first met, so that one error can name them all.
  // An op with nested blocks is listed itself, and its blocks are searched too.
  for (const auto& op : block.operations) {
    // "const" needs no table entry: planOperation handles it before it looks one up.
    const bool known = op.type == "const" || (mil::OpTable::instance().find(op.type) != nullptr && op.blocks.empty());
    if (!known && std::find(unknown.begin(), unknown.end(), op.type) == unknown.end()) unknown.push_back(op.type);
    for (const auto& nested : op.blocks) collectUnknownOps(nested, unknown);
  }
}

}  // namespace

PlannedProgram::PlannedProgram(const mil::Function& f, ConstantReader& constants, const std::string& bundle)
    : bundle_(bundle), function_(f.name) {
  std::vector<std::string> unknown;
  // Comes before any planning, so an unsupported program fails with the full list and not at its
  // first unknown op.
  collectUnknownOps(f.body, unknown);
  if (!unknown.empty()) throw MLModelError::unknownOperations(bundle_, unknown, function_);
  // Variable name to slot id. planOperation adds the results of each op after looking up its
  // arguments, so an op can use nothing defined later.
  std::map<std::string, int> scope;
  for (const auto& [type, name] : f.parameters) {
    try {
      checkDeclaredType(type);
    } catch (const std::exception& e) {
      fail("input '" + name + "': " + e.what());
    }
    if (scope.count(name)) fail("input '" + name + "' is declared twice");
    Slot s;
    s.name = name;
    if (type.kind == mil::Type::Kind::State) {
      // A state's type wraps the tensor type it holds. Its dimensions must be fixed because
      // storage for it is allocated from this type alone.
      const mil::Type& inner = type.elements.at(0);
      for (auto d : inner.shape)
        if (d < 0) fail("state '" + name + "' must have a fixed shape");
      s.isState = true;
      s.stateName = name;
      s.type = {inner.dtype, inner.shape};
      const int id = addSlot(std::move(s));
      scope[name] = id;
      states_.push_back({name, inner, id});
      continue;
    }
    if (type.kind != mil::Type::Kind::Tensor || type.dtype == DType::String)
      fail("input '" + name + "' is not a tensor");
    s.type = {type.dtype, type.shape};
    const int id = addSlot(std::move(s));
    scope[name] = id;
    inputs_.push_back({name, type, id});
  }
  for (const auto& op : f.body.operations) planOperation(op, constants, scope);
  for (const auto& name : f.body.outputs) {
    auto it = scope.find(name);
    if (it == scope.end()) fail("output '" + name + "' is not defined");
    Slot& s = slots_[static_cast<std::size_t>(it->second)];
    // A constant may be an output; predict then copies it out, since adoptable refuses constants.
    if (s.isState || s.text) fail("output '" + name + "' is not a tensor");
    mil::Type t;
    t.dtype = s.type.dtype;
    t.shape = s.type.shape;
    outputs_.push_back({name, t, it->second});
  }
  // foldHeadsTransposes removes steps and so shifts their numbers, and planLeadingRowViews adds
  // arguments. Both must be done before last uses are recorded as step numbers.
  fuseChains();
  foldHeadsTransposes();
  planLeadingRowViews();
  // Last uses: function outputs live to the end; a value nobody reads dies where it is made.
  for (std::size_t k = 0; k < steps_.size(); ++k) {
    // Later steps overwrite earlier entries: a value made by step 2 and read by steps 5 and 9 ends
    // with 9, one that nobody reads keeps 2.
    for (int o : steps_[k].outputs) slots_[static_cast<std::size_t>(o)].lastUse = static_cast<int>(k);
    for (const auto& [name, ids] : steps_[k].args)
      for (int id : ids) slots_[static_cast<std::size_t>(id)].lastUse = static_cast<int>(k);
  }
  // INT_MAX keeps a value out of the release lists and stops an update from writing over it.
  for (const auto& p : outputs_) slots_[static_cast<std::size_t>(p.value)].lastUse = INT_MAX;
  for (std::size_t k = 0; k < steps_.size(); ++k) {
    Step& step = steps_[k];
    if (step.opType != "slice_update") continue;
    for (const auto& [name, ids] : step.args) {
      if (name != "x" || ids.size() != 1) continue;
      const Slot& x = slots_[static_cast<std::size_t>(ids[0])];
      // This step is the last reader of x, so its buffer can take the result. runStep still checks
      // at run time that nobody else holds it.
      if (!x.isConst && !x.isState && x.lastUse == static_cast<int>(k)) step.inPlaceValue = ids[0];
    }
    // What follows concerns an x that is a function input, in other words the caller's memory. It
    // is limited to programs without states, and to a result returned under a single name, so that
    // one backing decides.
    if (step.inPlaceValue < 0 || step.outputs.size() != 1 || !states_.empty()) continue;
    bool isInput = false;
    for (const auto& p : inputs_) isInput = isInput || p.value == step.inPlaceValue;
    const Port* named = nullptr;
    int names = 0;
    for (const auto& p : outputs_)
      if (p.value == step.outputs[0]) named = &p, ++names;
    if (isInput && names == 1) {
      step.inPlaceOutput = named->name;
      // Only a candidate: predict looks at the arrays of each call before it permits the write.
      backedUpdates_.push_back(k);
    }
  }
  // Needs lastUse, which names the one reader of a state's old value.
  planStatesInPlace();
  for (std::size_t id = 0; id < slots_.size(); ++id) {
    const Slot& s = slots_[id];
    // Values with a negative lastUse have no step to hang on; PlannedProgram::release empties what
    // is left when the prediction ends.
    if (s.isConst || s.isState || s.lastUse < 0 || s.lastUse == INT_MAX) continue;
    steps_[static_cast<std::size_t>(s.lastUse)].release.push_back(static_cast<int>(id));
  }
  // One unknown dimension in any value makes the whole program go through shapeClass.
  // planOperation may have set the flag already, for a step that needs run-time values.
  for (const auto& s : slots_)
    if (!s.isConst && !s.text)
      for (auto d : s.type.shape)
        if (d < 0) dynamic_ = true;
  releaseConvertedConstants();
  // Below a few million units of work a hand-off to the worker pool costs more than it saves.
  double work = 0;
  for (const auto& step : steps_) work += stepWork(step);
  // Unknown dimensions count as no work in stepWork, so the sum says nothing about a dynamic
  // program, and such a program is not treated as small.
  small_ = !dynamic_ && work <= kCallingThreadWork;
}

namespace {

// Read by predict on each call; atomic because predictions may be running on other threads when it
// changes.
std::atomic<bool> statesInPlace{true};

}  // namespace

void setStatesInPlaceForTesting(bool enabled) { statesInPlace = enabled; }

namespace {

// States a prediction keeps in the program's storage: the element types whose array holds
// every value the storage can (fp16 values are rounded where a state is written).
bool keptInProgramStorage(DType t) { return t == DType::F16 || t == DType::F32 || t == DType::I32; }

}  // namespace

void PlannedProgram::planStatesInPlace() {
  // A state qualifies when the program reads it once, writes it once later, the value read has
  // exactly one reader (a slice_update, between the two, as its x) and that update's result is
  // what is written. Then the update can write into the state itself: the old contents are
  // read nowhere else, and nothing reads the state again after it is written. Other readers of
  // the update's result only read it; no op writes into a buffer that the state also holds.
  std::vector<int> readers(slots_.size(), 0);
  // Counts each mention, so a step that reads a value twice adds two readers.
  for (const auto& step : steps_)
    for (const auto& [name, ids] : step.args)
      for (int id : ids) ++readers[static_cast<std::size_t>(id)];
  auto arg = [](const Step& step, const char* name) -> int {
    for (const auto& [n, ids] : step.args)
      if (n == name && ids.size() == 1) return ids[0];
    // Stands for a missing argument and also for one that is a list of several values; no slot has
    // this id.
    return -1;
  };
  for (const auto& port : states_) {
    if (!keptInProgramStorage(port.type.dtype)) continue;
    std::vector<std::size_t> reads, writes;
    for (std::size_t k = 0; k < steps_.size(); ++k) {
      if (arg(steps_[k], "input") != port.value) continue;
      if (steps_[k].opType == "read_state") reads.push_back(k);
      if (steps_[k].opType == "write_state") writes.push_back(k);
    }
    // Two reads, or a read after the write, could see contents the update has replaced, so such
    // states are copied as usual.
    if (reads.size() != 1 || writes.size() != 1 || reads[0] > writes[0] || steps_[reads[0]].outputs.size() != 1) continue;
    const int old = steps_[reads[0]].outputs[0];
    // With one reader, lastUse is the number of that reader, or INT_MAX if the value is also
    // returned.
    if (readers[static_cast<std::size_t>(old)] != 1 || slots_[static_cast<std::size_t>(old)].lastUse == INT_MAX) continue;
    const std::size_t u = static_cast<std::size_t>(slots_[static_cast<std::size_t>(old)].lastUse);
    // The chain must be read, update, write, in that order, with the update taking the old value
    // as x and the write storing its result.
    if (u <= reads[0] || u >= writes[0] || steps_[u].opType != "slice_update" || arg(steps_[u], "x") != old ||
        steps_[u].outputs.size() != 1 || arg(steps_[writes[0]], "data") != steps_[u].outputs[0])
      continue;
    // The result takes over the state's buffer, so it must have the state's shape.
    if (slots_[static_cast<std::size_t>(steps_[u].outputs[0])].type.shape != port.type.shape) continue;
    // The three marks work together in runStep: the read hands out the state's buffer, the update
    // may write into it though the state holds it too, and the write finds its data already in
    // place.
    steps_[reads[0]].stateInPlace = true;
    steps_[u].stateInPlace = true;
    steps_[u].inPlaceValue = old;
    steps_[writes[0]].stateInPlace = true;
  }
}

// Removes a transpose whose result has one reader, if that reader can take the swap into its own
// parameters. The reader then gets the transpose's input and the data is not moved at all.
void PlannedProgram::foldHeadsTransposes() {
  std::vector<int> readers(slots_.size(), 0), producer(slots_.size(), -1);
  for (std::size_t k = 0; k < steps_.size(); ++k) {
    for (const auto& [name, ids] : steps_[k].args)
      for (int id : ids) ++readers[static_cast<std::size_t>(id)];
    for (int o : steps_[k].outputs) producer[static_cast<std::size_t>(o)] = static_cast<int>(k);
  }
  // A returned value counts as read once more, so a transpose that is also an output is kept.
  for (const auto& p : outputs_) ++readers[static_cast<std::size_t>(p.value)];
  auto arg = [](const Step& step, const char* name) -> int {
    for (const auto& [n, ids] : step.args)
      if (n == name && ids.size() == 1) return ids[0];
    return -1;
  };
  // A transpose of rank 3 or more that swaps only the two dims before the last.
  auto swapsHeads = [&](const Step& t) {
    if (t.opType != "transpose" || t.outputs.size() != 1 || t.types.size() != 1) return false;
    const int perm = arg(t, "perm");
    if (perm < 0) return false;
    const Slot& ps = slots_[static_cast<std::size_t>(perm)];
    // The permutation has to be known at load and its numbers still held.
    if (!ps.isConst || ps.text || !ps.constant.buffer) return false;
    const auto v = toInts(ps.constant);
    const std::size_t r = v.size();
    if (r < 3 || r != t.types[0].shape.size()) return false;
    for (std::size_t d = 0; d < r; ++d) {
      // The permutation wanted: for rank 4 it is {0, 2, 1, 3}, dimensions 1 and 2 swapped and the
      // others in place.
      const std::int64_t want = d == r - 3 ? static_cast<std::int64_t>(r - 2) : d == r - 2 ? static_cast<std::int64_t>(r - 3)
                                                                                         : static_cast<std::int64_t>(d);
      if (v[d] != want) return false;
    }
    return true;
  };
  std::vector<bool> removed(steps_.size(), false);
  for (auto& step : steps_) {
    if (step.def->foldHeadsTranspose == nullptr) continue;
    for (auto& [name, ids] : step.args) {
      if (ids.size() != 1) continue;
      const int value = ids[0];
      const int t = producer[static_cast<std::size_t>(value)];
      // A second reader would still need the transposed layout, so the value must have exactly
      // one.
      if (t < 0 || removed[static_cast<std::size_t>(t)] || readers[static_cast<std::size_t>(value)] != 1) continue;
      const Step& transpose = steps_[static_cast<std::size_t>(t)];
      const int x = arg(transpose, "x");
      if (x < 0 || !swapsHeads(transpose) || slots_[static_cast<std::size_t>(x)].type.dtype != slots_[static_cast<std::size_t>(value)].type.dtype)
        continue;
      // The op has the last word: an empty result means it cannot take this argument untransposed,
      // and the step stays as it was.
      std::any folded = step.def->foldHeadsTranspose(step.params, name);
      if (!folded.has_value()) continue;
      step.params = std::move(folded);
      ids = {x};
      // The removed transpose's own read of x stays counted, so the count can be too high but not
      // too low; at worst a fold is passed over.
      ++readers[static_cast<std::size_t>(x)];
      removed[static_cast<std::size_t>(t)] = true;
    }
  }
  // The vector is rebuilt, so step numbers and `producer` from before no longer hold.
  std::vector<Step> kept;
  kept.reserve(steps_.size());
  for (std::size_t k = 0; k < steps_.size(); ++k)
    if (!removed[k]) kept.push_back(std::move(steps_[k]));
  steps_ = std::move(kept);
}

// Marks slices that may be views of the rows they take instead of copies. That is done when all
// their readers are products using the slice as y and nothing else, since these also receive the
// whole x.
void PlannedProgram::planLeadingRowViews() {
  std::vector<std::vector<std::size_t>> readers(slots_.size());
  for (std::size_t k = 0; k < steps_.size(); ++k)
    for (const auto& [name, ids] : steps_[k].args)
      for (int id : ids) readers[static_cast<std::size_t>(id)].push_back(k);
  std::vector<bool> returned(slots_.size(), false);
  for (const auto& p : outputs_) returned[static_cast<std::size_t>(p.value)] = true;
  auto arg = [](const Step& step, const char* name) -> int {
    for (const auto& [n, ids] : step.args)
      if (n == name && ids.size() == 1) return ids[0];
    return -1;
  };
  for (auto& slice : steps_) {
    if (slice.def->leadingRows == nullptr || slice.outputs.size() != 1) continue;
    const int x = arg(slice, "x"), out = slice.outputs[0];
    // A returned slice needs contents of its own to hand out, and a slice of a constant is left as
    // it is.
    if (x < 0 || slots_[static_cast<std::size_t>(x)].isConst || returned[static_cast<std::size_t>(out)]) continue;
    const auto& rd = readers[static_cast<std::size_t>(out)];
    // A slice without readers is not worth marking.
    bool products = !rd.empty();
    for (std::size_t r : rd) {
      const Step& reader = steps_[r];
      products = products && reader.opType == "matmul" && arg(reader, "y") == out && arg(reader, "x") != out &&
                 arg(reader, "y_source") < 0;
      for (const auto& [name, ids] : reader.args)
        if (name != "y") products = products && std::find(ids.begin(), ids.end(), out) == ids.end();
    }
    if (!products) continue;
    // Only a permission: runStep asks leadingRows again with the actual shape and makes the real
    // slice if it declines.
    slice.leadingRowsView = true;
    // Each product reads x too, so x lives as long as the view of it.
    for (std::size_t r : rd) steps_[r].args.emplace_back("y_source", std::vector<int>{x});
  }
}

// A rough cost used to choose between one thread and the pool. A linear step with output {1, 100,
// 640} and weight {640, 512} counts 64000 × 327680 / 640 = 32768000, just under kCallingThreadWork
// = 33554432.
double PlannedProgram::stepWork(const Step& step) const {
  // Multiply-adds of the products, elements read and written for everything else.
  auto shapeOf = [&](const char* arg) -> const Shape* {
    for (const auto& [name, ids] : step.args)
      if (name == arg && ids.size() == 1) return &slots_[static_cast<std::size_t>(ids[0])].type.shape;
    return nullptr;
  };
  // A shape with an unknown dimension has a negative count and is taken as 0.
  auto count = [](const Shape& s) { return static_cast<double>(std::max<std::int64_t>(0, elementCount(s))); };
  const double out = step.types.empty() ? 0 : count(step.types[0].shape);
  const Shape* x = shapeOf("x");
  const Shape* w = shapeOf("weight");
  if ((step.opType == "conv" || step.opType == "linear") && w && !w->empty() && (*w)[0] > 0)
    return out * count(*w) / static_cast<double>((*w)[0]);
  if (step.opType == "conv_transpose" && w && x && !w->empty() && (*w)[0] > 0) return count(*x) * count(*w) / static_cast<double>((*w)[0]);
  // Each output element sums over the inner size, for which the last dimension of x is taken.
  if (step.opType == "matmul" && x && !x->empty()) return out * static_cast<double>(std::max<std::int64_t>(1, x->back()));
  if (step.opType == "lstm") {
    const Shape* wih = shapeOf("weight_ih");
    const Shape* whh = shapeOf("weight_hh");
    // The first two dimensions of x give the number of cell steps, and each one uses both weight
    // matrices in full.
    if (x && x->size() == 3 && wih && whh) return count({(*x)[0], (*x)[1]}) * (count(*wih) + count(*whh));
  }
  // Matches all op types that begin with "gather". They touch as many elements as they return, so
  // the size of the table they pick from is left out.
  if (step.opType.rfind("gather", 0) == 0) return 2 * out;
  double elements = 0;
  for (const auto& [name, ids] : step.args)
    for (int id : ids) elements += count(slots_[static_cast<std::size_t>(id)].type.shape);
  for (const auto& t : step.types) elements += count(t.shape);
  return elements;
}

void PlannedProgram::releaseConvertedConstants() {
  // A constant every reader of which keeps its own converted copy (packed weights) is freed;
  // its shape stays for the typers.
  std::vector<int> readers(slots_.size(), 0), releasing(slots_.size(), 0);
  // Compares two counts per constant. Read by three steps of which two keep a converted copy, it
  // has 3 against 2 and stays; with all three converting, the buffer is dropped.
  for (const auto& step : steps_)
    for (const auto& [name, ids] : step.args)
      for (int id : ids) {
        ++readers[static_cast<std::size_t>(id)];
        for (const auto& r : step.releasedConstants)
          if (r == name) ++releasing[static_cast<std::size_t>(id)];
      }
  // A returned constant gains a reader that does not convert, so its buffer is kept.
  for (const auto& p : outputs_) readers[static_cast<std::size_t>(p.value)] += 1;
  for (std::size_t id = 0; id < slots_.size(); ++id)
    if (slots_[id].isConst && readers[id] > 0 && readers[id] == releasing[id]) slots_[id].constant.buffer.reset();
}

PlannedProgram::~PlannedProgram() = default;

// Does not return; callers rely on that and go on as if the condition held.
void PlannedProgram::fail(const std::string& detail) const {
  throw MLModelError::malformedBundle(bundle_, "function '" + function_ + "': " + detail);
}

// The id is the index in slots_ and stays the same for good. The vector may move, so a reference
// to a Slot must not be used after this call.
int PlannedProgram::addSlot(Slot slot) {
  slots_.push_back(std::move(slot));
  return static_cast<int>(slots_.size() - 1);
}

// Takes the place of earlier ranges for this input. predict reads the map without a lock, so this
// has to be called before predictions run.
void PlannedProgram::setInputRanges(const std::string& name, std::vector<std::pair<std::int64_t, std::int64_t>> r) {
  ranges_[name] = std::move(r);
}

// Under the same condition as setInputRanges. An empty list is treated in predict as no
// restriction.
void PlannedProgram::setEnumeratedShapes(const std::string& name, std::vector<Shape> shapes) {
  enumerated_[name] = std::move(shapes);
}

// Runs the op's typer on what is known of the arguments and hands back result types, parameters
// and an alias. `infos` is indexed by slot id. It serves loading, shapeClass and predict alike;
// the latter two pass the parameters made at load as `planned`. Returns true if the typer needs
// the arguments' run-time values.
bool PlannedProgram::typeStep(const Step& step, const std::vector<mil::ValueInfo>& infos,
                              std::vector<mil::TensorType>& types, std::any& params, int& aliasValue,
                              const std::any* planned, std::vector<std::string>* released) const {
  std::vector<std::pair<std::string, std::vector<const mil::ValueInfo*>>> args;
  args.reserve(step.args.size());
  for (const auto& [name, ids] : step.args) {
    std::vector<const mil::ValueInfo*> v;
    // Pointers into `infos`, which must not be resized while the typer runs.
    for (int id : ids) v.push_back(&infos[static_cast<std::size_t>(id)]);
    args.emplace_back(name, std::move(v));
  }
  mil::TypeContext ctx(step.opType, std::move(args));
  ctx.planned = planned;
  step.def->typer(ctx);
  types = std::move(ctx.outputs);
  params = std::move(ctx.params);
  // The typer names the aliased argument; this turns the name into a slot id, or leaves -1 when
  // there is none or the argument is a list.
  aliasValue = -1;
  if (ctx.aliasOf) {
    for (const auto& [name, ids] : step.args)
      if (name == *ctx.aliasOf && ids.size() == 1) aliasValue = ids[0];
  }
  for (const auto& t : types) {
    const auto n = elementCount(t.shape);
    // Unknown dimensions give a negative count, which passes here; the limit is applied again when
    // the step is typed with real shapes.
    if (n > kMaxTensorElements) ctx.fail("result shape " + shapeText(t.shape) + " is too large");
  }
  if (released) *released = ctx.releasedConstants;
  return ctx.needsRuntimeValues;
}

// Gives the outputs their storage and calls the runner. Parameters, alias and types come in
// separately from the step, because a dynamic program has its own for each set of shapes. Storage
// is an alias, the input's own buffer, or a buffer from the pool, tried in that order.
void PlannedProgram::runStep(const Step& step, ExecContext& ctx, const std::any& params, int aliasValue,
                             const std::vector<mil::TensorType>& types) const {
  // A step of the plan keeps its pointers in the context; one typed at load runs once.
  const std::size_t index = static_cast<std::size_t>(&step - steps_.data());
  // A step being folded at load is a local object outside steps_. std::less orders unrelated
  // pointers, which the plain operators do not promise; `index` is used only when the step is in
  // the vector.
  const bool planned = !std::less<const Step*>()(&step, steps_.data()) && std::less<const Step*>()(&step, steps_.data() + steps_.size());
  ExecContext::Ports once;
  if (planned && ctx.ports.size() < steps_.size()) ctx.ports.resize(steps_.size());
  ExecContext::Ports& ports = planned ? ctx.ports[index] : once;
  // True on the first run and whenever `values` has moved. Afterwards the pointers are reused, and
  // new tensors in the same slots are seen through them.
  if (ports.base != ctx.values.data() || ports.args.size() != step.args.size() || ports.outs.size() != step.outputs.size()) {
    ports.base = ctx.values.data();
    ports.args.clear();
    for (const auto& [name, ids] : step.args) {
      std::vector<const Tensor*> v;
      for (int id : ids) v.push_back(&ctx.values[static_cast<std::size_t>(id)]);
      ports.args.emplace_back(name, std::move(v));
    }
    ports.outs.clear();
    for (int o : step.outputs) ports.outs.push_back(&ctx.values[static_cast<std::size_t>(o)]);
  }
  const mil::RunContext::Args& args = ports.args;
  // Shortcuts for a state updated where it lies. They apply only if this prediction keeps the
  // state in its store; otherwise the ordinary runners work on the state's array.
  if (step.stateInPlace && (step.opType == "read_state" || step.opType == "write_state")) {
    const auto name = step.stateNames.find("input");
    const Tensor* kept = name == step.stateNames.end() ? nullptr : ctx.stateValues(name->second);
    if (kept && kept->buffer) {
      if (step.opType == "read_state" && step.outputs.size() == 1) {
        Tensor& t = ctx.values[static_cast<std::size_t>(step.outputs[0])];
        t = *kept;  // the state's own buffer: its one reader updates it in place
        t.dtype = types[0].dtype;
        return;
      }
      if (step.opType == "write_state" && args.size() >= 1) {
        // Same buffer means that the update wrote into the state. If it had to take another
        // buffer, this does not match and the runner below stores the data.
        for (const auto& [argName, v] : args)
          if (argName == "data" && v.size() == 1 && v[0]->buffer == kept->buffer) return;  // updated where it lies
      }
    }
  }
  if (step.leadingRowsView && aliasValue < 0 && step.outputs.size() == 1 && types.size() == 1) {
    const Tensor* x = nullptr;
    for (const auto& [argName, v] : args)
      if (argName == "x" && v.size() == 1) x = v[0];
    // Asked with the actual shape, since leading rows may be taken for one shape and not for
    // another.
    if (x && x->buffer && types[0].shape.size() == x->shape.size() && step.def->leadingRows(params, x->shape)) {
      Tensor& t = ctx.values[static_cast<std::size_t>(step.outputs[0])];
      // Sharing raises the buffer's use count, so while the view exists no ordinary step can take
      // x's buffer for an in-place result.
      t.buffer = x->buffer;  // read in place by its products (y_source)
      t.dtype = types[0].dtype;
      t.shape = types[0].shape;
      return;
    }
  }
  for (std::size_t k = 0; k < step.outputs.size(); ++k) {
    Tensor& t = ctx.values[static_cast<std::size_t>(step.outputs[k])];
    // Reuse is considered for the first output only, the one for which the plan names an x to
    // write over.
    const Tensor* reuse = k == 0 && step.inPlaceValue >= 0 ? &ctx.values[static_cast<std::size_t>(step.inPlaceValue)] : nullptr;
    // The value read from a state kept in place is held by the state too; nothing else reads it.
    const bool sole = reuse && reuse->buffer && (reuse->buffer.use_count() == 1 || step.stateInPlace);
    if (k == 0 && aliasValue >= 0) {
      // Copies the tensor's handle, not its contents; the result's own type and shape are set
      // below.
      t = ctx.values[static_cast<std::size_t>(aliasValue)];
    } else if (reuse && sole && reuse->shape == types[k].shape &&
               (reuse->buffer->owned || std::find(ctx.writableInputs.begin(), ctx.writableInputs.end(),
                                                  step.inPlaceValue) != ctx.writableInputs.end())) {
      // Caller memory gets here only if predict has listed this value in writableInputs.
      t.buffer = reuse->buffer;  // written in place: nobody reads the old contents again
    } else {
      const auto n = elementCount(types[k].shape);
      if (n < 0) throw MLModelError::predictionFailed("unresolved shape in " + step.opType);
      // Four bytes an element whatever the declared type: 10 fp16 values take 40 bytes, held as
      // 32-bit floats.
      t.buffer = ctx.take(static_cast<std::size_t>(n) * 4);
    }
    t.dtype = types[k].dtype;
    t.shape = types[k].shape;
  }
  // Has to come after the outputs have their buffers, which show whether a state is hit, and
  // before the runner overwrites anything. At load both pointers are null and nothing is saved.
  if (ctx.store != nullptr || ctx.states != nullptr) {
    const std::string* written = nullptr;
    if (step.opType == "write_state")
      if (auto name = step.stateNames.find("input"); name != step.stateNames.end()) written = &name->second;
    ctx.beforeWriting(step.opType, ports.outs, aliasValue >= 0, written);
  }
  mil::RunContext rc(args, ports.outs, params, &ctx);
  rc.setStateNames(step.stateNames);
  step.def->runner(rc);
}

// Plans one operation with one of two results: constant slots, for a const, a known shape or an op
// that can be computed now, or a new step at the end of steps_. Problems end in fail() with the
// op's name and line.
void PlannedProgram::planOperation(const mil::Operation& op, ConstantReader& constants,
                                   std::map<std::string, int>& scope) {
  const std::string where = "op '" + op.label() + "' (" + op.type + ", line " + std::to_string(op.line) + ")";
  // Names are defined once in a function, so a slot id stands for the same value throughout.
  auto define = [&](const std::string& name, int id) {
    if (scope.count(name)) fail(where + ": '" + name + "' is defined twice");
    scope[name] = id;
  };
  auto readConstant = [&](const mil::Value& v) -> Slot {
    Slot s;
    try {
      Constant c = constants.read(v);
      s.constant = std::move(c.tensor);
      s.text = std::move(c.text);
    } catch (const std::exception& e) {
      fail(where + ": " + e.what());
    }
    // Only `text` carries the string; the tensor beside it exists so that reading it finds memory.
    if (s.text) {
      // Strings are parameters; a kernel that reads one as a tensor by mistake sees a zero.
      s.constant = makeTensor(mil::DType::String, {});
      s.constant.i()[0] = 0;
    }
    s.isConst = true;
    s.type = {v.type.dtype, v.type.shape};
    return s;
  };
  for (const auto& [type, name] : op.outputs) {
    try {
      checkDeclaredType(type);
    } catch (const std::exception& e) {
      fail(where + ": output '" + name + "': " + e.what());
    }
  }
  if (op.type == "const") {
    auto it = op.attributes.find("val");
    if (it == op.attributes.end()) fail(where + ": const without a value");
    if (op.outputs.size() != 1) fail(where + ": const must have one output");
    const auto& declared = op.outputs[0].first;
    const auto& actual = it->second.type;
    // The output's declared type is what later ops are checked against, so it has to agree exactly
    // with the value stored.
    if (declared.kind != actual.kind || declared.dtype != actual.dtype || declared.shape != actual.shape)
      fail(where + ": declared type does not match the value's type");
    Slot s = readConstant(it->second);
    s.name = op.outputs[0].second;
    const int id = addSlot(std::move(s));
    define(op.outputs[0].second, id);
    return;
  }

  const mil::OpDef* def = mil::OpTable::instance().find(op.type);
  // No op of the table takes nested blocks (control flow is not supported).
  if (def == nullptr || !op.blocks.empty()) throw MLModelError::unknownOperation(bundle_, op.type, function_);

  Step step;
  step.def = def;
  step.opType = op.type;
  step.line = op.line;
  for (const auto& [name, binding] : op.arguments) {
    std::vector<int> ids;
    for (const auto& item : binding.items) {
      if (item.literal) {
        // A literal gets a slot without a name, so from here on typing and running see it like any
        // other constant.
        ids.push_back(addSlot(readConstant(*item.literal)));
      } else {
        auto it = scope.find(item.variable);
        if (it == scope.end()) fail(where + ": unknown variable '" + item.variable + "'");
        ids.push_back(it->second);
        const Slot& s = slots_[static_cast<std::size_t>(it->second)];
        if (s.isState) {
          // A state is read and written only through the state ops.
          if ((op.type != "read_state" && op.type != "write_state") || name != "input")
            fail(where + ": state '" + s.stateName + "' can only be the input of read_state or write_state");
          step.stateNames[name] = s.stateName;
        }
      }
    }
    step.args.emplace_back(name, std::move(ids));
  }
  // Older constexpr forms carry their parameters as attributes.
  for (const auto& [name, value] : op.attributes) {
    // "name" is only a label, and an argument of the same name takes precedence over the
    // attribute.
    if (name == "name" || op.argument(name) != nullptr) continue;
    step.args.emplace_back(name, std::vector<int>{addSlot(readConstant(value))});
  }

  // Sized for all slots but filled for this op's arguments only, the ones its typer can reach.
  std::vector<mil::ValueInfo> infos(slots_.size());
  bool allConst = true;
  for (const auto& [name, ids] : step.args) {
    for (int id : ids) {
      const Slot& s = slots_[static_cast<std::size_t>(id)];
      mil::ValueInfo& v = infos[static_cast<std::size_t>(id)];
      v.dtype = s.type.dtype;
      v.shape = s.type.shape;
      // Constants come with their contents, so that a typer can work out shapes from them; for
      // other values it sees just type and shape.
      v.value = s.isConst && !s.text ? &s.constant : nullptr;
      v.text = s.text;
      v.isState = s.isState;
      v.stateName = s.stateName;
      allConst = allConst && s.isConst;
    }
  }
  bool deferred = false;
  try {
    deferred = typeStep(step, infos, step.types, step.params, step.aliasValue, nullptr, &step.releasedConstants);
  } catch (const mil::OpError& e) {
    fail(where + ": " + e.what());
  }
  // The typer wants values that exist only in a prediction, so this program has to be typed again
  // there.
  if (deferred) dynamic_ = true;
  if (step.types.size() != op.outputs.size())
    fail(where + ": declares " + std::to_string(op.outputs.size()) + " outputs, the operation gives " +
         std::to_string(step.types.size()));
  for (std::size_t k = 0; k < op.outputs.size(); ++k) {
    const auto& declared = op.outputs[k].first;
    const auto& typed = step.types[k];
    if (declared.kind != mil::Type::Kind::Tensor || declared.dtype != typed.dtype)
      fail(where + ": output '" + op.outputs[k].second + "' is declared " + mil::dtypeName(declared.dtype) +
           " but the operation gives " + mil::dtypeName(typed.dtype));
    if (!mil::sameDims(declared.shape, typed.shape))
      fail(where + ": output '" + op.outputs[k].second + "' is declared " + shapeText(declared.shape) +
           " but the operation gives " + shapeText(typed.shape));
  }

  // shape() of a value whose shape is known at load is a constant.
  if (op.type == "shape" && step.args.size() == 1 && step.args[0].second.size() == 1 && step.types.size() == 1 &&
      op.outputs.size() == 1) {
    const Slot& in = slots_[static_cast<std::size_t>(step.args[0].second[0])];
    // For a value of shape {1, 80, 3000} the result is the constant {1, 80, 3000} with shape {3},
    // and no step is made. That lets ops which compute with shapes be folded in turn.
    bool known = !in.isState;
    for (auto d : in.type.shape) known = known && d >= 0;
    if (known) {
      Slot s;
      s.name = op.outputs[0].second;
      s.isConst = true;
      s.type = step.types[0];
      s.constant = makeTensor(DType::I32, {static_cast<std::int64_t>(in.type.shape.size())});
      for (std::size_t k = 0; k < in.type.shape.size(); ++k) s.constant.i()[k] = static_cast<std::int32_t>(in.type.shape[k]);
      const int id = addSlot(std::move(s));
      define(op.outputs[0].second, id);
      return;
    }
  }
  // Results above 65536 elements are left to the prediction, so that folding does not fill memory
  // with large constants. An unknown size counts as too large.
  bool small = true;
  for (const auto& t : step.types) {
    const auto n = elementCount(t.shape);
    if (n < 0 || n > 65536) small = false;
  }
  // The "constexpr_" ops are computed at load at any size, so that their results are constants for
  // the ops that use them.
  const bool fold = def->foldable && allConst && (small || op.type.rfind("constexpr_", 0) == 0);
  if (fold) {
    ExecContext tmp;
    // Room for the present slots and the results behind them.
    tmp.values.resize(slots_.size() + op.outputs.size());
    for (const auto& [name, ids] : step.args)
      for (int id : ids) tmp.values[static_cast<std::size_t>(id)] = slots_[static_cast<std::size_t>(id)].constant;
    // These are the very ids addSlot will give out below, because no slot is added in between and
    // the results are added in this order.
    for (std::size_t k = 0; k < op.outputs.size(); ++k) step.outputs.push_back(static_cast<int>(slots_.size() + k));
    try {
      runStep(step, tmp, step.params, step.aliasValue, step.types);
    } catch (const std::exception& e) {
      fail(where + ": " + e.what());
    }
    for (std::size_t k = 0; k < op.outputs.size(); ++k) {
      Slot s;
      s.name = op.outputs[k].second;
      s.isConst = true;
      s.type = step.types[k];
      s.constant = tmp.values[static_cast<std::size_t>(step.outputs[k])];
      const int id = addSlot(std::move(s));
      define(op.outputs[k].second, id);
    }
    return;
  }
  for (std::size_t k = 0; k < op.outputs.size(); ++k) {
    Slot s;
    s.name = op.outputs[k].second;
    // Takes the shape the typer worked out, not the declared one.
    s.type = step.types[k];
    const int id = addSlot(std::move(s));
    step.outputs.push_back(id);
    define(op.outputs[k].second, id);
  }
  // Steps are stored in program order, so each one finds its arguments computed when predict goes
  // through them.
  steps_.push_back(std::move(step));
}

// Types all steps for one set of input shapes, given in the order of inputs_. There are two
// caches: classes_ for whole sets of shapes, and for each step a short list by its own arguments.
// When only one input changes its length, steps that do not depend on it are found in their lists
// and not typed again.
std::shared_ptr<const PlannedProgram::ShapeClass> PlannedProgram::shapeClass(const std::vector<Shape>& inputShapes) const {
  {
    // Held just for the lookup, so predictions with known shapes go on while another thread is
    // typing new ones.
    std::lock_guard<std::mutex> lock(classMutex_);
    auto it = classes_.find(inputShapes);
    if (it != classes_.end()) return it->second;
  }
  // One typing at a time, since the lists in typings_ are changed below. Two threads that miss the
  // same shapes both come through here; the second finds most steps in the lists, and its emplace
  // leaves the first entry in place.
  std::lock_guard<std::mutex> typing(typingMutex_);
  if (typings_.size() != steps_.size()) typings_.assign(steps_.size(), {});
  // Typed as at load, with the inputs' shapes and no input values: a step whose results come
  // out fully known does not depend on values.
  auto c = std::make_shared<ShapeClass>();
  // Filled completely before it enters classes_, and read without a lock from then on.
  c->steps.resize(steps_.size());
  std::vector<mil::ValueInfo> infos(slots_.size());
  // Points into slots_ or into the values of the class being built, both of which outlive this
  // call's use of them.
  std::vector<const Tensor*> known(slots_.size(), nullptr);  // constants and values computed for the class
  for (std::size_t id = 0; id < slots_.size(); ++id) {
    const Slot& s = slots_[id];
    mil::ValueInfo& v = infos[id];
    v.dtype = s.type.dtype;
    v.shape = s.type.shape;
    v.value = s.isConst && !s.text ? &s.constant : nullptr;
    v.text = s.text;
    v.isState = s.isState;
    v.stateName = s.stateName;
    if (s.isConst) known[id] = &s.constant;
  }
  for (std::size_t k = 0; k < inputs_.size(); ++k) infos[static_cast<std::size_t>(inputs_[k].value)].shape = inputShapes[k];
  std::vector<std::int64_t> key;
  ExecContext scratch;  // runs the steps computed for the class
  for (std::size_t k = 0; k < steps_.size(); ++k) {
    const Step& step = steps_[k];
    // Only with every argument's shape known: exactly the typing a fixed-shape program gets.
    bool argsKnown = true;
    // Steps that work on a state in place depend on the prediction and cannot be computed for the
    // class.
    bool valuesKnown = step.def->foldable && !step.stateInPlace;
    key.clear();
    for (const auto& [name, ids] : step.args)
      for (int id : ids) {
        const auto& v = infos[static_cast<std::size_t>(id)];
        for (auto d : v.shape) argsKnown = argsKnown && d >= 0;
        const Tensor* value = known[static_cast<std::size_t>(id)];
        valuesKnown = valuesKnown && value != nullptr;
        if (slots_[static_cast<std::size_t>(id)].isConst) continue;  // the same in every class
        // The rank goes first so that different lists cannot look alike: {2} and {3, 4} give 1 2 2
        // 3 4, while {2, 3} and {4} give 2 2 3 1 4.
        key.push_back(static_cast<std::int64_t>(v.shape.size()));
        key.insert(key.end(), v.shape.begin(), v.shape.end());
        if (value) {
          // Computed for the class (integers only): the contents are part of the typing.
          const auto n = value->count();
          // The marker is -2 or lower, and a rank is not negative, so contents cannot be taken for
          // the next argument's shape. Three elements give -5, followed by their values.
          key.push_back(-2 - n);
          for (std::int64_t e = 0; e < n; ++e) key.push_back(value->i()[e]);
        }
      }
    // shape() of a value whose shape the class knows needs no values.
    const bool shapeOfKnown = step.opType == "shape" && argsKnown;
    auto& recent = typings_[k].recent;
    auto hit = std::find_if(recent.begin(), recent.end(), [&](const auto& e) { return e.first == key; });
    std::shared_ptr<ShapeClass::Typed> made;
    // A step with an unknown argument shape is neither looked up nor stored; it gets an entry of
    // its own and is typed in the prediction.
    if (argsKnown && hit != recent.end()) {
      c->steps[k] = hit->second;
    } else {
      made = std::make_shared<ShapeClass::Typed>();
      c->steps[k] = made;
    }
    if (made && argsKnown) {
      ShapeClass::Typed& t = *made;
      try {
        const bool needsValues = typeStep(step, infos, t.types, t.params, t.aliasValue, &step.params);
        // Fixed means that shapes alone decide everything: no values wanted, the planned number of
        // results, and no unknown dimension left.
        bool fixed = !needsValues && t.types.size() == step.outputs.size();
        for (const auto& type : t.types)
          for (auto d : type.shape) fixed = fixed && d >= 0;
        t.fixed = fixed;
      } catch (const mil::OpError&) {
        t.fixed = false;  // typed with the values, before each run
      }
      if (t.fixed && (valuesKnown || shapeOfKnown)) {
        bool small = true;
        // Limited to integer results of at most 64 elements: the contents become part of later
        // steps' keys and are kept with the class.
        for (const auto& type : t.types) small = small && !mil::isFloat(type.dtype) && elementCount(type.shape) <= 64;
        if (small) try {
          ExecContext& tmp = scratch;
          if (tmp.values.size() != slots_.size()) tmp.values.resize(slots_.size());
          for (const auto& [name, ids] : step.args)
            for (int id : ids) {
              Tensor& a = tmp.values[static_cast<std::size_t>(id)];
              // Shares the constant's or the earlier result's buffer without copying it.
              if (known[static_cast<std::size_t>(id)]) {
                a = *known[static_cast<std::size_t>(id)];
              } else {  // the argument of shape(): its shape is all that is read
                a.dtype = infos[static_cast<std::size_t>(id)].dtype;
                a.shape = infos[static_cast<std::size_t>(id)].shape;
              }
            }
          runStep(step, tmp, t.params, t.aliasValue, t.types);
          for (int o : step.outputs) t.values.push_back(tmp.values[static_cast<std::size_t>(o)]);
          t.precomputed = true;
        } catch (const std::exception&) {
          t.values.clear();  // left to the run, which reports it
        }
        // Empties the used slots, so that `scratch` holds on to no value and a later step cannot
        // read a leftover.
        for (const auto& [name, ids] : step.args)
          for (int id : ids) scratch.values[static_cast<std::size_t>(id)] = Tensor();
        for (int o : step.outputs) scratch.values[static_cast<std::size_t>(o)] = Tensor();
      }
      if (!t.fixed) {
        // Types that do not hold for the whole class are dropped; predict works them out with the
        // real values.
        t.types.clear();
        t.params.reset();
      }
      // Keeps four entries per step and drops the one stored first. Classes that use a dropped
      // entry hold it through their own pointer.
      if (recent.size() >= 4) recent.erase(recent.begin());
      recent.emplace_back(key, made);
    }
    const ShapeClass::Typed& t = *c->steps[k];
    for (std::size_t o = 0; o < step.outputs.size(); ++o) {
      const auto id = static_cast<std::size_t>(step.outputs[o]);
      mil::ValueInfo& v = infos[id];
      // If the step is not fixed its results keep their planned rank with unknown dimensions, so
      // the steps that read them are left to the prediction as well.
      v.shape = t.fixed ? t.types[o].shape : Shape(slots_[id].type.shape.size(), mil::kUnknownDim);
      if (t.precomputed) {
        // The tensor lives in an entry that `c` holds, so the pointer stays valid even if the
        // entry falls out of the list.
        known[id] = &t.values[o];
        v.value = known[id];
      }
    }
  }
  std::lock_guard<std::mutex> lock(classMutex_);
  // Predictions still running with a dropped class hold it by shared_ptr and are not disturbed.
  if (classes_.size() >= 64) classes_.clear();  // a bound on what many distinct shapes can hold
  classes_.emplace(inputShapes, c);
  return c;
}

bool PlannedProgram::adoptable(const Port& port, const Tensor& t) const {
  // Only a buffer the context made, held by this value alone, stored as the array's own type
  // (fp32 as float32, 32-bit integer storage as int32), named by one output.
  if (!t.buffer || !t.buffer->owned || t.buffer.use_count() != 1) return false;
  // fp16 and int8 values lie in 32-bit storage but are returned in narrower arrays, so they must
  // be converted.
  if (t.dtype != DType::F32 && (mil::isFloat(t.dtype) || t.dtype == DType::I8)) return false;
  // If two outputs named the same value, the first would take the buffer away and leave the second
  // with none.
  int named = 0;
  for (const auto& p : outputs_) named += p.value == port.value ? 1 : 0;
  return named == 1 && !slots_[static_cast<std::size_t>(port.value)].isConst;
}

// Hands out a free context or makes one, so there come to be as many as predictions have run at
// the same time. The lock covers just the list; making a context happens outside it.
std::unique_ptr<ExecContext> PlannedProgram::acquire() const {
  {
    std::lock_guard<std::mutex> lock(poolMutex_);
    if (!free_.empty()) {
      auto ctx = std::move(free_.back());
      free_.pop_back();
      return ctx;
    }
  }
  auto ctx = std::make_unique<ExecContext>();
  ctx->values.resize(slots_.size());
  // Shares the constants' buffers between all contexts, so a further context costs no second copy
  // of the weights.
  for (std::size_t id = 0; id < slots_.size(); ++id)
    if (slots_[id].isConst) ctx->values[id] = slots_[id].constant;
  return ctx;
}

// Empties every slot that is not constant, outputs and inputs included, into the context's own
// pool. The next prediction on this context can then run largely without allocating.
void PlannedProgram::release(std::unique_ptr<ExecContext> ctx) const {
  for (std::size_t id = 0; id < slots_.size(); ++id)
    if (!slots_[id].isConst) ctx->giveBack(ctx->values[id]);
  ctx->states = nullptr;
  std::lock_guard<std::mutex> lock(poolMutex_);
  free_.push_back(std::move(ctx));
}

// Checks and binds the inputs, prepares the states, runs the steps and builds the outputs. What
// changes during the run lives in the borrowed context and the caller's states, so calls on
// several threads can share the plan; the guard tidies up on each way out.
std::map<std::string, MLFeatureValue> PlannedProgram::predict(
    const MLFeatureProvider& provider, MLState* state, std::map<std::string, std::shared_ptr<MLMultiArray>>* states,
    const MLPredictionOptions& options) const {
  struct Guard {
    const PlannedProgram& p;
    std::unique_ptr<ExecContext> ctx;
    // The number at entry, not zero, because predict may itself be called while another exception
    // is being handled by a destructor. Only one more than this means that this prediction failed.
    int failing = std::uncaught_exceptions();
    ~Guard() {
      if (std::uncaught_exceptions() > failing) {
        // A failed prediction leaves the states as they were, so the caller can retry or go on.
        ctx->restoreStates();
        ctx->toRound.clear();
      } else {
        // Happens after the steps and before the context is released, while the pointers to the
        // states are still set.
        ctx->roundWrittenRegions();
        ctx->forgetSaved();
      }
      // The store belongs to the caller's MLState, which may be gone when this context is used
      // again.
      ctx->store = nullptr;
      ctx->keptStates.clear();
      p.release(std::move(ctx));
    }
  } guard{*this, acquire()};
  ExecContext& ctx = *guard.ctx;
  ctx.states = states;
  // Lasts until predict returns; for a small program the kernels stay on this thread.
  const mil::kernels::CallingThreadOnly callingThread(small_);

  for (const auto& port : inputs_) {
    auto value = provider.featureValue(port.name);
    if (!value || value->isUndefined()) throw MLModelError::missingInput(port.name);
    const auto& array = value->multiArrayValue();
    if (!array) throw MLModelError::inputNotMultiArray(port.name);
    const DType dt = port.type.dtype;
    if (!arrayTypeFits(array->dataType(), dt))
      throw MLModelError::inputTypeMismatch(port.name, mil::isFloat(dt) ? "a float type" : "Int32",
                                            toString(array->dataType()));
    const auto& shape = array->shape();
    if (shape.size() != port.type.shape.size())
      throw MLModelError::inputShapeMismatch(port.name, shapeOf(shape) + " has rank " + std::to_string(shape.size()) +
                                                            ", expected " + std::to_string(port.type.shape.size()));
    auto en = enumerated_.find(port.name);
    if (en != enumerated_.end() && !en->second.empty()) {
      bool found = false;
      // One of the listed shapes must match in full. The checks of single dimensions below apply
      // as well.
      for (const auto& s : en->second) found = found || s == shape;
      if (!found) throw MLModelError::inputShapeMismatch(port.name, shapeOf(shape) + " is not one of the enumerated shapes");
    }
    auto rg = ranges_.find(port.name);
    for (std::size_t k = 0; k < shape.size(); ++k) {
      const auto d = port.type.shape[k];
      // A fixed dimension must match exactly. An unknown one accepts any size from 1 up, within
      // the range set for it, if there is one.
      if (d >= 0 && shape[k] != d)
        throw MLModelError::inputShapeMismatch(port.name, shapeOf(shape) + ", expected " + shapeText(port.type.shape));
      if (d < 0 && shape[k] < 1)
        throw MLModelError::inputShapeMismatch(port.name, shapeOf(shape) + " has an empty dimension");
      if (rg != ranges_.end() && k < rg->second.size()) {
        const auto [lo, hi] = rg->second[k];
        // Both ends are allowed. A negative upper end means no limit: (1, -1) accepts every
        // length, (1, 512) refuses 513.
        if (shape[k] < lo || (hi >= 0 && shape[k] > hi))
          throw MLModelError::inputShapeMismatch(port.name, shapeOf(shape) + " is outside the allowed range of dimension " +
                                                                std::to_string(k));
      }
    }
    Tensor& t = ctx.values[static_cast<std::size_t>(port.value)];
    t.dtype = dt;
    t.shape = shape;
    const bool contiguous = array->isContiguous();
    // The caller's memory can be read directly only if it looks like program storage: no gaps,
    // 4-byte alignment, and float32 or int32 elements to match. fp16 input is converted in any
    // case, since it is computed on as 32-bit floats.
    const bool zeroCopy = contiguous && reinterpret_cast<std::uintptr_t>(array->dataPointer()) % 4 == 0 &&
                          ((dt == DType::F32 && array->dataType() == MLMultiArrayDataType::float32) ||
                           (!mil::isFloat(dt) && array->dataType() == MLMultiArrayDataType::int32));
    if (zeroCopy) {
      auto b = std::make_shared<Buffer>();
      b->data = array->dataPointer();
      b->bytes = static_cast<std::size_t>(array->count()) * 4;
      // Holds the caller's array while the buffer is in use, and lets the backing test below
      // recognise it.
      b->keepAlive = array;
      t.buffer = std::move(b);
    } else {
      t.buffer = ctx.take(static_cast<std::size_t>(array->count()) * 4);
      if (mil::isFloat(dt)) {
        array->copyTo(t.f());
        // Makes a float32 array give the same results as a float16 one: 0.1 becomes 0.0999756, the
        // nearest fp16 value.
        if (dt == DType::F16 && array->dataType() != MLMultiArrayDataType::float16)
          roundToHalf(t.f(), static_cast<std::size_t>(array->count()));
      } else {
        array->copyTo(t.i());
      }
    }
  }
  // An update writes into the caller's input array only when that array is also its output's
  // backing and no other input or backing shares any of its memory.
  ctx.writableInputs.clear();
  // Half-open ranges: bytes 0 to 16 and 16 to 32 touch but do not overlap.
  auto overlaps = [](const void* a, std::size_t an, const void* b, std::size_t bn) {
    const auto* p = static_cast<const char*>(a);
    const auto* q = static_cast<const char*>(b);
    return p < q + bn && q < p + an;
  };
  for (std::size_t k : backedUpdates_) {
    const Step& step = steps_[k];
    const auto b = options.outputBackings.find(step.inPlaceOutput);
    const Tensor& x = ctx.values[static_cast<std::size_t>(step.inPlaceValue)];
    // Skips the update unless x lies in the caller's memory and the very same array object is the
    // backing of its result.
    if (b == options.outputBackings.end() || !b->second || !x.buffer || x.buffer->owned ||
        x.buffer->keepAlive.get() != static_cast<const void*>(b->second.get()))
      continue;
    bool shared = false;
    for (const auto& port : inputs_) {
      const Tensor& other = ctx.values[static_cast<std::size_t>(port.value)];
      if (port.value != step.inPlaceValue && other.buffer &&
          overlaps(other.buffer->data, other.buffer->bytes, x.buffer->data, x.buffer->bytes))
        shared = true;
    }
    for (const auto& [name, other] : options.outputBackings) {
      if (name == step.inPlaceOutput || !other) continue;
      // An array given for two outputs counts as shared, and so does any array with gaps, whose
      // extent is not worked out here.
      if (other == b->second || !other->isContiguous() ||
          overlaps(other->dataPointer(), static_cast<std::size_t>(other->count()) * bytesPerElement(other->dataType()),
                   x.buffer->data, x.buffer->bytes))
        shared = true;
    }
    if (!shared) ctx.writableInputs.push_back(step.inPlaceValue);
  }
  // Comes before any step runs, so a missing state costs no computation.
  if (!states_.empty() && states == nullptr) throw MLModelError::stateRequired();
  // The in-place switch is off: values that are newer in the store go back to their arrays, and
  // the steps below then work on the arrays alone.
  if (!states_.empty() && state != nullptr && !statesInPlace) {
    for (auto& [name, v] : state->store_->states) {
      if (!v.current) continue;
      if (v.tensor.floatStorage()) states->at(name)->copyFrom(v.tensor.f());
      else states->at(name)->copyFrom(v.tensor.i());
      v.current = false;
    }
  } else if (!states_.empty() && state != nullptr) {
    // The states this program keeps in its own storage, read from their arrays where the
    // caller has had them since.
    StateStore& store = *state->store_;
    for (const auto& port : states_) {
      if (!keptInProgramStorage(port.type.dtype)) continue;
      const auto& array = states->at(port.name);
      StateStore::Values& v = store.states[port.name];
      // Storage is made at the first prediction with this MLState and kept in it for the ones that
      // follow.
      if (!v.tensor.buffer) {
        try {
          v.tensor = makeTensor(port.type.dtype, port.type.shape);
        } catch (const std::bad_alloc&) {
          // Removes the entry, so the store does not keep a state without a buffer.
          store.states.erase(port.name);
          throw MLModelError::allocationFailed(elementCount(port.type.shape) * 4);
        }
      }
      // Read from the array only when the caller may have changed it since. While `current` is set
      // the store has the newer values, and reading the array would undo the last prediction.
      if (!v.current) {
        if (v.tensor.floatStorage()) array->copyTo(v.tensor.f());
        else array->copyTo(v.tensor.i());
        v.current = true;
      }
    }
    // Set after all states are loaded; from here on stateValues finds them and writes to them are
    // logged.
    ctx.store = &store;
    ctx.keptStates.clear();
    for (auto& [name, v] : store.states)
      if (v.tensor.buffer) ctx.keptStates.push_back(&v.tensor);
  }

  std::vector<mil::ValueInfo> infos;
  std::vector<mil::TensorType> types;
  std::any params;
  int alias = -1;
  std::shared_ptr<const ShapeClass> shapes;
  if (dynamic_) {
    infos.resize(slots_.size());
    std::vector<Shape> key;
    // In the order of inputs_, the one shapeClass assigns them by.
    for (const auto& port : inputs_) key.push_back(ctx.values[static_cast<std::size_t>(port.value)].shape);
    shapes = shapeClass(key);
  }
  for (std::size_t k = 0; k < steps_.size(); ++k) {
    const Step& step = steps_[k];
    const ShapeClass::Typed* typed = shapes ? shapes->steps[k].get() : nullptr;
    // There are four ways to run a step: take the results computed for its shapes, run it with the
    // types of its shape class, type it now with real values, or, in a program of fixed shapes,
    // use the plan as it stands.
    if (typed && typed->precomputed) {
      // The tensors share buffers with the cached class. That keeps their use count above one, so
      // a later step does not write over them.
      for (std::size_t o = 0; o < step.outputs.size(); ++o) ctx.values[static_cast<std::size_t>(step.outputs[o])] = typed->values[o];
    } else if (typed && typed->fixed) {
      try {
        runStep(step, ctx, typed->params, typed->aliasValue, typed->types);
      } catch (const mil::OpError& e) {
        throw MLModelError::predictionFailed(e.what());
      }
    } else if (dynamic_) {
      for (const auto& [name, ids] : step.args) {
        for (int id : ids) {
          const Slot& s = slots_[static_cast<std::size_t>(id)];
          mil::ValueInfo& v = infos[static_cast<std::size_t>(id)];
          if (s.isState) {
            v.dtype = s.type.dtype;
            v.shape = s.type.shape;
            v.isState = true;
            v.stateName = s.stateName;
            continue;
          }
          const Tensor& t = ctx.values[static_cast<std::size_t>(id)];
          v.dtype = s.type.dtype;
          v.shape = t.shape;
          // Gives the typer the real contents, which is what a step left open by shapeClass was
          // waiting for.
          v.value = s.text ? nullptr : &t;
          v.text = s.text;
        }
      }
      try {
        // The results go into locals that the next such step overwrites; runStep must follow
        // directly.
        typeStep(step, infos, types, params, alias, &step.params);
        runStep(step, ctx, params, alias, types);
      } catch (const mil::OpError& e) {
        throw MLModelError::predictionFailed(e.what());
      }
    } else {
      try {
        runStep(step, ctx, step.params, step.aliasValue, step.types);
      } catch (const mil::OpError& e) {  // run-time values a runner cannot use
        throw MLModelError::predictionFailed(e.what());
      }
    }
    // After the step, since it may still have read these values. The buffers are then free for the
    // very next step, which keeps the memory of a long chain near that of its few live values.
    for (int id : step.release) ctx.giveBack(ctx.values[static_cast<std::size_t>(id)]);
  }

  // A backing may be the very array bound as an input (a state handed back into its own array).
  // An output that reads caller memory where it lies (an input returned as it is, or reshaped)
  // and that another output's backing overlaps is copied out before any backing is written.
  if (!options.outputBackings.empty()) {
    for (const auto& port : outputs_) {
      Tensor& t = ctx.values[static_cast<std::size_t>(port.value)];
      // A buffer the context owns cannot overlap an array of the caller, so only borrowed memory
      // needs the test.
      if (!t.buffer || t.buffer->owned || t.buffer->data == nullptr) continue;
      const std::size_t bytes = static_cast<std::size_t>(t.count()) * 4;
      bool hazard = false;
      for (const auto& [name, backing] : options.outputBackings) {
        // An output already lying in its own backing is no hazard; it is recognised below as the
        // same storage.
        if (!backing || !backing->isContiguous() || (name == port.name && backing->dataPointer() == t.buffer->data)) continue;
        hazard = hazard || overlaps(backing->dataPointer(),
                                    static_cast<std::size_t>(backing->count()) * bytesPerElement(backing->dataType()),
                                    t.buffer->data, bytes);
      }
      if (!hazard) continue;
      auto copy = ctx.take(bytes);
      std::memcpy(copy->data, t.buffer->data, bytes);
      // The value now has a buffer of its own, and the caller's memory can be overwritten in any
      // order.
      t.buffer = std::move(copy);
    }
  }
  std::map<std::string, MLFeatureValue> result;
  for (const auto& port : outputs_) {
    Tensor& t = ctx.values[static_cast<std::size_t>(port.value)];
    std::shared_ptr<MLMultiArray> array;
    auto b = options.outputBackings.find(port.name);
    if (b != options.outputBackings.end() && b->second) {
      array = b->second;
      if (array->shape() != t.shape)
        throw MLModelError::outputBackingMismatch(port.name, "shape " + shapeOf(array->shape()) + ", output is " +
                                                                 shapeText(t.shape));
      // Needs the same address and an element type equal to the storage; otherwise the copy below
      // also converts.
      const bool sameStorage = t.buffer && array->isContiguous() && t.buffer->data == array->dataPointer() &&
                               array->dataType() == (t.floatStorage() ? MLMultiArrayDataType::float32 : MLMultiArrayDataType::int32);
      if (sameStorage) {  // updated where it lies
        result.emplace(port.name, MLFeatureValue(array));
        continue;
      }
    } else if (adoptable(port, t)) {
      // The array takes the value's buffer: no copy. The context makes a new one next time.
      std::shared_ptr<Buffer> keep = std::move(t.buffer);
      // The array's deleter holds the buffer, so the memory lives as long as the array the caller
      // gets, independent of this program and its contexts.
      void* data = keep->data;
      std::vector<std::int64_t> strides(t.shape.size(), 1);
      // Row-major strides from the back: shape {2, 3, 4} gives {12, 4, 1}.
      for (std::size_t k = t.shape.size(); k-- > 1;) strides[k - 1] = strides[k] * t.shape[k];
      array = std::make_shared<MLMultiArray>(data, t.shape, arrayTypeFor(t.dtype), std::move(strides),
                                             [keep](void*) mutable { keep.reset(); });
      result.emplace(port.name, MLFeatureValue(array));
      continue;
    } else {
      array = std::make_shared<MLMultiArray>(t.shape, arrayTypeFor(t.dtype));
    }
    // copyFrom converts from 32-bit storage to the array's element type, for a fresh fp16 array as
    // for a backing of another type.
    if (t.floatStorage()) array->copyFrom(t.f());
    else array->copyFrom(t.i());
    result.emplace(port.name, MLFeatureValue(array));
  }
  return result;
}

}  // namespace coreml::detail
