// The fused kernels on the shapes of a 0.6B-parameter decoder (16 query heads and 8 key-value
// heads of dim 128, hidden 1024), each call built and evaluated through the lazy graph.
//
//   BM_DecodeAttention/layers:L/tk:T/bf16:B/d:D    one decode step's attention against a
//       key-value cache slice [1, 8, T, D] of a [1, 8, 1024, D] allocation (D = 128, or 64 as
//       Bitnet's heads), float32 or (B = 1) bfloat16 as the model folders keep it; L layers'
//       caches are visited in turn, so with 28 the k/v bytes come from memory rather than the
//       cache.
//       bytes_per_second = k and v bytes read per second
//   BM_DecodeAttentionBlocks     28 layers of a decode step's attention block in one graph
//       (4-bit q/k/v projections, q and k norms, rope, the new key and value written into a
//       bfloat16 cache [1, 8, 768, 128] at position 512, attention over 513 positions, the
//       output projection and the residual add), in blocks of steps that alternate between the
//       cache read as the evaluation can name it ahead (the attention loop follows the q/k/v
//       products, so the pool's threads bring in their parts of the cache meanwhile) and read
//       through a strided view it cannot see through. Both variants add one view node a layer.
//       ahead_ms / plain_ms = median step times; ahead_ratio = ahead_ms / plain_ms
//   BM_AttentionTask/heads:H/d:D/keys:K/cold:C   one task of a decode step's attention loop
//       alone on the calling thread: H query heads of one position against K bfloat16 keys and
//       values of dim D (2/128/256 is a task of the 0.6B decoder at 513 positions, 4/256/80 one
//       of a 1B decoder with one key-value head), the kernel called directly. With C = 1 each
//       call reads another of 512 key ranges (64+ MB), so its rows come from memory; with C = 0
//       the same range, from the core's cache.
//       bytes_per_second = k and v bytes read per second; keys_per_second = key rows per second
//   BM_PrefillAttention/tq:N/causal:C   tq = tk = N, causal or without a mask
//   BM_RmsNorm/rows:R/dim:D             x [1, R, D] with a weight of D
//   BM_RmsNormRows16/dim:D/vector:V     the row kernel alone on one bfloat16 row of D with a
//       weight, the portable element loops (V = 0) or the processor's vector lanes (V = 1)
//   BM_Rope/heads:H/tokens:T            x [1, H, T, 128], one offset
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/mlx/MLX.h"
#include "platform/mlx/kernels/Fast.h"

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
  const int d = static_cast<int>(state.range(3));
  auto typed = [&](mx::Array a) {
    a = mx::astype(a, type);
    mx::eval({a});
    return a;
  };
  std::vector<mx::Array> keys, values;
  for (int l = 0; l < layers; ++l) {
    keys.push_back(typed(normal({1, kKvHeads, kCacheLength, d}, 2 * l + 1)));
    values.push_back(typed(normal({1, kKvHeads, kCacheLength, d}, 2 * l + 2)));
  }
  mx::Array q = typed(normal({1, kQueryHeads, 1, d}, 999));
  const float scale = 1.0f / std::sqrt(static_cast<float>(d));
  int layer = 0;
  for (auto _ : state) {
    mx::Array k = mx::slice(keys[layer], {0, 0, 0, 0}, {1, kKvHeads, tk, d});
    mx::Array v = mx::slice(values[layer], {0, 0, 0, 0}, {1, kKvHeads, tk, d});
    mx::Array o = mx::fast::scaledDotProductAttention(q, k, v, scale, "causal");
    mx::eval({o});
    layer = (layer + 1) % layers;
  }
  const double bytes = 2.0 * kKvHeads * tk * d * mx::size(type);
  state.counters["bytes_per_second"] =
      benchmark::Counter(bytes, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_DecodeAttention)
    ->ArgNames({"layers", "tk", "bf16", "d"})
    ->Args({1, 513, 0, kHeadDim})
    ->Args({28, 513, 0, kHeadDim})
    ->Args({28, 1000, 0, kHeadDim})
    ->Args({1, 513, 1, kHeadDim})
    ->Args({28, 513, 1, kHeadDim})
    ->Args({28, 513, 1, 64})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

