#pragma once
// The array library the language-model code runs on: MLX's semantics on the CPU.
//
//   #include "platform/mlx/MLX.h"
//   mx::Array x = mx::random::normal({1, 8, 64});
//   auto [wq, scales, biases] = mx::quantize(w, 64, 4);
//   mx::Array y = mx::quantizedMatmul(x, wq, scales, biases, true, 64, 4);
//   mx::eval(y);
//
// What it mirrors: MLX's C++ core (arrays, lazy graphs, ops, fast kernels, quantization,
// safetensors, memory counters) plus the nn layers, with lowerCamelCase names and the Swift
// labels as parameter names.
//
// Where things are:
//   Array.h, Dtype.h, Half.h   the array handle, dtypes and promotion, 16-bit float types
//   Ops.h                      element-wise, reductions, softmax, shapes, slicing, gather, sort,
//                              scans, matmul / addmm / gatherMm
//   Quantized.h                quantize, dequantize, quantizedMatmul, gatherQmm, fp8 helpers
//   Fast.h                     rmsNorm, layerNorm, rope, scaledDotProductAttention (+ reference)
//   Random.h                   keys, split, bits, uniform, normal, categorical, ...
//   Transforms.h, Memory.h     eval, asyncEval, synchronize; memory counters and limits
//   IO.h                       loadSafetensors, saveSafetensors
//   nn/Module.h, nn/Layers.h   Module trees, Linear/QuantizedLinear, Embedding/
//                              QuantizedEmbedding, RMSNorm, LayerNorm, RoPE, quantize(model)
//   Grad.h, nn/ValueAndGrad.h  vjp, grad, valueAndGrad (of arrays, of a module's parameters)
//   optimizers/Optimizers.h    SGD, Adam, AdamW;  nn/Losses.h  crossEntropy
//   Primitive.h                for writing a custom primitive (a kernel of one's own)
//
// Threading: one thread builds a graph at a time; evaluation is serialised internally and
// kernels use the shared worker pool.
// Deliberate divergences (collected here):
//  - host scalars are weak in every operation (MLX's Python rule), see Array.h;
//  - gather/scatter indices outside an axis are clamped instead of reading out of bounds;
//  - 16-bit floats accumulate in float32 (sums, norms, matmuls, quantized products) and rope
//    rotates in float32; only softmax(precise=false) rounds each step to the input dtype;
//  - the dynamic slice forms are named sliceDynamic / sliceUpdateDynamic (C++ overloading
//    with braced shapes would be ambiguous);
//  - gradients: none for packed quantized weights, sorts, scans, gatherMm, putAlongAxis,
//    asStrided or view (see Grad.h); module gradients come as a flat list by dotted path;
//  - no GPU: custom GPU kernels do not exist, compile() runs the function as written, the
//    wired limit is only recorded, deviceInfo() recommends no working-set size.

#include "platform/mlx/MLX.h"
//   mx::Array x = mx::random::normal({1, 8, 64});
//   auto [wq, scales, biases] = mx::quantize(w, 64, 4);
//   mx::Array y = mx::quantizedMatmul(x, wq, scales, biases, true, 64, 4);
//   mx::eval(y);
//
// What it mirrors: MLX's C++ core (arrays, lazy graphs, ops, fast kernels, quantization,
// safetensors, memory counters) plus the nn layers, with lowerCamelCase names.
// Threading: one thread builds a graph at a time; evaluation is serialised internally and
// kernels use the shared worker pool.
// Deliberate divergences (collected here):
//  - host scalars are weak in every operation (MLX's Python rule), see Array.h;
//  - gather/scatter indices outside an axis are clamped instead of reading out of bounds;
//  - accumulation is float32 for 16-bit floats everywhere (norms, sums, matmuls, rope).

#include "platform/mlx/Array.h"
#include "platform/mlx/Dtype.h"
#include "platform/mlx/Error.h"
#include "platform/mlx/Fast.h"
#include "platform/mlx/Grad.h"
#include "platform/mlx/IO.h"
#include "platform/mlx/Memory.h"
#include "platform/mlx/Ops.h"
#include "platform/mlx/Quantized.h"
#include "platform/mlx/Random.h"
#include "platform/mlx/Transforms.h"
#include "platform/mlx/nn/Layers.h"
#include "platform/mlx/nn/Losses.h"
#include "platform/mlx/nn/Module.h"
#include "platform/mlx/nn/ValueAndGrad.h"
#include "platform/mlx/optimizers/Optimizers.h"
