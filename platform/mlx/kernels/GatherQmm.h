#pragma once
// Quantized products of many matrices in one pass: the runs of a sorted gathered product (each
// run the rows of x that chose one matrix) as tiles of one weight panel by a chunk of a run's
// rows, spread over the worker pool together, so no run waits for the one before it.

#include "platform/mlx/kernels/Quantized.h"

namespace mx::kernels {

// out_i = x_i * m_i^T for every entry, as quantizedMatmulBatch computes them: products of at
// most kQmvMaxRows rows through it (or, when they all read the same x rows against matrices of
// one layout, as quantizedMatmulGroup, which prepares x once), the others as one loop over all
// their tiles. Each row of a many-row product is computed as quantizedMatmul computes it. The entries must stay alive
// and unmoved during the call.
void quantizedMatmulRuns(const QuantizedProduct* products, int count);

// The panel the many-row kernel multiplies: weight rows [n0, n0 + cols) of m decoded and
// transposed into panel [m.k, columns] (64-byte aligned), zero past `cols`. Affine 4-bit
// codes with groups of a multiple of 8 only (the caller checks fillsPanelDirectly).
bool fillsPanelDirectly(const QuantizedMatrix& m);
void fillPanelAffine4Avx2(const QuantizedMatrix& m, int n0, int cols, int columns, float* panel);
void fillPanelAffine4Avx512(const QuantizedMatrix& m, int n0, int cols, int columns, float* panel);

}  // namespace mx::kernels
