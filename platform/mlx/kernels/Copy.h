#pragma once
// Strided n-d copy with element conversion: the kernel behind astype, contiguous copies,
// broadcasting materialisation, concatenation and slice updates.

#include <cstddef>
#include <cstdint>

#include "platform/mlx/Dtype.h"

namespace mx::kernels {

// Copies the elements of an n-d block of `shape` from `src` to `dst`, each addressed by its
// own element strides, converting from srcType to dstType.
void copyStrided(const void* src, Dtype srcType, const int64_t* srcStrides, void* dst,
                 Dtype dstType, const int64_t* dstStrides, const int32_t* shape, int ndim);

// n dense values of `type` widened to floats, and n floats rounded to `type`, with
// copyStrided's roundings (bfloat16 through its vector lanes).
void widenToFloats(const void* x, Dtype type, float* y, std::size_t n);
void narrowFloats(const float* x, void* y, Dtype type, std::size_t n);

// Merges adjacent axes that are contiguous in every operand; returns the new rank.
// shape and each strides array are rewritten in place; axes of size 1 are dropped.
int collapseAxes(int32_t* shape, int64_t** strides, int operands, int ndim);

}  // namespace mx::kernels
