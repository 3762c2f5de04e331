#pragma once
// A graph recorded once and made again over new inputs without running the code that built it.
//
//   mx::StepCapture capture;                          // on the thread that builds the graph
//   mx::Array logits = model(tokens, &caches);        // built as always
//   auto recording = capture.finish({tokens}, {logits});   // null when it cannot be replayed
//   ...
//   mx::Array next = recording->replay({nextTokens})[0];  // the same nodes over new tokens
//
// A recording keeps each node's primitive and where its inputs come from: one of the given
// inputs, an earlier node, an array that was already evaluated when it was recorded (kept, as
// weights are), or a hole. A hole is code that must run again at every replay, such as a cache
// update or a position read from a cache: replayHole runs it and, while a capture is open on
// the thread, records it with its inputs. A replay calls the holes again in the order they were
// made, with the replayed inputs, and makes every other node again with its recorded primitive.
// A replayed graph therefore has the primitives, inputs and order of the built one and
// evaluates to the same bits.
//
// A hole's outputs may change their shape from one replay to the next (a growing cache's keys)
// only where they are read as the keys and values of an attention without a mask, whose output
// shape does not depend on them; finish() refuses a graph that reads them elsewhere.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/mlx/Array.h"

namespace mx {

namespace detail {
class StepRecorder;
}

using HoleFunction = std::function<std::vector<Array>(const std::vector<Array>&)>;

// How the outputs of a hole may differ between replays.
enum class HoleShapes { fixed, keysAndValues };

// Runs `fn(inputs)` and returns its outputs; records it as a hole when a capture is open.
std::vector<Array> replayHole(HoleFunction fn, const std::vector<Array>& inputs,
                              HoleShapes shapes = HoleShapes::fixed);

// Marks the open capture (if any) as not replayable: code that builds nodes from values that
// change from step to step outside any hole calls this.
void refuseReplay();
// The same, unless called from inside a hole: state a replay must update again (a cache's
// buffers and offset) calls this where it changes.
void refuseReplayOutsideHole();

class StepRecording {
 public:
  // The graph again over `inputs` (as many as were given to finish(), same shapes and dtypes),
  // unevaluated. The recording's holes run in their order.
  std::vector<Array> replay(const std::vector<Array>& inputs) const;

  std::size_t nodeCount() const { return items_.size() - holes_.size(); }
  std::size_t holeCount() const { return holes_.size(); }

 private:
  friend class StepCapture;
  friend class detail::StepRecorder;
  struct Ref {
    enum class Kind : std::uint8_t { input, constant, item };
    Kind kind;
    std::uint32_t index;
    std::uint32_t output;
  };
  // One output's shape (ndim dims from dims_[dim]) and dtype.
  struct Output {
    std::uint32_t dim;
    std::uint32_t ndim;
    Dtype dtype;
  };
  // The items' inputs, outputs and dims sit in three flat lists, read front to back by a
  // replay (and so fetched ahead by the processor), rather than in lists of each item's own.
  struct Item {
    std::shared_ptr<Primitive> primitive;  // null for a hole
    std::uint32_t hole = 0;
    std::uint32_t input = 0;  // its inputs: refs_[input, input + inputCount)
    std::uint32_t output = 0;  // its outputs: itemOutputs_[output, output + outputCount)
    std::uint16_t inputCount = 0;
    std::uint16_t outputCount = 0;
    bool siblings = false;
    bool followsInput = false;  // a type conversion: its shape is its input's
    std::uint32_t first = 0;  // its first output's place among the replay's values
  };
  Shape shapeOf(const Output& o) const;
  std::vector<Item> items_;
  std::vector<Ref> refs_;
  std::vector<Output> itemOutputs_;
  std::vector<std::int32_t> dims_;
  std::vector<HoleFunction> holes_;
  std::vector<Array> constants_;
  std::vector<Ref> outputs_;
  std::size_t valueCount_ = 0;  // outputs of every item
  std::vector<Shape> inputShapes_;
  std::vector<Dtype> inputDtypes_;
};

// Records holes made on this thread while it is alive (one capture per thread at a time).
class StepCapture {
 public:
  StepCapture();
  ~StepCapture();
  StepCapture(const StepCapture&) = delete;
  StepCapture& operator=(const StepCapture&) = delete;

  // The graph from `inputs` (arrays the graph reads that a replay replaces) to `outputs`,
  // before it is evaluated; null when something refused the replay or the graph reads a hole's
  // changing outputs where its shapes depend on them. Ends the capture.
  std::shared_ptr<const StepRecording> finish(const std::vector<Array>& inputs, const std::vector<Array>& outputs);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace mx
