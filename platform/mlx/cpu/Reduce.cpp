// evalCpu of reductions, arg-reductions, softmax, logsumexp, scans and sorting. Each kernel
// works on dense rows along the last axis; a strided input is first copied densely.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <utility>
#include <vector>

#include "platform/mlx/detail/ArrayDesc.h"
#include "platform/mlx/detail/Dispatch.h"
#include "platform/mlx/detail/OpsCommon.h"
#include "platform/mlx/detail/Primitives.h"
#include "platform/mlx/kernels/Copy.h"
#include "platform/tasks/WorkerPool.h"

namespace mx::detail {

namespace {

// A dense row-major copy of `a` in the axis order `perm` (or `a` itself when already dense).
struct DenseRows {
  // Points either into the source array's own storage or into `hold`, so in the first case the
  // source must outlive this struct.
  const char* ptr = nullptr;
  // Set only when a copy was made. Null means the rows are the input's own memory, which Softmax
  // checks before it tries to reuse the input as output.
  std::shared_ptr<Buffer> hold;
};

// perm[i] names the source axis that becomes axis i. For shape {2,3} with strides {3,1}, perm
// {1,0} gives shape {3,2} with strides {1,3}, which is not row-major, so the data is copied.
DenseRows denseInOrder(const Array& a, const std::vector<int>& perm) {
  Shape shape(perm.size());
  Strides st(perm.size());
  for (std::size_t i = 0; i < perm.size(); ++i) {
    shape[i] = a.shape()[perm[i]];
    st[i] = a.desc().strides[perm[i]];
  }
  DenseRows r;
  if (isRowContiguous(shape, st)) {
    r.ptr = dataPtr(a);
    return r;
  }
  r.hold = allocate(a.size() * size(a.dtype()));
  Strides dst = rowMajorStrides(shape);
  // Both sides are walked in the permuted shape, so the reordering comes from the source strides
  // alone; the dtype stays the same.
  kernels::copyStrided(dataPtr(a), a.dtype(), st.data(), r.hold->ptr, a.dtype(), dst.data(),
                       shape.data(), static_cast<int>(shape.size()));
  r.ptr = static_cast<const char*>(r.hold->ptr);
  return r;
}

DenseRows denseRows(const Array& a) {
  std::vector<int> perm(a.ndim());
  std::iota(perm.begin(), perm.end(), 0);
  return denseInOrder(a, perm);
}

// A scalar counts as one row of one element.
std::size_t lastDim(const Array& a) {
  return a.ndim() == 0 ? 1 : static_cast<std::size_t>(a.shape().back());
}

// Runs body(rowBegin, rowEnd) over `rows` rows of `width` elements, in parallel when large.
void forRows(std::size_t rows, std::size_t width,
             const std::function<void(std::size_t, std::size_t)>& body) {
  // Below 65536 elements, or with a single row, the work stays in one call on this thread. Rows
  // are never split, and `body` must write only to its own rows because ranges may run at the same
  // time.
  if (rows * width < (1u << 16) || rows < 2) {
    body(0, rows);
    return;
  }
  // Aims at about 16384 elements per chunk: width 1000 gives 16 rows, and a width above 16384
  // divides to 0 and is raised to one row.
  std::size_t grain = std::max<std::size_t>(1, (1u << 14) / std::max<std::size_t>(width, 1));
  tasks::parallelFor(0, rows, grain, body);
}

// Orders NaN after every number and treats two NaNs as equal. A plain < is no strict weak ordering
// once NaN is present, and the standard sorting algorithms need one.
template <class T>
bool lessNanLast(T x, T y) {
  if constexpr (std::is_floating_point_v<Acc<T>>) {
    Acc<T> a = static_cast<Acc<T>>(x), b = static_cast<Acc<T>>(y);
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a < b;
  } else {
    return x < y;
  }
}

}  // namespace

// Moves the reduced axes to the end so that one output element is one dense row. Shape {2,3,4}
// with axes {1} gives perm {0,2,1}, width 3 and 8 rows. The axes must be non-negative, since they
// are compared with plain indices and used to index the shape.
void Reduce::evalCpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) {
  const Array& in = inputs[0];
  Array& out = outputs[0];
  allocateOutput(out);
  std::vector<int> perm;
  std::size_t width = 1;
  for (int i = 0; i < in.ndim(); ++i) {
    if (std::find(axes.begin(), axes.end(), i) == axes.end()) perm.push_back(i);
  }
  for (int x : axes) {
    perm.push_back(x);
    width *= static_cast<std::size_t>(in.shape()[x]);
  }
  std::size_t rows = out.size();
  // These two write bool whatever the input dtype is, while the path below writes the input's own
  // type, so they are handled apart.
  if (op == ReduceOp::all || op == ReduceOp::any) {
    DenseRows d = denseInOrder(in, perm);
    bool* o = data<bool>(out);
    dispatchAll(in.dtype(), "reduce", [&](auto tag) {
      using T = decltype(tag);
      const T* p = reinterpret_cast<const T*>(d.ptr);
      for (std::size_t r = 0; r < rows; ++r) {
        // Starts from the identity, true for all and false for any, which is also the answer for a
        // row of width zero.
        bool acc = op == ReduceOp::all;
        for (std::size_t i = 0; i < width; ++i) {
          bool v = convert<bool>(p[r * width + i]);
          acc = op == ReduceOp::all ? (acc && v) : (acc || v);
        }
        o[r] = acc;
      }
    });
    return;
  }
  DenseRows d = denseInOrder(in, perm);
  // Bool is accumulated as int32_t and other types as Acc<T>, then cast back to T. Summing two
  // true values thus reaches 2 and is stored as true.
  dispatchAll(in.dtype(), "reduce", [&](auto tag) {
    using T = decltype(tag);
    using A = std::conditional_t<std::is_same_v<T, bool>, int32_t, Acc<T>>;
    const T* p = reinterpret_cast<const T*>(d.ptr);
    T* o = data<T>(out);
    forRows(rows, width, [&](std::size_t r0, std::size_t r1) {
      for (std::size_t r = r0; r < r1; ++r) {
        const T* row = p + r * width;
        A acc;
        switch (op) {
          case ReduceOp::sum: {
            acc = A(0);
            for (std::size_t i = 0; i < width; ++i) acc += static_cast<A>(row[i]);
            break;
          }
          case ReduceOp::prod: {
            acc = A(1);
            for (std::size_t i = 0; i < width; ++i) acc *= static_cast<A>(row[i]);
            break;
          }
          case ReduceOp::max: {
            // The seed is the row's first element, so max and min need a width of at least one,
            // unlike sum and prod.
            acc = static_cast<A>(row[0]);
            for (std::size_t i = 1; i < width; ++i) {
              A v = static_cast<A>(row[i]);
              if constexpr (std::is_floating_point_v<A>) {
                // Makes NaN sticky: {1, NaN, 3} yields NaN, whereas comparisons alone would skip
                // it and yield 3.
                if (std::isnan(v) || std::isnan(acc)) {
                  acc = std::numeric_limits<A>::quiet_NaN();
                  continue;
                }
              }
              if (v > acc) acc = v;
            }
            break;
          }
          // This is min, the remaining operation, since all and any have already returned.
          default: {
            acc = static_cast<A>(row[0]);
            for (std::size_t i = 1; i < width; ++i) {
              A v = static_cast<A>(row[i]);
              if constexpr (std::is_floating_point_v<A>) {
                if (std::isnan(v) || std::isnan(acc)) {
                  acc = std::numeric_limits<A>::quiet_NaN();
                  continue;
                }
              }
              if (v < acc) acc = v;
            }
            break;
          }
        }
        o[r] = static_cast<T>(acc);
      }
    });
  });
}

