#include "platform/mlx/Transforms.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/mlx/Error.h"
#include "platform/mlx/Replay.h"
#include "platform/mlx/detail/ArrayDesc.h"

namespace mx {
namespace {

std::recursive_mutex& evalMutex() {
  static std::recursive_mutex m;
  return m;
}

// Evaluations under way on this thread (the evaluation mutex is recursive).
thread_local int evalDepth = 0;

// Arrays handed to asyncEval are marked scheduled until their job ends; a reader waits for
// that job instead of queueing for the evaluation mutex, which the evaluation thread may keep
// taking for the jobs queued after it.
std::mutex& scheduleMutex() {
  static std::mutex m;
  return m;
}
std::condition_variable& jobEnded() {
  static std::condition_variable c;
  return c;
}

bool isScheduled(const Array& a) {
  return a.desc().status.load(std::memory_order_acquire) == static_cast<int>(detail::Status::scheduled);
}

// Orders the unevaluated nodes below `arrays` so that every node comes after its inputs.
std::vector<std::shared_ptr<detail::Node>> buildTape(const std::vector<Array>& arrays) {
  std::vector<std::shared_ptr<detail::Node>> tape;
  // Called with the evaluation mutex held, so each call has a mark of its own.
  static std::uint64_t lastMark = 0;
  const std::uint64_t mark = ++lastMark;
  auto firstVisit = [mark](detail::Node* n) { return std::exchange(n->visited, mark) != mark; };
  struct Frame {
    detail::Node* node;
    std::size_t next;
    // The hold on the node of the descriptor it was reached from (alive while the tape is
    // built), which the tape copies to keep the node alive.
    const std::shared_ptr<detail::Node>* holder;
  };
  std::vector<Frame> stack;
  auto visit = [&](const Array& a) {
    auto& d = a.desc();
    if (d.available() || !d.node) return;
    if (!firstVisit(d.node.get())) return;
    stack.push_back({d.node.get(), 0, &d.node});
    while (!stack.empty()) {
      Frame& f = stack.back();
      if (f.next < f.node->inputs.size()) {
        const Array& in = f.node->inputs[f.next++];
        auto& id = in.desc();
        if (!id.available() && id.node && firstVisit(id.node.get())) {
          stack.push_back({id.node.get(), 0, &id.node});
        }
        continue;
      }
      tape.push_back(*f.holder);
      stack.pop_back();
    }
  };
  for (const Array& a : arrays) {
    if (!a.valid()) throw Error::emptyArray();
    visit(a);
  }
  return tape;
}

// A decode step's nodes are made a while before they run, and the products in between push
// them out of the caches: the evaluation asks for a node's memory some places ahead (the node
// itself, then its primitive, its inputs' descriptors and its output lists), so that the small
// steps between the products do not wait on one cache miss after another.
void prefetchNode(const detail::Node* n) {
  __builtin_prefetch(n);
  __builtin_prefetch(reinterpret_cast<const char*>(n) + 64);
}

void prefetchNodeData(const detail::Node& n) {
  __builtin_prefetch(n.primitive.get());
  __builtin_prefetch(n.outputs.begin());
  for (const Array& in : n.inputs) {
    const auto* d = reinterpret_cast<const char*>(in.descPtr().get());
    __builtin_prefetch(d);
    __builtin_prefetch(d + 64);
  }
}

// The shapes and strides of a node's inputs, which live apart from their descriptors: asked
// for once the descriptors themselves (prefetchNodeData, a few nodes earlier) have come in.
void prefetchNodeShapes(const detail::Node& n) {
  for (const Array& in : n.inputs) {
    const detail::ArrayDesc* d = in.descPtr().get();
    __builtin_prefetch(d->shape.data());
    __builtin_prefetch(d->strides.data());
  }
}

}  // namespace

namespace detail {

void nodeOutputsInto(Node& node, std::vector<Array>& outs) {
  outs.clear();
  outs.reserve(node.outputs.size());
  for (std::size_t i = 0; i < node.outputs.size(); ++i) {
    auto o = node.outputs[i].lock();
    if (!o) {
      o = makeRecord<ArrayDesc>();
      o->shape = outputShape(node, i);
      o->dtype = outputDtype(node, i);
      o->size = shapeSize(o->shape);
    }
    outs.emplace_back(std::move(o));
  }
}

std::vector<Array> nodeOutputs(Node& node) {
  std::vector<Array> outs;
  nodeOutputsInto(node, outs);
  return outs;
}

void finishNode(Node& node, std::vector<Array>& outs) {
  for (auto& o : outs) {
    auto& d = o.desc();
    d.status.store(static_cast<int>(Status::available), std::memory_order_release);
    d.node.reset();
  }
  node.inputs.clear();
}

}  // namespace detail

namespace {

// `outs` is the evaluation's list of output handles, reused from node to node.
void runNode(std::shared_ptr<detail::Node> node, std::vector<Array>& outs) {
  detail::nodeOutputsInto(*node, outs);
  node->primitive->evalCpu(node->inputs, outs);
  detail::finishNode(*node, outs);
  outs.clear();
}

class AsyncEvaluator {
 public:
  static AsyncEvaluator& instance() {
    static AsyncEvaluator* e = new AsyncEvaluator();
    return *e;
  }
  void post(std::function<void()> job) {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(std::move(job));
    ++pending_;
    ready_.notify_one();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [&] { return pending_ == 0; });
  }

