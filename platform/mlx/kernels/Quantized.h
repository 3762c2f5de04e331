#pragma once
// Pointer-level kernels of quantization: packing, (de)quantization of rows and the quantized
// matrix-vector / small-batch product. Layout, for a matrix of n rows by k columns:
//   w      uint32 [n, k * bits / 32], each row one little-endian, LSB-first bit stream;
//   scales [n, k / groupSize] (affine: float16/bfloat16/float32; fp modes: uint8 codes);
//   biases same shape and dtype as scales (affine only).
// Each group of `groupSize` weights along a row shares one scale (and bias).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/mlx/Dtype.h"

namespace tasks {
struct NextLoop;
}  // namespace tasks

namespace mx::kernels {

enum class QMode { affine, mxfp4, mxfp8, nvfp4 };

struct QuantizedMatrix {
  const uint32_t* w = nullptr;
  const void* scales = nullptr;
  const void* biases = nullptr;
  Dtype scaleType = Dtype::float16;
  QMode mode = QMode::affine;
  int n = 0, k = 0, groupSize = 64, bits = 4;
  float globalScale = 1.0f;  // nvfp4: G / 2688 when a global scale is given
};

// Element codes.
float fp4Value(uint32_t code);      // E2M1, code 0..15
float fp8E4M3Value(uint32_t code);  // 0x7F decodes to 480 (no NaN)
uint8_t toFp8E4M3(float v);         // round to nearest even, saturating at +-448
float e8m0Value(uint32_t code);     // 2^(e-127), e = 0 gives 2^-127

// Writes codes [0, count) of `codes` (each < 2^bits) as an LSB-first stream into `out`
// (count * bits / 32 words, zeroed here).
void packCodes(const uint8_t* codes, std::size_t count, int bits, uint32_t* out);
uint32_t unpackCode(const uint32_t* row, std::size_t index, int bits);

// Affine quantization of one row of k floats (MLX's CPU algorithm); scales/biases written
// as float32 (the caller rounds them to the weight dtype).
void quantizeAffineRow(const float* w, int k, int groupSize, int bits, uint32_t* packed,
                       float* scales, float* biases);
// FP modes: scales written as uint8 codes. globalScale <= 0 means none (nvfp4 only).
void quantizeFpRow(const float* w, int k, QMode mode, float globalScale, uint32_t* packed,
                   uint8_t* scales);

// Dequantizes rows [n0, n1) into out [n1 - n0, k] float32 (s * q + b in float32).
void dequantizeRows(const QuantizedMatrix& m, int n0, int n1, float* out);

// A thread's buffers for the many-row kernel's panels (grow-only, 64-byte aligned): dequantised
// weight rows [columns, k] and the same rows transposed into the panel [k, columns].
struct PanelScratch {
  std::unique_ptr<float[]> storage;
  std::size_t capacity = 0;
  float* rows = nullptr;
  float* panel = nullptr;