// Works along the last axis only and writes one uint32_t index per row, relative to the start of
// that row.
void ArgReduce::evalCpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) {
  const Array& in = inputs[0];
  Array& out = outputs[0];
  allocateOutput(out);
  DenseRows d = denseRows(in);
  std::size_t width = lastDim(in), rows = out.size();
  uint32_t* o = data<uint32_t>(out);
  dispatchAll(in.dtype(), "argmax", [&](auto tag) {
    using T = decltype(tag);
    using A = Acc<T>;
    const T* p = reinterpret_cast<const T*>(d.ptr);
    // The first index whose value beats every earlier one, from `first` on; an unordered
    // (NaN) value never beats and is never beaten, as in a plain running comparison.
    auto scan = [&](const T* row, std::size_t first, std::size_t last, std::size_t best, A bv) {
      for (std::size_t i = first; i < last; ++i) {
        A v = static_cast<A>(row[i]);
        // The strict comparison keeps the earliest of equal values, so the maximum of {3, 5, 5} is
        // at index 1.
        if (isMax ? (v > bv) : (v < bv)) {
          bv = v;
          best = i;
        }
      }
      return std::pair<std::size_t, A>{best, bv};
    };
    constexpr std::size_t kPart = std::size_t{1} << 14;
    for (std::size_t r = 0; r < rows; ++r) {
      const T* row = p + r * width;
      // Only a single row longer than 32768 elements is worth splitting; with several rows each
      // one is scanned serially.
      if (width <= 2 * kPart || rows > 1) {
        o[r] = static_cast<uint32_t>(scan(row, 1, width, 0, static_cast<A>(row[0])).first);
        continue;
      }
      // One long row (a vocabulary of logits): parts are scanned in parallel from their first
      // ordered value and merged in order, which gives the serial scan's answer.
      const std::size_t parts = (width + kPart - 1) / kPart;
      std::vector<std::pair<std::size_t, A>> best(parts);
      // Uses char because tasks write neighbouring entries concurrently; std::vector<bool> packs
      // them into shared words, which would be a data race.
      std::vector<char> found(parts, 0);
      tasks::parallelFor(0, parts, 1, [&](std::size_t q0, std::size_t q1) {
        for (std::size_t q = q0; q < q1; ++q) {
          std::size_t i = q * kPart, end = std::min(width, i + kPart);
          while (i < end && !(static_cast<A>(row[i]) == static_cast<A>(row[i]))) ++i;
          // A part holding nothing but NaN has no candidate and stays marked as not found, so the
          // merge skips it.
          if (i == end) continue;
          best[q] = scan(row, i + 1, end, i, static_cast<A>(row[i]));
          found[q] = 1;
        }
      });
      std::size_t index = 0;
      A bv = static_cast<A>(row[0]);
      // A NaN in the first position is never beaten in the serial scan, so the index stays 0 here
      // as well.
      if (bv == bv) {
        for (std::size_t q = 0; q < parts; ++q) {
          // Part 0 is taken as it is, because its scan began at the row's first element. Later
          // parts must be strictly better, so a tie across parts keeps the lower index.
          if (found[q] && (q == 0 || (isMax ? (best[q].second > bv) : (best[q].second < bv)))) {
            index = best[q].first;
            bv = best[q].second;
          }
        }
      }
      o[r] = static_cast<uint32_t>(index);
    }
  });
}

