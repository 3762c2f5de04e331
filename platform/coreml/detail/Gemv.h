#pragma once
// Products of one to a few rows against weights packed for the GEMM (Gemm.h): a decode step,
// an LSTM step, a joint, a streaming encoder's single frame.
//
//   C[M, N] = A[M, K] * B (+ bias[N]) (+ C when accumulating),  M <= kGemvRows
//
// Such a product reads every weight once for only M multiply-adds, so it is bound by how fast
// the weights stream in. The kernels keep several independent sums per output vector (the
// k loop unrolled), so the adds never wait on each other and a core reads at its full rate.
// Weights of a few MB are shared with helpers from the worker pool (a helper for every 512 KB:
// one thread streams them at a fraction of what the memory gives) that the caller never waits
// for (a helper preempted on a loaded machine has its panels summed again by the caller), where
// that has been the faster way so far; weights of hundreds of MB go in pieces to the caller and
// every helper, or, where sharing has not paid, are split over the whole pool; a small product
// stays on the calling thread. Other few-row work between the products (attention heads) can
// go to the same helpers, which stay while the products come back to back.
// Panels of halves give exactly the sums of the same panels as floats.

#include <cstdint>

#include "platform/coreml/detail/Gemm.h"

namespace coreml::detail {

constexpr int kGemvRows = 3;

// Entry points per instruction set: `rows` <= kGemvRows rows of A against one panel of `nr`
// columns (of which `cols` are stored to C).
struct GemvKernel {
  int nr;
  // The same product over an unpacked B (GemvRaw.inc), all rows.
  void (*raw)(std::int64_t rows, const float* a, std::int64_t lda, const float* b, std::int64_t ldb, bool transposed,
              std::int64_t k, std::int64_t n, float* c, std::int64_t ldc, const float* bias, bool accumulate);
  void (*panel)(int rows, const float* a, std::int64_t lda, const float* panel, std::int64_t k, float* c, std::int64_t ldc,
                int cols, const float* bias, bool accumulate);
  void (*panelHalf)(int rows, const float* a, std::int64_t lda, const std::uint16_t* panel, std::int64_t k, float* c,
                    std::int64_t ldc, int cols, const float* bias, bool accumulate);
};

// The fastest kernel this CPU runs for panels `nr` wide (16, 32 or 64).
const GemvKernel& gemvKernel(int nr);
GemvKernel gemvKernelScalar(int nr);
GemvKernel gemvKernelAvx512();      // nr 32
GemvKernel gemvKernelAvx512Wide();  // nr 64
GemvKernel gemvKernelAvx2();    // nr 16

// C = A * B for m <= kGemvRows with B unpacked, logical [K, N] ([N, K] stored when transposed),
// on the calling thread.
void gemvRaw(std::int64_t m, std::int64_t n, std::int64_t k, const float* a, std::int64_t lda, const float* b,
             std::int64_t ldb, bool transposed, float* c, std::int64_t ldc, const float* bias, bool accumulate);

// Weight bytes from which a product is split over the pool (measured once, at first use; the
// largest value when splitting does not pay on this machine).
std::int64_t gemvSplitBytes();
// Whether splitting memory-bound work over the pool pays on this machine at all (the same
// measurement): where it does not, few-row products and attention heads stay on the caller.
bool splittingPays();
// Makes gemvSplitBytes() return `bytes` (0: the measured value), so tests reach both paths.
void setGemvSplitBytesForTesting(std::int64_t bytes);

// Weight bytes from which a product on the calling thread is shared with helpers from the pool
// that it never waits for (Gemv.cpp).
constexpr std::int64_t kGemvShareBytes = std::int64_t{2} << 20;
// Makes those helpers sleep `microseconds` before each panel (0: not at all), so tests see the
// caller take over the panels of late helpers.
void setGemvHelperDelayForTesting(int microseconds);
// Products shared with `helpers` helpers each, or all on the caller (0), instead of the way
// found faster on this machine so far (-1), so tests and benchmarks compare both in one run.
void setGemvHelpersForTesting(int helpers);

// At most `products` few-row products shared with helpers at a time (1 to 4; 4 by default), so
// benchmarks compare in one run.
void setGemvSharedAtOnceForTesting(int products);

// Runs piece(0) ... piece(pieces - 1), few-row work besides the products that each write only
// results of their own (the heads of one query's attention), on the calling thread and up to
// `helpers` of the helpers above, while sharing has been the faster way; returns once every
// piece is done. A piece must not throw.
void shareFewRowPieces(std::int64_t pieces, int helpers, const std::function<void(std::int64_t)>& piece);

// C = A * packed B as in gemmPacked, for m <= kGemvRows; the hook sees each panel's columns.
void gemvPacked(const GemvKernel& kernel, std::int64_t m, const float* a, std::int64_t lda, const PackedB& b, float* c,
                std::int64_t ldc, const float* bias, bool accumulate, const TileHook* hook = nullptr);

}  // namespace coreml::detail
