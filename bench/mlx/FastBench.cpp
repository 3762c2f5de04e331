// The fused kernels on the shapes of a 0.6B-parameter decoder (16 query heads and 8 key-value
// heads of dim 128, hidden 1024), each call built and evaluated through the lazy graph.
//
//   BM_DecodeAttention/layers:L/tk:T/bf16:B    one decode step's attention against a key-value
//       cache slice [1, 8, T, 128] of a [1, 8, 1024, 128] allocation, float32 or (B = 1) bfloat16
//       as the model folders keep it; L layers' caches are visited in turn, so with 28 the k/v
//       bytes come from memory rather than the cache.
//       bytes_per_second = k and v bytes read per second
//   BM_PrefillAttention/tq:N/causal:C   tq = tk = N, causal or without a mask
//   BM_RmsNorm/rows:R/dim:D             x [1, R, D] with a weight of D
//   BM_Rope/heads:H/tokens:T            x [1, H, T, 128], one offset
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <vector>

#include "platform/mlx/MLX.h"

namespace {

constexpr int kQueryHeads = 16, kKvHeads = 8, kHeadDim = 128, kCacheLength = 1024;

mx::Array normal(const mx::Shape& shape, uint64_t seed) {
  mx::Array a = mx::random::normal(shape, mx::float32, std::nullopt, 1.0f, mx::random::key(seed));
  mx::eval({a});
  return a;
}

void BM_DecodeAttention(benchmark::State& state) {
  const int layers = static_cast<int>(state.range(0));
  const int tk = static_cast<int>(state.range(1));
  const mx::Dtype type = state.range(2) ? mx::bfloat16 : mx::float32;
  auto typed = [&](mx::Array a) {
    a = mx::astype(a, type);
    mx::eval({a});
    return a;
  };
  std::vector<mx::Array> keys, values;
  for (int l = 0; l < layers; ++l) {
    keys.push_back(typed(normal({1, kKvHeads, kCacheLength, kHeadDim}, 2 * l + 1)));
    values.push_back(typed(normal({1, kKvHeads, kCacheLength, kHeadDim}, 2 * l + 2)));
  }
  mx::Array q = typed(normal({1, kQueryHeads, 1, kHeadDim}, 999));
  const float scale = 1.0f / std::sqrt(static_cast<float>(kHeadDim));
  int layer = 0;
  for (auto _ : state) {
    mx::Array k = mx::slice(keys[layer], {0, 0, 0, 0}, {1, kKvHeads, tk, kHeadDim});
    mx::Array v = mx::slice(values[layer], {0, 0, 0, 0}, {1, kKvHeads, tk, kHeadDim});
    mx::Array o = mx::fast::scaledDotProductAttention(q, k, v, scale, "causal");
    mx::eval({o});
    layer = (layer + 1) % layers;
  }
  const double bytes = 2.0 * kKvHeads * tk * kHeadDim * mx::size(type);
  state.counters["bytes_per_second"] =
      benchmark::Counter(bytes, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_DecodeAttention)
    ->ArgNames({"layers", "tk", "bf16"})
    ->Args({1, 513, 0})
    ->Args({28, 513, 0})
    ->Args({28, 1000, 0})
    ->Args({1, 513, 1})
    ->Args({28, 513, 1})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

void BM_PrefillAttention(benchmark::State& state) {
  const int t = static_cast<int>(state.range(0));
  const std::string mode = state.range(1) ? "causal" : "";
  mx::Array q = normal({1, kQueryHeads, t, kHeadDim}, 1);
  mx::Array k = normal({1, kKvHeads, t, kHeadDim}, 2);
  mx::Array v = normal({1, kKvHeads, t, kHeadDim}, 3);
  const float scale = 1.0f / std::sqrt(static_cast<float>(kHeadDim));
  for (auto _ : state) {
    mx::Array o = mx::fast::scaledDotProductAttention(q, k, v, scale, mode);
    mx::eval({o});
  }
}
BENCHMARK(BM_PrefillAttention)
    ->ArgNames({"tq", "causal"})
    ->Args({512, 1})
    ->Args({512, 0})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

void BM_RmsNorm(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0)), dim = static_cast<int>(state.range(1));
  mx::Array x = normal({1, rows, dim}, 4);
  mx::Array w = normal({dim}, 5);
  for (auto _ : state) {
    mx::Array y = mx::fast::rmsNorm(x, w, 1e-6f);
    mx::eval({y});
  }
}
BENCHMARK(BM_RmsNorm)
    ->ArgNames({"rows", "dim"})
    ->Args({1, 1024})
    ->Args({16, 128})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

void BM_Rope(benchmark::State& state) {
  const int heads = static_cast<int>(state.range(0)), tokens = static_cast<int>(state.range(1));
  mx::Array x = normal({1, heads, tokens, kHeadDim}, 6);
  for (auto _ : state) {
    mx::Array y = mx::fast::rope(x, kHeadDim, false, 1000000.0f, 1.0f, 512);
    mx::eval({y});
  }
}
BENCHMARK(BM_Rope)
    ->ArgNames({"heads", "tokens"})
    ->Args({16, 1})
    ->Args({16, 512})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
