#include "platform/mlx/kernels/Copy.h"

#include <cstring>
#include <vector>

#include "platform/mlx/detail/Dispatch.h"
#include "platform/mlx/kernels/Elementwise.h"
#include "platform/mlx/kernels/Strided.h"

namespace mx::kernels {

int collapseAxes(int32_t* shape, int64_t** strides, int operands, int ndim) {
  int out = 0;
  for (int i = 0; i < ndim; ++i) {
    if (shape[i] == 1) continue;
    if (out > 0) {
      bool merge = true;
      for (int k = 0; k < operands; ++k) {
        if (strides[k][out - 1] != strides[k][i] * shape[i]) merge = false;
      }
      if (merge) {
        shape[out - 1] *= shape[i];
        for (int k = 0; k < operands; ++k) strides[k][out - 1] = strides[k][i];
        continue;
      }
    }
    shape[out] = shape[i];
    for (int k = 0; k < operands; ++k) strides[k][out] = strides[k][i];
    ++out;
  }
  return out;
}

namespace {

template <class S, class D>
void copyTyped(const S* src, const int64_t* ss, D* dst, const int64_t* ds, const int32_t* shape,
               int ndim) {
  if (ndim == 0) {
    *dst = detail::convert<D>(*src);
    return;
  }
  const int64_t n = shape[ndim - 1];
  const int64_t sInner = ss[ndim - 1], dInner = ds[ndim - 1];
  SmallCopy<int32_t> index(ndim);
  int64_t so = 0, dof = 0;
  while (true) {
    const S* sp = src + so;
    D* dp = dst + dof;
    if (sInner == 1 && dInner == 1) {
      for (int64_t i = 0; i < n; ++i) dp[i] = detail::convert<D>(sp[i]);
    } else {
      for (int64_t i = 0; i < n; ++i) dp[i * dInner] = detail::convert<D>(sp[i * sInner]);
    }
    int ax = ndim - 2;
    for (; ax >= 0; --ax) {
      if (++index[ax] < shape[ax]) {
        so += ss[ax];
        dof += ds[ax];
        break;
      }
      so -= ss[ax] * (shape[ax] - 1);
      dof -= ds[ax] * (shape[ax] - 1);
      index[ax] = 0;
    }
    if (ax < 0) return;
  }
}

// Rows shorter than this are copied by the element loop (a call per row would cost more).
constexpr std::size_t kMinRowCopyBytes = 64;

// The copy of a block whose axes are already merged (collapseAxes), on the calling thread.
void copyCollapsed(const void* src, Dtype srcType, const int64_t* ss, void* dst, Dtype dstType,
                   const int64_t* ds, const int32_t* sh, int r) {
  if (srcType == dstType && r == 1 && ss[0] == 1 && ds[0] == 1) {
    std::memcpy(dst, src, static_cast<std::size_t>(sh[0]) * size(srcType));
    return;
  }
  // A dense run between float32 and bfloat16 (activations to and from the float32 results of
  // the products): vector conversions with the element type's rounding.
  if (r == 1 && ss[0] == 1 && ds[0] == 1) {
    const auto n = static_cast<std::size_t>(sh[0]);
    if (srcType == Dtype::float32 && dstType == Dtype::bfloat16) {
      floatsToBfloat16(static_cast<const float*>(src), static_cast<uint16_t*>(dst), n);
      return;
    }
    if (srcType == Dtype::bfloat16 && dstType == Dtype::float32) {
      bfloat16ToFloats(static_cast<const uint16_t*>(src), static_cast<float*>(dst), n);
      return;
    }
  }
  // Rows of one type at a stride (a cache write: one row per head, each far from the next):
  // a plain copy per row, in about half the time of the element loop below, which is built
  // for the baseline instruction set.
  if (srcType == dstType && r == 2 && ss[1] == 1 && ds[1] == 1 &&
      static_cast<std::size_t>(sh[1]) * size(srcType) >= kMinRowCopyBytes) {
    const std::size_t rowBytes = static_cast<std::size_t>(sh[1]) * size(srcType);
    const int64_t es = static_cast<int64_t>(size(srcType));
    const auto* s = static_cast<const char*>(src);
    auto* d = static_cast<char*>(dst);
    for (int32_t i = 0; i < sh[0]; ++i) std::memcpy(d + i * ds[0] * es, s + i * ss[0] * es, rowBytes);
    return;
  }
  if (srcType == dstType && r == 0) {
    std::memcpy(dst, src, size(srcType));
    return;
  }
  // Same type: copy by element width, which keeps the number of instantiations small.
  if (srcType == dstType) {
    switch (size(srcType)) {
      case 1:
        copyTyped(static_cast<const uint8_t*>(src), ss, static_cast<uint8_t*>(dst), ds, sh, r);
        return;
      case 2:
        copyTyped(static_cast<const uint16_t*>(src), ss, static_cast<uint16_t*>(dst), ds, sh, r);
        return;
      case 4:
        copyTyped(static_cast<const uint32_t*>(src), ss, static_cast<uint32_t*>(dst), ds, sh, r);
        return;
      default:
        copyTyped(static_cast<const uint64_t*>(src), ss, static_cast<uint64_t*>(dst), ds, sh, r);
        return;
    }
  }
  detail::dispatchAll(srcType, "astype", [&](auto s) {
    using S = decltype(s);
    detail::dispatchAll(dstType, "astype", [&](auto d) {
      using D = decltype(d);
      copyTyped(static_cast<const S*>(src), ss, static_cast<D*>(dst), ds, sh, r);
    });
  });
}

}  // namespace

void copyStrided(const void* src, Dtype srcType, const int64_t* srcStrides, void* dst,
                 Dtype dstType, const int64_t* dstStrides, const int32_t* shape, int ndim) {
  int64_t total = 1;
  for (int i = 0; i < ndim; ++i) {
    if (shape[i] == 0) return;
    total *= shape[i];
  }
  SmallCopy<int32_t> sh(shape, ndim);
  SmallCopy<int64_t> ss(srcStrides, ndim), ds(dstStrides, ndim);
  int64_t* st[2] = {ss.data(), ds.data()};
  const int r = collapseAxes(sh.data(), st, 2, ndim);
  if (total < kMinParallelElements) {
    copyCollapsed(src, srcType, ss.data(), dst, dstType, ds.data(), sh.data(), r);
    return;
  }
  const int64_t si = static_cast<int64_t>(size(srcType)), di = static_cast<int64_t>(size(dstType));
  parallelBlocks(sh.data(), r, st, 2, [&](const int32_t* s, int n, const int64_t* base) {
    copyCollapsed(static_cast<const char*>(src) + base[0] * si, srcType, ss.data(),
                  static_cast<char*>(dst) + base[1] * di, dstType, ds.data(), s, n);
  });
}

void widenToFloats(const void* x, Dtype type, float* y, std::size_t n) {
  if (type == Dtype::bfloat16) {
    bfloat16ToFloats(static_cast<const uint16_t*>(x), y, n);
    return;
  }
  if (n == 0) return;
  const int64_t one = 1;
  const auto count = static_cast<int32_t>(n);
  copyStrided(x, type, &one, y, Dtype::float32, &one, &count, 1);
}

void narrowFloats(const float* x, void* y, Dtype type, std::size_t n) {
  if (type == Dtype::bfloat16) {
    floatsToBfloat16(x, static_cast<uint16_t*>(y), n);
    return;
  }
  if (n == 0) return;
  const int64_t one = 1;
  const auto count = static_cast<int32_t>(n);
  copyStrided(x, Dtype::float32, &one, y, type, &one, &count, 1);
}

}  // namespace mx::kernels