 private:
  AsyncEvaluator() : thread_([this] { run(); }) { thread_.detach(); }
  void run() {
    while (true) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [&] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
      std::lock_guard<std::mutex> lock(mutex_);
      if (--pending_ == 0) idle_.notify_all();
    }
  }
  std::mutex mutex_;
  std::condition_variable ready_, idle_;
  std::deque<std::function<void()>> jobs_;
  int pending_ = 0;
  std::thread thread_;
};

}  // namespace

namespace {
void evalLocked(const std::vector<Array>& arrays) {
  std::lock_guard<std::recursive_mutex> lock(evalMutex());
  ++evalDepth;
  struct Leave {
    ~Leave() { --evalDepth; }
  } leave;
  auto tape = buildTape(arrays);
  std::vector<Array> outs;
  // Nodes run in tape order: a node's own memory is asked for first, its contents' later.
  constexpr std::size_t kNodeAhead = 8, kDataAhead = 4, kShapesAhead = 2;
  for (std::size_t i = 0; i < tape.size(); ++i) {
    if (i + kNodeAhead < tape.size() && tape[i + kNodeAhead]) prefetchNode(tape[i + kNodeAhead].get());
    if (i + kDataAhead < tape.size() && tape[i + kDataAhead]) prefetchNodeData(*tape[i + kDataAhead]);
    if (i + kShapesAhead < tape.size() && tape[i + kShapesAhead]) prefetchNodeShapes(*tape[i + kShapesAhead]);
    if (!tape[i]) continue;  // already run with an earlier node
    detail::expectProductsAfter(tape, i);
    if (detail::evalQuantizedSiblings(tape, i)) continue;
    auto n = std::move(tape[i]);
    runNode(std::move(n), outs);
  }
}
}  // namespace

void eval(const std::vector<Array>& arrays) {
  bool ready = true;
  for (const Array& a : arrays) {
    if (!a.valid()) throw Error::emptyArray();
    if (!a.desc().available()) ready = false;
  }
  if (ready) return;
  // A value read while a step is being recorded would be kept fixed by every replay of it.
  refuseReplayOutsideHole();
  // Wait for the jobs that compute scheduled arrays (not from inside an evaluation, which
  // holds the mutex those jobs need).
  if (evalDepth == 0) {
    std::unique_lock<std::mutex> lock(scheduleMutex());
    for (const Array& a : arrays) {
      jobEnded().wait(lock, [&] { return !isScheduled(a); });
    }
    // Computed by those jobs: done, without queueing behind the evaluation thread's next job
    // for the mutex.
    auto available = [](const Array& a) { return a.desc().available(); };
    if (std::all_of(arrays.begin(), arrays.end(), available)) return;
  }
  evalLocked(arrays);
}

void asyncEval(const std::vector<Array>& arrays) {
  std::vector<Array> pending;
  for (const Array& a : arrays) {
    if (!a.valid()) throw Error::emptyArray();
    if (a.desc().available()) continue;
    int expected = static_cast<int>(detail::Status::unevaluated);
    a.desc().status.compare_exchange_strong(expected, static_cast<int>(detail::Status::scheduled),
                                            std::memory_order_acq_rel);
    pending.push_back(a);
  }
  if (pending.empty()) return;
  AsyncEvaluator::instance().post([pending] {
    try {
      evalLocked(pending);
    } catch (...) {
      // Left unevaluated: the next eval() of these arrays recomputes and reports the failure.
    }
    {
      std::lock_guard<std::mutex> lock(scheduleMutex());
      for (const Array& a : pending) {
        int expected = static_cast<int>(detail::Status::scheduled);
        a.desc().status.compare_exchange_strong(
            expected, static_cast<int>(detail::Status::unevaluated), std::memory_order_acq_rel);
      }
    }
    jobEnded().notify_all();
  });
}

void synchronize() { AsyncEvaluator::instance().wait(); }

}  // namespace mx
