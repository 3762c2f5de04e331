#pragma once
// Evaluation of lazy arrays.
//
//   mx::eval({logits, cacheKeys});   // computes exactly the needed subgraph, waits
//   mx::asyncEval({nextToken});      // schedules it and returns; later reads wait for it
//
// Evaluating an evaluated array is a no-op apart from waiting for it. Evaluated arrays drop
// their inputs, so intermediates are freed with their last reference, and an input held only
// by the node being computed may lend its buffer to the output (in-place update).

#include <functional>
#include <vector>

#include "platform/mlx/Array.h"

namespace mx {

void eval(const std::vector<Array>& arrays);
inline void eval(const Array& a) { eval(std::vector<Array>{a}); }
template <class... A>
void eval(const Array& a, const Array& b, const A&... rest) {
  eval(std::vector<Array>{a, b, rest...});
}

// Queues the evaluation on the library's evaluation thread and returns at once. A failure is
// rethrown by the next eval() of the same arrays.
void asyncEval(const std::vector<Array>& arrays);
inline void asyncEval(const Array& a) { asyncEval(std::vector<Array>{a}); }

// Waits until every queued evaluation has finished.
void synchronize();

// Graph compilation: this backend runs the function as written (same results, no fusion).
template <class F>
F compile(F fn, bool shapeless = false) {
  (void)shapeless;
  return fn;
}

}  // namespace mx