void BM_DecodeAttentionBlocks(benchmark::State& state) {
  constexpr int kLayers = 28, kHidden = 1024, kPositions = 512, kRoom = 768, kBlock = 8;
  struct Layer {
    std::vector<mx::Array> q, k, v, o;
    mx::Array qNorm, kNorm, keys, values;
  };
  auto linear = [](int n, int k, uint64_t seed) {
    std::vector<mx::Array> w = mx::quantize(mx::astype(normal({n, k}, seed) * 0.02f, mx::bfloat16), 64, 4);
    mx::eval(w);
    return w;
  };
  auto bf16 = [](mx::Array a) {
    a = mx::astype(a, mx::bfloat16);
    mx::eval({a});
    return a;
  };
  std::vector<Layer> layers;
  for (int l = 0; l < kLayers; ++l) {
    const uint64_t s = 100 + 10 * l;
    layers.push_back({linear(kQueryHeads * kHeadDim, kHidden, s), linear(kKvHeads * kHeadDim, kHidden, s + 1),
                      linear(kKvHeads * kHeadDim, kHidden, s + 2), linear(kHidden, kQueryHeads * kHeadDim, s + 3),
                      bf16(normal({kHeadDim}, s + 4)), bf16(normal({kHeadDim}, s + 5)),
                      bf16(normal({1, kKvHeads, kRoom, kHeadDim}, s + 6)),
                      bf16(normal({1, kKvHeads, kRoom, kHeadDim}, s + 7))});
  }
  const mx::Array x0 = bf16(normal({1, 1, kHidden}, 7));
  const float scale = 1.0f / std::sqrt(static_cast<float>(kHeadDim));
  const mx::Shape room{1, kKvHeads, kRoom, kHeadDim};
  const mx::Strides roomStrides{kKvHeads * kRoom * kHeadDim, kRoom * kHeadDim, kHeadDim, 1};
  auto product = [](const mx::Array& x, const std::vector<mx::Array>& w) {
    return mx::quantizedMatmul(x, w[0], w[1], w[2], true, 64, 4);
  };
  auto heads = [](const mx::Array& a, int h) {
    return mx::transpose(mx::reshape(a, {1, 1, h, kHeadDim}), {0, 2, 1, 3});
  };
  auto step = [&](bool ahead) {
    mx::Array x = x0;
    std::vector<mx::Array> outs;
    for (Layer& y : layers) {
      mx::Array q = mx::fast::rmsNorm(heads(product(x, y.q), kQueryHeads), y.qNorm, 1e-6f);
      mx::Array k = mx::fast::rmsNorm(heads(product(x, y.k), kKvHeads), y.kNorm, 1e-6f);
      mx::Array v = heads(product(x, y.v), kKvHeads);
      q = mx::fast::rope(q, kHeadDim, false, 1000000.0f, 1.0f, kPositions);
      k = mx::fast::rope(k, kHeadDim, false, 1000000.0f, 1.0f, kPositions);
      const mx::Shape at{0, 0, kPositions, 0}, to{1, kKvHeads, kPositions + 1, kHeadDim};
      y.keys = mx::sliceUpdate(y.keys, k, at, to);
      y.values = mx::sliceUpdate(y.values, v, at, to);
      mx::Array keys = y.keys, values = y.values;
      if (ahead) {
        q = mx::asStrided(q, q.shape(), {kQueryHeads * kHeadDim, kHeadDim, kHeadDim, 1});
      } else {
        keys = mx::asStrided(keys, room, roomStrides);
        values = mx::asStrided(values, room, roomStrides);
      }
      const mx::Shape from{0, 0, 0, 0}, upTo{1, kKvHeads, kPositions + 1, kHeadDim};
      mx::Array o = mx::fast::scaledDotProductAttention(q, mx::slice(keys, from, upTo),
                                                        mx::slice(values, from, upTo), scale, "");
      o = mx::reshape(mx::transpose(o, {0, 2, 1, 3}), {1, 1, kQueryHeads * kHeadDim});
      x = x + product(o, y.o);
    }
    outs.push_back(x);
    for (const Layer& y : layers) {
      outs.push_back(y.keys);
      outs.push_back(y.values);
    }
    mx::eval(outs);
  };
  step(true);
  step(false);
  std::vector<double> times[2];
  int block = 0;
  for (auto _ : state) {
    const bool ahead = (block / kBlock) % 2 == 0;
    const auto start = std::chrono::steady_clock::now();
    step(ahead);
    times[ahead].push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    ++block;
  }
  auto median = [](std::vector<double> t) {
    if (t.empty()) return 0.0;
    std::nth_element(t.begin(), t.begin() + t.size() / 2, t.end());
    return t[t.size() / 2];
  };
  const double on = median(times[1]), off = median(times[0]);
  state.counters["ahead_ms"] = on;
  state.counters["plain_ms"] = off;
  if (off > 0) state.counters["ahead_ratio"] = on / off;
}
BENCHMARK(BM_DecodeAttentionBlocks)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);

