// evalCpu of matrix products: float32 through OpenBLAS sgemm, float64 through dgemm, the
// 16-bit floats converted to float32 around sgemm (float32 accumulation).
#include <cblas.h>

#include <algorithm>
#include <vector>

#include "platform/mlx/detail/ArrayDesc.h"
#include "platform/mlx/detail/Dispatch.h"
#include "platform/mlx/detail/OpsCommon.h"
#include "platform/mlx/detail/Primitives.h"
#include "platform/mlx/kernels/Copy.h"
#include "platform/mlx/kernels/Gemm.h"
#include "platform/tasks/WorkerPool.h"

namespace mx::kernels {

int boundBlasThreads() {
  // OpenBLAS sizes its own pool from the cores (or its environment) when it loads; the
  // process-wide pool's loop width (its workers and the calling thread) bounds it instead, so
  // ORVEK_THREADS bounds every thread pool in the process.
  static const int threads = [] {
    const int n = static_cast<int>(tasks::WorkerPool::shared().size()) + 1;
    openblas_set_num_threads(n);
    return n;
  }();
  return threads;
}

void sgemm(bool transA, bool transB, int m, int n, int k, float alpha, const float* a, int lda,
           const float* b, int ldb, float beta, float* c, int ldc) {
  // A product large enough for OpenBLAS to thread gets the cores its threads need.
  boundBlasThreads();
  if (static_cast<int64_t>(m) * n * k >= (int64_t{1} << 21)) tasks::WorkerPool::shared().park();
  cblas_sgemm(CblasRowMajor, transA ? CblasTrans : CblasNoTrans, transB ? CblasTrans : CblasNoTrans,
              m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}

}  // namespace mx::kernels

namespace mx::detail {

namespace {

// A matrix operand as BLAS wants it: pointer, transposed flag and leading dimension.
struct Operand {
  const void* ptr;
  bool trans;
  int ld;
};

// Converted operands and results of one thread's products. Every product writes all of the
// elements it reads, so a buffer only grows (never cleared); buffers above kKeptElements are
// let go after the product that needed them.
template <class T>
class Scratch {
 public:
  static constexpr std::size_t kKeptElements = std::size_t{1} << 20;
  // role: 0 and 1 the operands, 2 the result.
  explicit Scratch(int role) : buffer_(kept(role)) {}
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() {
    if (buffer_.size() > kKeptElements) std::vector<T>().swap(buffer_);
  }
  T* get(std::size_t n) {
    if (buffer_.size() < n) buffer_.resize(n);
    return buffer_.data();
  }