void Softmax::evalCpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) {
  const Array& in = inputs[0];
  Array& out = outputs[0];
  DenseRows d = denseRows(in);
  // Reusing the input is tried only if the rows were not copied. Writing in place works because
  // the maximum and the sum are complete before a row's first output is stored, and no element is
  // read again after its slot is written.
  if (!(d.hold == nullptr && tryDonate(in, out))) allocateOutput(out);
  // The max avoids a division by zero when the last axis is empty.
  std::size_t width = lastDim(in), rows = in.size() / std::max<std::size_t>(width, 1);
  dispatchFloat(in.dtype(), "softmax", [&](auto tag) {
    using T = decltype(tag);
    const T* p = reinterpret_cast<const T*>(d.ptr);
    T* o = data<T>(out);
    // Imprecise 16-bit softmax rounds every step to T, as the input-dtype computation does.
    const bool roundSteps = isHalf<T> && !precise;
    forRows(rows, width, [&](std::size_t r0, std::size_t r1) {
      // Scratch for one row at a time, local to the call so that parallel chunks do not share it.
      std::vector<float> e(width);
      for (std::size_t r = r0; r < r1; ++r) {
        const T* row = p + r * width;
        T* orow = o + r * width;
        if constexpr (std::is_same_v<T, double>) {
          // Subtracting the maximum makes the largest exponent 0, so exp cannot overflow. {1000,
          // 1001} becomes {-1, 0}, then about {0.368, 1}, and after division by 1.368 about
          // {0.269, 0.731}.
          double m = -std::numeric_limits<double>::infinity();
          for (std::size_t i = 0; i < width; ++i) m = std::max(m, row[i]);
          double s = 0;
          for (std::size_t i = 0; i < width; ++i) s += std::exp(row[i] - m);
          for (std::size_t i = 0; i < width; ++i) orow[i] = std::exp(row[i] - m) / s;
        } else {
          float m = -std::numeric_limits<float>::infinity();
          for (std::size_t i = 0; i < width; ++i) m = std::max(m, static_cast<float>(row[i]));
          float s = 0;
          for (std::size_t i = 0; i < width; ++i) {
            float x = static_cast<float>(row[i]) - m;
            if (roundSteps) x = static_cast<float>(T(x));
            float v = std::exp(x);
            if (roundSteps) v = static_cast<float>(T(v));
            e[i] = v;
            s += v;
            // The running sum is rounded after every addition, so the result depends on adding the
            // elements in index order.
            if (roundSteps) s = static_cast<float>(T(s));
          }
          float inv = 1.0f / s;
          if (roundSteps) inv = static_cast<float>(T(inv));
          for (std::size_t i = 0; i < width; ++i) orow[i] = static_cast<T>(e[i] * inv);
        }
      }
    });
  });
}

