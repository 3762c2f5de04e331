#pragma once
// Float32 matrix product on row-major operands (OpenBLAS underneath).

namespace mx::kernels {

// Bounds OpenBLAS's threads by the process-wide worker pool's loop width (ORVEK_THREADS) the
// first time it is called, and returns that width. Every product below calls it first.
int boundBlasThreads();

// c[m, n] = alpha * op(a) @ op(b) + beta * c
void sgemm(bool transA, bool transB, int m, int n, int k, float alpha, const float* a, int lda,
           const float* b, int ldb, float beta, float* c, int ldc);

}  // namespace mx::kernels