 private:
  static std::vector<T>& kept(int role) {
    static thread_local std::vector<T> buffers[3];
    return buffers[role];
  }
  std::vector<T>& buffer_;
};

// Views the last two axes of a (rows x cols, element strides sr, sc) for BLAS, or copies
// into `scratch` (dense, dtype `as`) when the layout does not allow it or a conversion is due.
// A transposed dense source converts in its own order and goes to BLAS transposed.
template <class T>
Operand matrixOperand(const char* base, Dtype dtype, int64_t sr, int64_t sc, int rows, int cols,
                      Scratch<T>& scratch) {
  Dtype want = DtypeOf<T>::value;
  if (dtype == want) {
    if (sc == 1 && (sr >= cols || rows == 1))
      return {base, false, static_cast<int>(std::max<int64_t>(sr, cols))};
    if (sr == 1 && (sc >= rows || cols == 1))
      return {base, true, static_cast<int>(std::max<int64_t>(sc, rows))};
  }
  T* to = scratch.get(static_cast<std::size_t>(rows) * cols);
  if (sr == 1 && sc == rows && rows > 1 && cols > 1) {
    Shape shape{cols, rows};
    Strides dense{rows, 1};
    kernels::copyStrided(base, dtype, dense.data(), to, want, dense.data(), shape.data(), 2);
    return {to, true, rows};
  }
  Shape shape{rows, cols};
  Strides src{sr, sc}, dst{cols, 1};
  kernels::copyStrided(base, dtype, src.data(), to, want, dst.data(), shape.data(), 2);
  return {to, false, cols};
}

template <class T>
void gemm(bool ta, bool tb, int m, int n, int k, const T* a, int lda, const T* b, int ldb, T* c,
          int ldc) {
  if constexpr (std::is_same_v<T, double>) {
    kernels::boundBlasThreads();
    cblas_dgemm(CblasRowMajor, ta ? CblasTrans : CblasNoTrans, tb ? CblasTrans : CblasNoTrans, m, n,
                k, 1.0, a, lda, b, ldb, 0.0, c, ldc);
  } else {
    kernels::sgemm(ta, tb, m, n, k, 1.0f, a, lda, b, ldb, 0.0f, c, ldc);
  }
}

// One product of the pairs: `rows` rows of a from element offset `aAt` on (row stride
// `aRow`), b's matrix at `bAt`, into the output's rows from `outRow` on.
struct Job {
  int64_t aAt, bAt, aRow;
  int rows;
  std::size_t outRow;
};

template <class T>
void runJobs(const Array& a, const Array& b, Array& out, const std::vector<Job>& jobs) {
  int k = a.shape(-1), n = b.shape(-1);
  const int64_t* bs = b.desc().strides.data() + b.ndim() - 2;
  const int64_t aCol = a.desc().strides[a.ndim() - 1];
  std::size_t ai = size(a.dtype()), bi = size(b.dtype());
  bool direct = out.dtype() == DtypeOf<T>::value;
  Scratch<T> sa(0), sb(1), sc(2);
  for (const Job& job : jobs) {
    const int m = job.rows;
    const char* pa = dataPtr(a) + job.aAt * static_cast<int64_t>(ai);
    const char* pb = dataPtr(b) + job.bAt * static_cast<int64_t>(bi);
    T* pc = direct ? data<T>(out) + job.outRow * static_cast<std::size_t>(n) : sc.get(static_cast<std::size_t>(m) * n);
    if (k == 0) {
      std::fill(pc, pc + static_cast<std::size_t>(m) * n, T(0));
    } else {
      Operand oa = matrixOperand<T>(pa, a.dtype(), job.aRow, aCol, m, k, sa);
      Operand ob = matrixOperand<T>(pb, b.dtype(), bs[0], bs[1], k, n, sb);
      gemm<T>(oa.trans, ob.trans, m, n, k, static_cast<const T*>(oa.ptr), oa.ld,
              static_cast<const T*>(ob.ptr), ob.ld, pc, n);
    }
    if (!direct) {
      Shape shape{m, n};
      Strides d{n, 1};
      kernels::copyStrided(pc, DtypeOf<T>::value, d.data(),
                           dataPtr(out) + job.outRow * static_cast<std::size_t>(n) * size(out.dtype()),
                           out.dtype(), d.data(), shape.data(), 2);
    }
  }
}

template <class T>
void batchedProduct(const Array& a, const Array& b, Array& out,
                    const std::vector<std::pair<int64_t, int64_t>>& pairs) {
  const int m = a.shape(-2);
  const int64_t aRow = a.desc().strides[a.ndim() - 2];
  std::vector<Job> jobs(pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    jobs[i] = {pairs[i].first, pairs[i].second, aRow, m, i * static_cast<std::size_t>(m)};
  }
  runJobs<T>(a, b, out, jobs);
}

// Element offsets of every batch matrix of `a` (batch axes are all but the last two).
std::vector<int64_t> batchOffsets(const Array& a) {
  int nb = a.ndim() - 2;
  Shape shape(a.shape().begin(), a.shape().begin() + nb);
  std::size_t count = shapeSize(shape);
  std::vector<int64_t> off(count, 0);
  std::vector<int32_t> idx(nb, 0);
  for (std::size_t i = 0; i < count; ++i) {
    int64_t o = 0;
    for (int d = 0; d < nb; ++d) o += idx[d] * a.desc().strides[d];
    off[i] = o;
    for (int d = nb - 1; d >= 0; --d) {
      if (++idx[d] < shape[d]) break;
      idx[d] = 0;
    }
  }
  return off;
}

void runProduct(const Array& a, const Array& b, Array& out,
                const std::vector<std::pair<int64_t, int64_t>>& pairs) {
  if (out.dtype() == Dtype::float64) {
    batchedProduct<double>(a, b, out, pairs);
  } else if (isFloating(out.dtype())) {
    batchedProduct<float>(a, b, out, pairs);
  } else {
    throw Error::unsupportedDtype("matmul", toString(out.dtype()));
  }
}

}  // namespace

void Matmul::evalCpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) {
  const Array& a = inputs[0];
  const Array& b = inputs[1];
  Array& out = outputs[0];
  allocateOutput(out);
  if (out.size() == 0) return;
  auto oa = batchOffsets(a), ob = batchOffsets(b);
  std::vector<std::pair<int64_t, int64_t>> pairs(oa.size());
  for (std::size_t i = 0; i < oa.size(); ++i) pairs[i] = {oa[i], ob[i]};
  runProduct(a, b, out, pairs);
}

void GatherMm::evalCpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) {
  const Array& a = inputs[0];
  const Array& b = inputs[1];
  Array& out = outputs[0];
  allocateOutput(out);
  if (out.size() == 0) return;
  auto la = inputs[2].toVector<int64_t>();
  auto lb = inputs[3].toVector<int64_t>();
  int64_t na = a.shape()[0], nb = b.shape()[0];
  if (sortedRhs && isFloating(out.dtype())) {
    // Each run of one b matrix whose a matrices follow each other in memory as rows (one-row
    // matrices, or matrices stored back to back) is one product reading that matrix once.
    const int m = a.shape(1);
    const int64_t batch = a.desc().strides[0], row = a.desc().strides[1];
    const bool joinable = m == 1 || batch == m * row;
    std::vector<Job> jobs;
    for (std::size_t i = 0; i < la.size();) {
      const int64_t x = std::clamp<int64_t>(la[i], 0, na - 1), y = std::clamp<int64_t>(lb[i], 0, nb - 1);
      std::size_t end = i + 1;
      while (joinable && end < la.size() && std::clamp<int64_t>(lb[end], 0, nb - 1) == y &&
             std::clamp<int64_t>(la[end], 0, na - 1) == x + static_cast<int64_t>(end - i)) {
        ++end;
      }
      jobs.push_back({x * batch, y * b.desc().strides[0], m == 1 ? batch : row, static_cast<int>((end - i) * m),
                      i * static_cast<std::size_t>(m)});
      i = end;
    }
    if (out.dtype() == Dtype::float64) {
      runJobs<double>(a, b, out, jobs);
    } else {
      runJobs<float>(a, b, out, jobs);
    }
    return;
  }
  std::vector<std::pair<int64_t, int64_t>> pairs(la.size());
  for (std::size_t i = 0; i < la.size(); ++i) {
    int64_t x = std::clamp<int64_t>(la[i], 0, na - 1), y = std::clamp<int64_t>(lb[i], 0, nb - 1);
    pairs[i] = {x * a.desc().strides[0], y * b.desc().strides[0]};
  }
  runProduct(a, b, out, pairs);
}

}  // namespace mx::detail
