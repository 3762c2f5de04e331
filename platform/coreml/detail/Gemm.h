#pragma once
// Single-precision matrix products for the runtime. Products with few rows (the usual case
// for one utterance: frames x features) run on our own register-tiled kernels (AVX-512 6 x 64,
// or AVX2, chosen at start-up; plain C++ otherwise), split over the worker pool by column panels;
// large ones go to OpenBLAS. The right-hand side is packed into column panels; constant
// weights are packed once, at load. One to three rows go to the few-row kernels of Gemv.h.
//
//   C[M, N] = A[M, K] * B[K, N] (+ bias[N]) (+ C when accumulating)

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace coreml::detail {

struct GemmKernel;

struct PackedB {
  std::int64_t k = 0, n = 0;
  int nr = 16;                          // panel width of the kernel that packed it
  std::shared_ptr<float> data;          // panels of [k][nr], zero-padded past n
  std::shared_ptr<std::uint16_t> half;  // the same panels as halves, when data is null
};

// B is logical [K, N]; with `transposed` it is stored as [N, K] (row stride ldb either way).
PackedB packB(const float* b, std::int64_t k, std::int64_t n, std::int64_t ldb, bool transposed);

// Called on each finished block of C while it is still in cache: rows [r0, r0 + rows) and
// columns [n0, n0 + cols). A fused epilogue (activation, scale, residual) runs here.
using TileHook = std::function<void(std::int64_t r0, int rows, std::int64_t n0, int cols)>;

// Constant weights, packed once at load: as halves when every value is exactly a half (weights
// a bundle stores as fp16), so a product reads half the bytes and widens them in the kernel,
// with the same results; as floats otherwise.
PackedB packWeights(const float* b, std::int64_t k, std::int64_t n, std::int64_t ldb, bool transposed);
PackedB packWeights(const GemmKernel& kernel, const float* b, std::int64_t k, std::int64_t n, std::int64_t ldb, bool transposed);

// C = A * packed B (+ bias per column) (+ C when `accumulate`). A is [M, K] with row stride lda.
void gemmPacked(std::int64_t m, const float* a, std::int64_t lda, const PackedB& b, float* c, std::int64_t ldc,
                const float* bias, bool accumulate, const TileHook* hook = nullptr);

// General form: picks our kernels or OpenBLAS by size. transA/transB as in BLAS.
void sgemm(bool transA, bool transB, std::int64_t m, std::int64_t n, std::int64_t k, const float* a, std::int64_t lda,
           const float* b, std::int64_t ldb, float* c, std::int64_t ldc, const float* bias = nullptr, bool accumulate = false);

// Kernel entry points per instruction set (tile of up to `mr` rows and one panel).
struct GemmKernel {
  int mr, nr;
  void (*tile)(int rows, const float* a, std::int64_t lda, const float* panel, std::int64_t k, float* c, std::int64_t ldc,
               int cols, const float* bias, bool accumulate);
  void (*tileHalf)(int rows, const float* a, std::int64_t lda, const std::uint16_t* panel, std::int64_t k, float* c,
                   std::int64_t ldc, int cols, const float* bias, bool accumulate);
  // With a size, a product runs in blocks of a few panels by a group of rows that fit together
  // in a core's L2 cache of that many bytes, each block's rows taken against its panels in
  // turn; without, each work item is one panel against all its rows. The sums are the same.
  std::int64_t l2Bytes = 0;
  // A full panel (nr columns) read straight from a signal instead of from packed panels: row q
  // of B is x + (q / taps) * ldx + (q % taps) * dilation, nr consecutive values, for
  // q < channels * taps (a 1-D stride-1 convolution's unfolded input, without unfolding it).
  // C = A * B + 0, overwritten: the sums of `tile` on the unfolded panel, bit for bit. Null
  // where the kernel set has none; callers then unfold.
  void (*tileTaps)(int rows, const float* a, std::int64_t lda, const float* x, std::int64_t ldx, std::int64_t dilation,
                   std::int64_t channels, std::int64_t taps, float* c, std::int64_t ldc) = nullptr;
};
const GemmKernel& gemmKernel();
// Makes gemmKernel() return `kernel` (nullptr: the one chosen at start-up), so tests can run the
// ops on every kernel the CPU can run. Weights packed at load keep their kernel's panel width:
// set it before a model is loaded, while no prediction runs.
void setGemmKernelForTesting(const GemmKernel* kernel);
GemmKernel gemmKernelScalar();
// The same product with a given kernel (tests compare every kernel the CPU can run).
PackedB packB(const GemmKernel& kernel, const float* b, std::int64_t k, std::int64_t n, std::int64_t ldb, bool transposed);
void gemmPacked(const GemmKernel& kernel, std::int64_t m, const float* a, std::int64_t lda, const PackedB& b, float* c,
                std::int64_t ldc, const float* bias, bool accumulate, const TileHook* hook = nullptr);
GemmKernel gemmKernelAvx512();
GemmKernel gemmKernelAvx512Wide();  // 6 rows x 64 columns
GemmKernel gemmKernelAvx2();

}  // namespace coreml::detail
