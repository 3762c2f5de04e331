// Element-wise primitives at the sizes a decode step of a 0.6B-parameter model evaluates per
// token, and one large size. Each iteration builds the node and evaluates it, so the time per
// call includes the graph's fixed cost (node construction, scheduling, output allocation) as a
// decode step pays it; inputs are evaluated once before timing and outlive the loop, so no
// input buffer is donated.
//
//   BM_Multiply/3072, BM_Add/1024, BM_Sigmoid/3072, BM_Exp/3072     dense float32 vectors
//   BM_Silu/3072                        x * sigmoid(x), two nodes
//   BM_SquaredReluGate/form:F/3072      relu(g)² · u in bfloat16: the chain of maximum with 0,
//                                       the square and the product (F 0, three nodes) or the
//                                       fused node (F 1), in one process
//   BM_BroadcastMultiply/1024           [1, 1, 1024] x [1024]
//   BM_RowBroadcastAdd/8x1024           [8, 1024] + [1024]
//   BM_ScalarMultiply/3072              [3072] x 0-d array
//   BM_TransposedAdd/64x48              a non-contiguous operand (the general strided path)
//   BM_Zeros/1, BM_AsType/1024, BM_Copy/1024   tiny creation, conversion and copy nodes
//   .../4194304                         the same ops over 4M floats (split among the workers)
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "platform/mlx/Fused.h"
#include "platform/mlx/MLX.h"

namespace {

mx::Array randomArray(const mx::Shape& shape, unsigned seed) {
  std::size_t n = 1;
  for (int d : shape) n *= static_cast<std::size_t>(d);
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-4.0f, 4.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = dist(gen);
  mx::Array a(v, shape);
  mx::eval(a);
  return a;
}

// Times build-and-evaluate of make(); items processed are output elements.
template <class F>
void run(benchmark::State& state, F&& make) {
  std::size_t items = 0;
  for (auto _ : state) {
    mx::Array out = make();
    mx::eval(out);
    items = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * items));
}

void BM_Multiply(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  mx::Array a = randomArray({n}, 1), b = randomArray({n}, 2);
  run(state, [&] { return mx::multiply(a, b); });
}

void BM_Add(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  mx::Array a = randomArray({n}, 3), b = randomArray({n}, 4);
  run(state, [&] { return mx::add(a, b); });
}

void BM_Sigmoid(benchmark::State& state) {
  mx::Array a = randomArray({static_cast<int>(state.range(0))}, 5);
  run(state, [&] { return mx::sigmoid(a); });
}

void BM_Exp(benchmark::State& state) {
  mx::Array a = randomArray({static_cast<int>(state.range(0))}, 6);
  run(state, [&] { return mx::exp(a); });
}

void BM_Silu(benchmark::State& state) {
  mx::Array a = randomArray({static_cast<int>(state.range(0))}, 7);
  run(state, [&] { return mx::multiply(a, mx::sigmoid(a)); });
}

void BM_SquaredReluGate(benchmark::State& state) {
  const bool fused = state.range(0) != 0;
  const int n = static_cast<int>(state.range(1));
  mx::Array g = mx::astype(randomArray({1, 1, n}, 17), mx::bfloat16), u = mx::astype(randomArray({1, 1, n}, 18), mx::bfloat16);
  mx::eval({g, u});
  run(state, [&] {
    if (fused) return mx::fused::reluSquaredMultiply(g, u);
    auto r = mx::maximum(g, 0.0f);
    return r * r * u;
  });
}

void BM_BroadcastMultiply(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  mx::Array a = randomArray({1, 1, n}, 8), b = randomArray({n}, 9);
  run(state, [&] { return mx::multiply(a, b); });
}

void BM_RowBroadcastAdd(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0)), n = static_cast<int>(state.range(1));
  mx::Array a = randomArray({rows, n}, 10), b = randomArray({n}, 11);
  run(state, [&] { return mx::add(a, b); });
}

void BM_ScalarMultiply(benchmark::State& state) {
  mx::Array a = randomArray({static_cast<int>(state.range(0))}, 12);
  mx::Array s(0.125f);
  mx::eval(s);
  run(state, [&] { return mx::multiply(a, s); });
}

void BM_TransposedAdd(benchmark::State& state) {
  const int r = static_cast<int>(state.range(0)), c = static_cast<int>(state.range(1));
  mx::Array a = mx::transpose(randomArray({c, r}, 13)), b = randomArray({r, c}, 14);
  mx::eval(a);
  run(state, [&] { return mx::add(a, b); });
}

void BM_Zeros(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  run(state, [&] { return mx::zeros({n}); });
}

void BM_AsType(benchmark::State& state) {
  mx::Array a = randomArray({static_cast<int>(state.range(0))}, 15);
  run(state, [&] { return mx::astype(a, mx::bfloat16); });
}

void BM_Copy(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  mx::Array a = mx::transpose(randomArray({2, n / 2}, 16));
  mx::eval(a);
  run(state, [&] { return mx::contiguous(a); });
}

constexpr int64_t kLarge = int64_t{1} << 22;

BENCHMARK(BM_Multiply)->Arg(3072)->Arg(kLarge);
BENCHMARK(BM_Add)->Arg(1024)->Arg(kLarge);
BENCHMARK(BM_Sigmoid)->Arg(3072)->Arg(kLarge);
BENCHMARK(BM_Exp)->Arg(3072)->Arg(kLarge);
BENCHMARK(BM_Silu)->Arg(3072);
BENCHMARK(BM_SquaredReluGate)->ArgNames({"form", ""})->Args({0, 3072})->Args({1, 3072})->Args({0, 3072})->Args({1, 3072});
BENCHMARK(BM_BroadcastMultiply)->Arg(1024);
BENCHMARK(BM_RowBroadcastAdd)->Args({8, 1024})->Args({4096, 1024});
BENCHMARK(BM_ScalarMultiply)->Arg(3072);
BENCHMARK(BM_TransposedAdd)->Args({64, 48});
BENCHMARK(BM_Zeros)->Arg(1);
BENCHMARK(BM_AsType)->Arg(1024);
BENCHMARK(BM_Copy)->Arg(1024);

}  // namespace

BENCHMARK_MAIN();