// Computes m + log(sum(exp(x - m))) with m the row maximum, which avoids overflow: {1000, 1000}
// gives 1000 + log(2), about 1000.693.
void LogSumExp::evalCpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) {
  const Array& in = inputs[0];
  Array& out = outputs[0];
  allocateOutput(out);
  DenseRows d = denseRows(in);
  std::size_t width = lastDim(in), rows = out.size();
  dispatchFloat(in.dtype(), "logsumexp", [&](auto tag) {
    using T = decltype(tag);
    using A = std::conditional_t<std::is_same_v<T, double>, double, float>;
    const T* p = reinterpret_cast<const T*>(d.ptr);
    T* o = data<T>(out);
    for (std::size_t r = 0; r < rows; ++r) {
      const T* row = p + r * width;
      A m = -std::numeric_limits<A>::infinity();
      for (std::size_t i = 0; i < width; ++i) m = std::max(m, static_cast<A>(row[i]));
      // An infinite maximum is the answer itself; going on would compute inf - inf, which is NaN.
      // A row that is empty or all -inf returns -inf here.
      if (std::isinf(m)) {
        o[r] = static_cast<T>(m);
        continue;
      }
      A s = 0;
      for (std::size_t i = 0; i < width; ++i) s += std::exp(static_cast<A>(row[i]) - m);
      o[r] = static_cast<T>(m + std::log(s));
    }
  });
}

