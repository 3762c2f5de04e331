#include "platform/mlx/kernels/GatherQmm.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/mlx/detail/ArrayDesc.h"
#include "platform/mlx/kernels/Elementwise.h"
#include "platform/tasks/WorkerPool.h"

namespace mx::kernels {

// Defined in Quantized.avx2.cpp / Quantized.avx512.cpp: the register-tiled kernel the
// many-row products run.
void gemmPanelAvx2(const float* x, int64_t ldx, int rows, const float* panel, int k, float* c,
                   int64_t ldc, int cols);
void gemmPanelAvx512(const float* x, int64_t ldx, int rows, const float* panel, int k, float* c,
                     int64_t ldc, int cols);

namespace {

using PanelFn = void (*)(const float*, int64_t, int, const float*, int, float*, int64_t, int);
using FillFn = void (*)(const QuantizedMatrix&, int, int, int, float*);

// The kernel and panel width quantizedMatmul uses for the instruction set it was chosen for.
struct PanelKernels {
  PanelFn product = nullptr;
  FillFn fill = nullptr;
  int columns = 0;
};

PanelKernels panelKernels() {
  const std::string isa = quantizedKernelIsa();
  if (isa == "avx2") return {gemmPanelAvx2, fillPanelAffine4Avx2, 16};
  if (isa.rfind("avx512", 0) == 0) return {gemmPanelAvx512, fillPanelAffine4Avx512, 32};
  return {};
}

// Rows of x per task: runs of many rows are split so their panels spread over more threads,
// while a panel is decoded once per task (a small share of multiplying it with this many rows).
constexpr int kChunkRows = 128;

// Few-row products all of the same x rows and matrices of one layout (a decode step's gate
// and up banks with its shared expert) run as one group: x is prepared once instead of once
// a product, in the same single loop, and each result keeps the bits of its product alone.
// False, with nothing run, for any other set.
bool fewOfOneX(const std::vector<QuantizedProduct>& few) {
  const QuantizedProduct& a = few[0];
  if (few.size() == 1 || a.rows > kQmvMaxRows) return false;
  for (const QuantizedProduct& p : few) {
    if (p.x != a.x || p.xb != a.xb || p.rows != a.rows || p.ldo != p.m.n || p.m.k != a.m.k ||
        p.m.groupSize != a.m.groupSize || p.m.bits != a.m.bits || p.m.mode != a.m.mode ||
        p.m.scaleType != a.m.scaleType) {
      return false;
    }
  }
  std::vector<QuantizedMatrix> ms;
  std::vector<float*> outs;
  ms.reserve(few.size());
  outs.reserve(few.size());
  for (const QuantizedProduct& p : few) {
    ms.push_back(p.m);
    outs.push_back(p.out);
  }
  const int count = static_cast<int>(few.size());
  if (a.x) {
    quantizedMatmulGroup(ms.data(), outs.data(), count, a.x, a.rows);
  } else {
    quantizedMatmulGroup(ms.data(), outs.data(), count, a.xb, a.rows);
  }
  return true;
}

}  // namespace

bool fillsPanelDirectly(const QuantizedMatrix& m) {
  return m.mode == QMode::affine && m.bits == 4 && m.groupSize % 8 == 0 && m.k % m.groupSize == 0 &&
         m.scaleType != Dtype::uint8;
}

void quantizedMatmulRuns(const QuantizedProduct* products, int count) {
  const PanelKernels kernels = panelKernels();
  std::vector<QuantizedProduct> few;
  std::vector<const QuantizedProduct*> many;
  for (int i = 0; i < count; ++i) {
    const QuantizedProduct& p = products[i];
    if (p.rows <= 0 || p.m.n <= 0) continue;
    if (p.rows <= kQmvMaxRows || !kernels.product) {
      few.push_back(p);
    } else {
      many.push_back(&p);
    }
  }
  if (!few.empty() && !fewOfOneX(few)) quantizedMatmulBatch(few.data(), static_cast<int>(few.size()));
  if (many.empty()) return;
  // bfloat16 x widened once, all runs in one loop; first[i] counts the tasks before run i.
  std::vector<const float*> xs(many.size());
  std::vector<std::size_t> rowsBefore(many.size() + 1, 0), first(many.size() + 1, 0), chunks(many.size());
  std::size_t widened = 0, floats = 0;
  // A run whose bfloat16 rows another run before it has (the same x under the gate and the up
  // bank) reads that run's float copy.
  std::vector<std::size_t> sameAs(many.size());
  std::unordered_map<const uint16_t*, std::size_t> firstOf;
  for (std::size_t i = 0; i < many.size(); ++i) {
    const QuantizedProduct& p = *many[i];
    sameAs[i] = i;
    if (!p.x) {
      auto [it, fresh] = firstOf.try_emplace(p.xb, i);
      const QuantizedProduct& q = *many[it->second];
      if (!fresh && q.rows == p.rows && q.m.k == p.m.k) sameAs[i] = it->second;
    }
    const bool own = !p.x && sameAs[i] == i;
    rowsBefore[i + 1] = rowsBefore[i] + (own ? static_cast<std::size_t>(p.rows) : 0);
    if (own) widened += static_cast<std::size_t>(p.rows) * p.m.k;
    chunks[i] = (static_cast<std::size_t>(p.rows) + kChunkRows - 1) / kChunkRows;
    const std::size_t panels = (static_cast<std::size_t>(p.m.n) + kernels.columns - 1) / kernels.columns;
    first[i + 1] = first[i] + panels * chunks[i];
    floats = std::max(floats, static_cast<std::size_t>(kernels.columns) * p.m.k);
  }
  std::shared_ptr<detail::Buffer> hold;
  if (widened > 0) {
    hold = detail::allocate(widened * sizeof(float));
    std::vector<std::size_t> at(many.size(), 0);
    float* next = static_cast<float*>(hold->ptr);
    for (std::size_t i = 0; i < many.size(); ++i) {
      if (many[i]->x) continue;
      if (sameAs[i] != i) {
        at[i] = at[sameAs[i]];
        continue;
      }
      at[i] = static_cast<std::size_t>(next - static_cast<float*>(hold->ptr));
      next += static_cast<std::size_t>(many[i]->rows) * many[i]->m.k;
    }
    tasks::parallelFor(0, rowsBefore.back(), 16, [&](std::size_t r0, std::size_t r1) {
      std::size_t i = static_cast<std::size_t>(std::upper_bound(rowsBefore.begin(), rowsBefore.end(), r0) - rowsBefore.begin()) - 1;
      for (std::size_t r = r0; r < r1; ++i) {
        const std::size_t end = std::min(r1, rowsBefore[i + 1]);
        const QuantizedProduct& p = *many[i];
        if (!p.x && sameAs[i] == i && end > r) {
          const std::size_t k = static_cast<std::size_t>(p.m.k), from = r - rowsBefore[i];
          bfloat16ToFloats(p.xb + from * k, static_cast<float*>(hold->ptr) + at[i] + from * k, (end - r) * k);
        }
        r = end;
      }
    });
    for (std::size_t i = 0; i < many.size(); ++i) xs[i] = many[i]->x ? many[i]->x : static_cast<const float*>(hold->ptr) + at[i];
  } else {
    for (std::size_t i = 0; i < many.size(); ++i) xs[i] = many[i]->x;
  }
  // Tasks in run order, each run's panels in order and a panel's row chunks next to each
  // other, so a thread working through its part decodes each panel once.
  tasks::parallelFor(0, first.back(), 1, [&](std::size_t t0, std::size_t t1) {
    PanelScratch& s = panelScratch();
    s.fit(floats);
    std::size_t i = static_cast<std::size_t>(std::upper_bound(first.begin(), first.end(), t0) - first.begin()) - 1;
    std::size_t filledRun = many.size(), filledPanel = 0;
    for (std::size_t t = t0; t < t1; ++t) {
      while (t >= first[i + 1]) ++i;
      const QuantizedProduct& p = *many[i];
      const std::size_t local = t - first[i], panel = local / chunks[i];
      const int n0 = static_cast<int>(panel) * kernels.columns;
      const int cols = std::min(p.m.n - n0, kernels.columns);
      if (filledRun != i || filledPanel != panel) {
        if (fillsPanelDirectly(p.m)) {
          kernels.fill(p.m, n0, cols, kernels.columns, s.panel);
        } else {
          dequantizeRows(p.m, n0, n0 + cols, s.rows);
          fillPanel(s.rows, cols, p.m.k, kernels.columns, s.panel);
        }
        filledRun = i;
        filledPanel = panel;
      }
      const int r0 = static_cast<int>(local % chunks[i]) * kChunkRows;
      const int r1 = std::min(p.rows, r0 + kChunkRows);
      kernels.product(xs[i] + static_cast<std::size_t>(r0) * p.m.k, p.m.k, r1 - r0, s.panel, p.m.k,
                      p.out + static_cast<std::size_t>(r0) * p.ldo + n0, p.ldo, cols);
    }
  });
}

}  // namespace mx::kernels
