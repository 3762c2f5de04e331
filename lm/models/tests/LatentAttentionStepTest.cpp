// The native one-position latent attention step with each block kernel against its graph
// form (embed_q, the fused attention over the latent cache, unembed_out) over a table of
// shapes, types, modes and cache layouts, and the shapes it refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "lm/models/LatentAttentionStep.h"
#include "platform/cpu/CpuFeatures.h"
#include "platform/mlx/Error.h"
#include "platform/mlx/Fast.h"
#include "platform/mlx/Ops.h"
#include "platform/mlx/Random.h"
#include "platform/testing/ExpectThrow.h"

namespace lm {
namespace {

// Random 4-bit layers, queries and cache contents are made from fixed seeds, run once through
// ordinary array operations and once through latentAttentionStep, and the two results are compared
// by their largest relative difference. The kernel list starts with the portable one and adds a
// vector kernel only if the processor reports its instructions, since running it elsewhere would
// be an illegal instruction. Further tests repeat one step to compare its bits and pass arguments
// that do not fit to compare the error text.
std::vector<latent_step::Kernel> runnableKernels() {
  std::vector<latent_step::Kernel> out = {latent_step::Kernel::portable};
  if (cpu::features().avx2Fma) out.push_back(latent_step::Kernel::avx2);
  if (cpu::features().avx512) out.push_back(latent_step::Kernel::avx512);
  return out;
}

// Always draws in float32 and converts afterwards, so one seed gives the same numbers in each
// type, apart from rounding.
mx::Array normal(const mx::Shape& shape, std::uint64_t seed, mx::Dtype dtype) {
  return mx::astype(mx::random::normal(shape, mx::float32, std::nullopt, 1.0f, mx::random::key(seed)), dtype);
}

// Quantizes a random [heads, out, in] weight to 4 bits. The group size must divide the input
// width, because groups run along the rows.
std::shared_ptr<QuantizedMultiLinear> quantizedLayer(int in, int out, int heads, int groupSize, mx::QuantizationMode mode,
                                                     mx::Dtype scaleType, std::uint64_t seed) {
  MultiLinear plain(in, out, heads, normal({heads, out, in}, seed, mx::float32));
  auto layer = std::dynamic_pointer_cast<QuantizedMultiLinear>(plain.toQuantized(groupSize, 4, mode));
  // Only affine layers have their scales and biases converted to the case's type. The other mode
  // keeps what toQuantized produced, and its biases must not be dereferenced here.
  if (mode == mx::QuantizationMode::affine) {
    layer->scales = mx::astype(layer->scales, scaleType);
    layer->biases = mx::astype(*layer->biases, scaleType);
  }
  return layer;
}

struct Case {
  const char* name;
  // A query has nope values, which embed_q maps to the latent width, and rope values, which are
  // appended unchanged. Keys are therefore latent + rope wide and cached values latent wide; value
  // is the output width per head.
  int batch, heads, nope, rope, latent, value, positions;
  mx::Dtype dtype;
  mx::QuantizationMode mode = mx::QuantizationMode::affine;
  int capacity = 0;  // > positions: keys and values are views into a longer cache buffer
  int groupSize = 32;
};

// float32 holds every bfloat16 and float16 value exactly, so the conversion adds no error to the
// comparison.
std::vector<double> doubles(const mx::Array& a) {
  const auto f = mx::astype(a, mx::float32).toVector<float>();
  return {f.begin(), f.end()};
}

double relativeDifference(const std::vector<double>& a, const std::vector<double>& b) {
  double diff = 0, scale = 1e-12;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Needed because std::max(diff, NaN) keeps diff, so a NaN in the result would otherwise go
    // unnoticed. Infinity fails any tolerance.
    if (!std::isfinite(a[i])) return INFINITY;
    diff = std::max(diff, std::abs(a[i] - b[i]));
    scale = std::max(scale, std::abs(b[i]));
  }
  return diff / scale;
}

void expectTableFollowsTheGraphForm(const std::vector<latent_step::Kernel>& kernels) {
  const std::vector<Case> table = {
      {"one position", 1, 4, 32, 8, 64, 32, 1, mx::float32},
      {"the benchmark's shape in bfloat16", 1, 16, 64, 32, 256, 64, 513, mx::bfloat16},
      {"odd heads and widths, two batch rows", 2, 3, 32, 6, 96, 40, 37, mx::float32},
      {"float16 over a longer buffer", 1, 5, 64, 8, 64, 32, 70, mx::float16, mx::QuantizationMode::affine, 96},
      {"mxfp4 matrices", 1, 4, 32, 8, 64, 32, 300, mx::float32, mx::QuantizationMode::mxfp4},
      {"groups of 64, two to an embed_q row", 1, 4, 128, 16, 64, 32, 45, mx::float32, mx::QuantizationMode::affine, 0, 64},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    auto embed = quantizedLayer(c.nope, c.latent, c.heads, c.groupSize, c.mode, c.dtype, 1);
    auto unembed = quantizedLayer(c.latent, c.value, c.heads, c.groupSize, c.mode, c.dtype, 2);
    const auto qNope = normal({c.batch, c.heads, 1, c.nope}, 3, c.dtype);
    const auto qPe = normal({c.batch, c.heads, 1, c.rope}, 4, c.dtype);
    // Without a capacity the buffer is exactly as long as the positions. The float16 case
    // allocates 96 positions and uses 70.
    const int stored = std::max(c.capacity, c.positions);
    auto keys = normal({c.batch, 1, stored, c.latent + c.rope}, 5, c.dtype);
    auto values = normal({c.batch, 1, stored, c.latent}, 6, c.dtype);
    // The slices keep the used positions only, which gives the step arrays that cover part of a
    // longer buffer, as a cache with spare room does.
    if (stored > c.positions) {
      keys = mx::slice(keys, {0, 0, 0, 0}, {c.batch, 1, c.positions, c.latent + c.rope});
      values = mx::slice(values, {0, 0, 0, 0}, {c.batch, 1, c.positions, c.latent});
    }
    const float scale = 1.0f / std::sqrt(static_cast<float>(c.nope + c.rope));
    // The embedded part and the rotary part together match the key width, for example 64 + 8 = 72.
    const auto queries = mx::concatenate({(*embed)(qNope), qPe}, -1);
    // Keys and values have a head axis of 1, so all query heads attend over the same latent cache
    // by broadcasting.
    const auto attended = mx::fast::scaledDotProductAttention(queries, keys, values, scale, "", std::nullopt, std::nullopt);
    // With a single query position, [B, H, 1, V] can be reshaped to [B, 1, H * V] without a
    // transpose, as the heads are already in order.
    const auto expected = doubles(mx::reshape((*unembed)(attended), {c.batch, 1, c.heads * c.value}));
    // The 16-bit types round far more coarsely, and the two forms may round at different points,
    // hence the wider bound.
    const double tolerance = c.dtype == mx::float32 ? 1e-5 : 2e-2;
    for (auto kernel : kernels) {
      SCOPED_TRACE(latent_step::kernelName(kernel));
      const auto out = latentAttentionStep(qNope, qPe, keys, values, *embed, *unembed, scale, kernel);
      EXPECT_EQ(out.shape(), (mx::Shape{c.batch, 1, c.heads * c.value}));
      // The step must return the type of its inputs, even if a kernel computes in a wider one.
      EXPECT_EQ(out.dtype(), c.dtype);
      EXPECT_LT(relativeDifference(doubles(out), expected), tolerance);
    }
  }
}

TEST(LatentAttentionStepTest, EveryKernelFollowsTheGraphForm) { expectTableFollowsTheGraphForm(runnableKernels()); }

TEST(LatentAttentionStepTest, Avx512BlockKernelsFollowTheGraphForm) {
  // Reports a visible skip, whereas the test above just leaves the kernel out of its list on such
  // a processor.
  if (!cpu::features().avx512) GTEST_SKIP() << "the processor lacks AVX-512: its block kernels were compiled, not run";
  expectTableFollowsTheGraphForm({latent_step::Kernel::avx512});
}

// The threads claim the parts of the positions in whatever order they reach the loop; the
// result must be the same bits every time (a replayed step and the built one agree on it).
TEST(LatentAttentionStepTest, RepeatedStepsGiveTheSameBits) {
  const int heads = 16, nope = 64, rope = 32, latent = 256, value = 64, positions = 513;
  auto embed = quantizedLayer(nope, latent, heads, 32, mx::QuantizationMode::affine, mx::bfloat16, 1);
  auto unembed = quantizedLayer(latent, value, heads, 32, mx::QuantizationMode::affine, mx::bfloat16, 2);
  const auto qNope = normal({1, heads, 1, nope}, 3, mx::float32), qPe = normal({1, heads, 1, rope}, 4, mx::float32);
  const auto keys = normal({1, 1, positions, latent + rope}, 5, mx::float32);
  const auto values = normal({1, 1, positions, latent}, 6, mx::float32);
  const float scale = 1.0f / std::sqrt(static_cast<float>(nope + rope));
  // No kernel is passed, so this covers the one the step picks by default.
  const auto first = latentAttentionStep(qNope, qPe, keys, values, *embed, *unembed, scale).toVector<float>();
  for (int run = 0; run < 40; ++run) {
    const auto again = latentAttentionStep(qNope, qPe, keys, values, *embed, *unembed, scale).toVector<float>();
    // Compares bytes, not values, so even 0.0 against -0.0 counts as a difference. It stops at the
    // first run that differs.
    ASSERT_EQ(std::memcmp(again.data(), first.data(), first.size() * sizeof(float)), 0) << "run " << run;
  }
}

TEST(LatentAttentionStepTest, ShapesThatDoNotFitAreRefusedNamingTheArgument) {
  // These two layers and the arrays below fit together: 4 heads, 32 -> 64 -> 32, and keys of 64 +
  // 8 = 72. Each row of the table then breaks one thing.
  auto embed = quantizedLayer(32, 64, 4, 32, mx::QuantizationMode::affine, mx::float32, 1);
  auto unembed = quantizedLayer(64, 32, 4, 32, mx::QuantizationMode::affine, mx::float32, 2);
  auto otherHeads = quantizedLayer(32, 64, 2, 32, mx::QuantizationMode::affine, mx::float32, 3);
  auto narrow = quantizedLayer(32, 64, 4, 32, mx::QuantizationMode::affine, mx::float32, 4);
  // 32 codes of 4 bits fill 128 bits, or four 32-bit words, and this row has two. Scales and
  // biases keep their proper shape, so only a check of the packed width can catch it before a read
  // past the row.
  narrow->weight = mx::zeros({4, 64, 2}, mx::uint32);  // packed rows shorter than 32 four-bit codes
  const auto qNope = mx::zeros({1, 4, 1, 32}), qPe = mx::zeros({1, 4, 1, 8});
  const auto keys = mx::zeros({1, 1, 5, 72}), values = mx::zeros({1, 1, 5, 64});
  struct Row {
    const char* name;
    std::function<void()> call;
    std::string message;
  };
  // The empty cache shortens keys and values together, so their shapes still agree and the refusal
  // is about the missing positions. Wrong heads and short rows share one message, which states
  // what embed_q has to hold.
  const std::vector<Row> table = {
      {"two query positions", [&] { latentAttentionStep(mx::zeros({1, 4, 2, 32}), qPe, keys, values, *embed, *unembed, 1.0f); },
       "[latent_attention_step] qNope must be [B, H, 1, N], got [1, 4, 2, 32]."},
      {"keys without the rotary part", [&] { latentAttentionStep(qNope, qPe, mx::zeros({1, 1, 5, 64}), values, *embed, *unembed, 1.0f); },
       "[latent_attention_step] keys has shape [1, 1, 5, 64], expected [1, 1, 5, 72]."},
      {"an empty cache", [&] { latentAttentionStep(qNope, qPe, mx::zeros({1, 1, 0, 72}), mx::zeros({1, 1, 0, 64}), *embed, *unembed, 1.0f); },
       "[latent_attention_step] the cache holds no position."},
      {"embed_q of other heads", [&] { latentAttentionStep(qNope, qPe, keys, values, *otherHeads, *unembed, 1.0f); },
       "[latent_attention_step] embed_q must hold 4 matrices of 32 -> 64."},
      {"embed_q's packed rows too short", [&] { latentAttentionStep(qNope, qPe, keys, values, *narrow, *unembed, 1.0f); },
       "[latent_attention_step] embed_q must hold 4 matrices of 32 -> 64."},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    orvek::testing::expectThrowWhat<mx::Error>(row.call, row.message);
  }
}

}  // namespace
}  // namespace lm