void BM_AttentionTask(benchmark::State& state) {
  const int heads = static_cast<int>(state.range(0)), d = static_cast<int>(state.range(1));
  const int keys = static_cast<int>(state.range(2));
  const bool cold = state.range(3) != 0;
  const int ranges = cold ? 512 : 1;
  const std::size_t rangeElements = static_cast<std::size_t>(keys) * d;
  // Keys and values of every range side by side, as a cache's heads lie.
  std::vector<uint16_t> kv(2 * rangeElements * ranges);
  uint32_t seed = 12345;
  for (uint16_t& x : kv) {
    seed = seed * 1664525u + 1013904223u;
    // bfloat16 of a value in [-1, 1): sign, exponent 126 or below, random mantissa.
    x = static_cast<uint16_t>((seed >> 16 & 0x8000u) | (0x3E00u + (seed >> 9 & 0x1FFu)));
  }
  std::vector<float> q(static_cast<std::size_t>(heads) * d), acc(static_cast<std::size_t>(heads) * d);
  for (std::size_t i = 0; i < q.size(); ++i) q[i] = std::sin(0.37f * static_cast<float>(i));
  std::vector<float> m(heads), l(heads);
  mx::kernels::AttentionArgs a{};
  a.heads = heads;
  a.rows = 1;
  a.d = a.dv = d;
  a.j0 = 0;
  a.j1 = keys;
  a.scale = 1.0f / std::sqrt(static_cast<float>(d));
  a.q = q.data();
  a.qh = d;
  a.qi = d;
  a.ks = a.vs = d;
  a.kvType = mx::bfloat16;
  a.maskedValue = -3.0e38f;
  a.acc = acc.data();
  a.ah = d;
  a.ai = d;
  a.m = m.data();
  a.l = l.data();
  int at = 0;
  for (auto _ : state) {
    const uint16_t* base = kv.data() + 2 * rangeElements * at;
    a.k = base;
    a.v = base + rangeElements;
    mx::kernels::attention(a);
    benchmark::DoNotOptimize(acc.data());
    at = (at + 1) % ranges;
  }
  const double bytes = 2.0 * rangeElements * sizeof(uint16_t);
  state.counters["bytes_per_second"] = benchmark::Counter(bytes, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["keys_per_second"] = benchmark::Counter(keys, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_AttentionTask)
    ->ArgNames({"heads", "d", "keys", "cold"})
    ->ArgsProduct({{2}, {128}, {256}, {0, 1}})
    ->Args({4, 256, 80, 0})
    ->Args({4, 256, 80, 1})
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

void BM_RmsNormRows16(benchmark::State& state) {
  const std::size_t dim = static_cast<std::size_t>(state.range(0));
  const bool vector = state.range(1) != 0;
  mx::Array x = mx::astype(normal({static_cast<int>(dim)}, 4), mx::bfloat16);
  mx::Array w = mx::astype(normal({static_cast<int>(dim)}, 5), mx::bfloat16);
  mx::eval({x, w});
  std::vector<uint16_t> y(dim);
  std::vector<float> buf(dim);
  if (vector) {
    for (const char* isa : {"avx512", "avx2"}) {
      if (mx::kernels::useFastKernelIsa(isa)) break;
    }
  } else {
    mx::kernels::useFastKernelIsa("generic");
  }
  for (auto _ : state) {
    mx::kernels::rmsNormRows16(x.data<mx::bfloat16_t>(), w.data<mx::bfloat16_t>(), y.data(), 1, dim,
                               1e-6f, mx::bfloat16, buf.data());
    benchmark::DoNotOptimize(y.data());
  }
  for (const char* isa : {"avx512", "avx2", "generic"}) {
    if (mx::kernels::useFastKernelIsa(isa)) break;
  }
}
BENCHMARK(BM_RmsNormRows16)
    ->ArgNames({"dim", "vector"})
    ->ArgsProduct({{1024, 2560, 3072}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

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