  void fit(std::size_t floats) {
    const std::size_t aligned = (floats + 15) / 16 * 16;
    if (capacity < 2 * aligned) {
      capacity = 2 * aligned;
      storage.reset(new float[capacity + 16]);
    }
    auto base = reinterpret_cast<std::uintptr_t>(storage.get());
    rows = reinterpret_cast<float*>((base + 63) / 64 * 64);
    panel = rows + aligned;
  }
};
PanelScratch& panelScratch();  // the calling thread's

// Transposes rows [cols, k] into the panel [k, columns], zero past `cols`.
void fillPanel(const float* rows, int cols, int k, int columns, float* panel);

// out[i, j] = sum_c x[i, c] * W[j, c] for i < rows, j < m.n; x [rows, k] and out [rows, ldo]
// dense float32. Threaded; small row counts run the vectorised mat-vec kernels (weights
// dequantised in registers), larger ones a register-tiled product over weight panels each
// thread dequantises into its own cache (sgemm over dequantised tiles where the processor has
// neither AVX2 nor AVX-512).
//
// A product whose result is wanted in another type (bfloat16, float16) also names it in
// `narrowed`: [rows, ldo] of narrowed.dtype, rounded from out as copyStrided rounds, out holding
// the float results as well. Each piece of the output is rounded on the thread that computed
// it, right after the kernel wrote it. Out may be null with `narrowed`: the float results then
// never leave the threads' caches (nor, with few rows, is there a float copy of the output).
struct NarrowedOutput {
  void* data = nullptr;  // null: out is the result
  Dtype dtype = Dtype::float32;
};
void quantizedMatmul(const QuantizedMatrix& m, const float* x, int rows, float* out, int ldo,
                     NarrowedOutput narrowed = {});
// The same product of bfloat16 x [rows, k] (bits), with the results of its float32 widening bit
// for bit: a one-row product takes the integer digits of x straight from it where the kernel
// set can, others widen it first.
void quantizedMatmul(const QuantizedMatrix& m, const uint16_t* x, int rows, float* out, int ldo,
                     NarrowedOutput narrowed = {});

// Products of at most this many rows run the one-row kernels (each row read against the
// weights in turn); more rows run the many-row kernels, which compute each row the same way
// whatever the number of rows.
constexpr int kQmvMaxRows = 16;

// Several products of the same x in one pass over the worker pool: out[i] = x * ms[i]^T, each
// [rows, ms[i].n] dense. Every matrix has the same k, group size, bits, mode and scale dtype.
// narrowed, when given, holds one entry per matrix, as in quantizedMatmul (outs[i] may be null
// with it). Each result has the bits of its product alone.
void quantizedMatmulGroup(const QuantizedMatrix* ms, float* const* outs, int count,
                          const float* x, int rows, const NarrowedOutput* narrowed = nullptr);
// The same of bfloat16 x (bits), as quantizedMatmul takes it.
void quantizedMatmulGroup(const QuantizedMatrix* ms, float* const* outs, int count,
                          const uint16_t* x, int rows, const NarrowedOutput* narrowed = nullptr);

// An MLP's gate and up products of one x and their gated combination in one pass over the
// worker pool: y = combine(gate, up) for gate = x * gate^T and up = x * up^T, each rounded to
// `type` (float32, bfloat16 or float16) as quantizedMatmul's narrowed output rounds it. With
// at most kQmvMaxRows rows each thread computes the same output columns of both products,
// rounds them, combines them there and writes only y [rows, gate.n] of `type`: neither product
// leaves its cache (more rows: the two products as quantizedMatmulGroup runs them, then the
// combination). `combine`
// works element by element (it is called on runs of a row). gate and up have the same shape,
// group size, bits, mode and scale dtype. x is float32 (x) or bfloat16 bits (xb, x null), as
// quantizedMatmul takes it; y has the bits of the two products followed by `combine`.
using GatedCombineFn = void (*)(const char* gate, const char* up, char* y, std::size_t n, Dtype type);
void quantizedGatedMatmul(const QuantizedMatrix& gate, const QuantizedMatrix& up, const float* x,
                          const uint16_t* xb, int rows, void* y, Dtype type, GatedCombineFn combine);

// Independent products out_i = x_i * m_i^T (a gathered product's pairs, or its runs of one
// matrix) in one pass: every product of at most kQmvMaxRows rows shares one loop over the
// worker pool (a chunk may span the end of one product and the start of the next), larger
// ones run threaded one after another. x_i is float32 (x) or bfloat16 bits (xb), [rows, k]
// dense; out_i [rows, ldo] float32. The entries must stay alive and unmoved during the call.
struct QuantizedProduct {
  QuantizedMatrix m;
  const float* x = nullptr;
  const uint16_t* xb = nullptr;
  int rows = 0;
  float* out = nullptr;
  int ldo = 0;
};
void quantizedMatmulBatch(const QuantizedProduct* products, int count);

// Names the few-row product (one matrix, or several of one x as quantizedMatmulGroup runs them)
// the calling thread will run after its next one: while that next one runs, each pool thread
// that takes part in it brings the start of its own part of these weights into its cache, so
// the product after it starts on warm lines. A hint: no result changes. The next few-row
// product on this thread consumes it; at most 4 matrices.
void expectNextProducts(const QuantizedMatrix* ms, int count, int rows);
// The same for the gated pair quantizedGatedMatmul will run next.
void expectNextGatedProducts(const QuantizedMatrix& gate, const QuantizedMatrix& up, int rows);
// Names any loop (an attention's over its key-value cache) in place of the next products, as
// expectNextProducts does; its spans are copied (up to tasks::NextLoop::kMaxSpans).
void expectNextLoop(const tasks::NextLoop& loop);
// Hands what was named for after the next loop to a loop other than a product (the loop
// then names it itself) and clears it; false when nothing was named. The spans stay valid
// until the next expectation on this thread.
bool takeExpectedLoop(tasks::NextLoop& loop);

// The same product for output columns [n0, n1) only, on the calling thread (for callers that
// split the work themselves, and for measuring one core).
void quantizedMatmulRows(const QuantizedMatrix& m, const float* x, int rows, float* out, int ldo,
                         int n0, int n1);

// The many-row product (rows > 16) of bfloat16 x [rows, k] with affine codes of up to 8 bits,
// with bfloat16 dot products where the processor has them: each code times x is exact, sums
// are float32 and each group's scale and bias apply once to its sum. False (nothing written)
// where that kernel does not apply.
bool quantizedMatmulBf16(const QuantizedMatrix& m, const uint16_t* x, int rows, float* out, int ldo);
// Whether quantizedMatmulBf16 applies to m and that many rows.
bool bf16ProductApplies(const QuantizedMatrix& m, int rows);

// The register-tiled kernel of the many-row products on dense float32 weights: out[i, j] =
// x[i] . w[j] for x [rows, k], w [n, k], out [rows, ldo]; threaded. False (nothing written)
// where the processor has no such kernel. The dense rate the quantized products compare with.
bool denseMatmulTransposed(const float* x, int rows, const float* w, int n, int k, float* out,
                           int ldo);

// The instruction set the kernels were chosen for ("avx512bf16", "avx512vnni", "avx512", "avx2"
// or "generic").
const char* quantizedKernelIsa();
// Switches the kernels to another instruction set (for tests and benchmarks); false when the
// processor lacks it. Not to be called while products run.
bool useQuantizedKernelIsa(const std::string& isa);

}  // namespace mx::kernels