// Runs a cumulative operation along the last axis, each row on its own, with the output in the
// input's element type.
void Scan::evalCpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) {
  const Array& in = inputs[0];
  Array& out = outputs[0];
  DenseRows d = denseRows(in);
  allocateOutput(out);
  std::size_t width = lastDim(in), rows = in.size() / std::max<std::size_t>(width, 1);
  dispatchNumeric(in.dtype(), "scan", [&](auto tag) {
    using T = decltype(tag);
    using A = Acc<T>;
    const T* p = reinterpret_cast<const T*>(d.ptr);
    T* o = data<T>(out);
    auto step = [&](A acc, A v) -> A {
      switch (op) {
        case ScanOp::sum:
          return static_cast<A>(acc + v);
        case ScanOp::prod:
          return static_cast<A>(acc * v);
        case ScanOp::max:
          return v > acc ? v : acc;
        default:
          return v < acc ? v : acc;
      }
    };
    // Reaches the output only as the first element of an exclusive max or min scan; otherwise the
    // accumulator is replaced by the first value visited.
    A init;
    switch (op) {
      case ScanOp::sum:
        init = A(0);
        break;
      case ScanOp::prod:
        init = A(1);
        break;
      case ScanOp::max:
        // Uses lowest() because min() is the smallest positive normal value for floating types.
        init = std::numeric_limits<A>::lowest();
        break;
      default:
        init = std::numeric_limits<A>::max();
        break;
    }
    for (std::size_t r = 0; r < rows; ++r) {
      const T* row = p + r * width;
      T* orow = o + r * width;
      A acc = init;
      for (std::size_t k = 0; k < width; ++k) {
        // Reverse visits the row from its end but still stores at the visited position: with width
        // 4, k = 0 maps to i = 3.
        std::size_t i = reverse ? width - 1 - k : k;
        A v = static_cast<A>(row[i]);
        // For a sum over {1, 2, 3}, inclusive gives {1, 3, 6}, exclusive gives {0, 1, 3} and
        // reversed exclusive gives {5, 3, 0}.
        if (inclusive) {
          acc = k == 0 ? v : step(acc, v);
          orow[i] = static_cast<T>(acc);
        } else {
          orow[i] = static_cast<T>(k == 0 ? (op == ScanOp::sum    ? A(0)
                                             : op == ScanOp::prod ? A(1)
                                                                  : init)
                                          : acc);
          // The value is folded in after the store, which is what keeps an element out of its own
          // exclusive result.
          acc = k == 0 ? v : step(acc, v);
        }
      }
    }
  });
}

// The sort and partition kinds write values of the input type, while the argsort and argpartition
// kinds write uint32_t positions within the row.
void Sort::evalCpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) {
  const Array& in = inputs[0];
  Array& out = outputs[0];
  DenseRows d = denseRows(in);
  allocateOutput(out);
  std::size_t width = lastDim(in), rows = in.size() / std::max<std::size_t>(width, 1);
  dispatchAll(in.dtype(), "sort", [&](auto tag) {
    using T = decltype(tag);
    const T* p = reinterpret_cast<const T*>(d.ptr);
    // The width is scaled by 8 because sorting costs more per element than a plain pass, so
    // threads come in from 8192 elements and chunks hold fewer rows.
    forRows(rows, width * 8, [&](std::size_t r0, std::size_t r1) {
      std::vector<T> vals(width);
      std::vector<uint32_t> idx(width);
      for (std::size_t r = r0; r < r1; ++r) {
        const T* row = p + r * width;
        switch (kind) {
          case SortKind::sort: {
            T* orow = data<T>(out) + r * width;
            std::copy(row, row + width, orow);
            std::stable_sort(orow, orow + width, lessNanLast<T>);
            break;
          }
          case SortKind::partition: {
            T* orow = data<T>(out) + r * width;
            std::copy(row, row + width, orow);
            // Only slot kth is guaranteed to hold its sorted value, with nothing greater before it
            // and nothing smaller after it. {4, 1, 3} with kth 1 puts 3 in the middle.
            std::nth_element(orow, orow + kth, orow + width, lessNanLast<T>);
            break;
          }
          case SortKind::argsort:
          case SortKind::argpartition: {
            uint32_t* orow = data<uint32_t>(out) + r * width;
            // Positions are rearranged instead of values, so the row stays unchanged while the
            // comparator reads through it.
            std::iota(orow, orow + width, 0u);
            // Equal values are ordered by position, so {2, 1, 2} sorts to {1, 0, 2}. This makes
            // the order total, which fixes the index at slot kth even though nth_element is not
            // stable.
            auto cmp = [&](uint32_t a, uint32_t b) {
              if (lessNanLast<T>(row[a], row[b])) return true;
              if (lessNanLast<T>(row[b], row[a])) return false;
              return a < b;
            };
            if (kind == SortKind::argsort) {
              std::stable_sort(orow, orow + width, cmp);
            } else {
              std::nth_element(orow, orow + kth, orow + width, cmp);
            }
            break;
          }
        }
      }
    });
  });
}

}  // namespace mx::detail
