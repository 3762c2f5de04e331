// One lstm step from a given state (a prediction network's token step) runs one product of the
// joined input and state, with the gates of each panel applied as soon as the panel is summed.
// Its outputs are the bits of the plain way: the same product over the joined weights in their
// own order, then the gates of every unit, on one thread.

#include <gtest/gtest.h>

#include <cmath>

#include "platform/coreml/detail/Gemm.h"
#include "platform/coreml/detail/Gemv.h"
#include "platform/coreml/tests/OpHarness.h"
#include "platform/cpu/CpuFeatures.h"

using namespace coreml::testsupport;
using coreml::tools::MilBuilder;
namespace detail = coreml::detail;

namespace {

struct Case {
  int batch, input, hidden;
  bool peephole;
  float clip;
};

float sigmoid(float v) { return 1.0f / (1.0f + std::exp(-v)); }

// h and c [B, H] after one step, the joined product summed on the calling thread.
void plainStep(const Case& s, const std::vector<float>& x, const std::vector<float>& wih, const std::vector<float>& whh,
               const std::vector<float>& bias, const std::vector<float>& peep, std::vector<float>& h, std::vector<float>& c) {
  const std::int64_t B = s.batch, I = s.input, H = s.hidden, width = I + H;
  std::vector<float> joined(static_cast<std::size_t>(4 * H * width)), xh(static_cast<std::size_t>(B * width));
  for (std::int64_t j = 0; j < 4 * H; ++j)
    for (std::int64_t q = 0; q < width; ++q) joined[j * width + q] = q < I ? wih[j * I + q] : whh[j * H + q - I];
  for (std::int64_t b = 0; b < B; ++b)
    for (std::int64_t q = 0; q < width; ++q) xh[b * width + q] = q < I ? x[b * I + q] : h[b * H + q - I];
  const detail::PackedB packed = detail::packWeights(detail::gemmKernel(), joined.data(), width, 4 * H, width, true);
  std::vector<float> g(static_cast<std::size_t>(B * 4 * H));
  detail::setGemvHelpersForTesting(0);
  detail::gemmPacked(B, xh.data(), width, packed, g.data(), 4 * H, nullptr, false);
  detail::setGemvHelpersForTesting(-1);
  for (std::int64_t b = 0; b < B; ++b)
    for (std::int64_t j = 0; j < H; ++j) {
      const float* gb = g.data() + b * 4 * H;
      const float cprev = c[b * H + j];
      float gi = gb[j] + bias[j], gf = gb[H + j] + bias[H + j], go = gb[2 * H + j] + bias[2 * H + j];
      const float gz = gb[3 * H + j] + bias[3 * H + j];
      if (s.peephole) {
        gi += peep[j] * cprev;
        gf += peep[H + j] * cprev;
      }
      const float i = sigmoid(gi), f = sigmoid(gf), z = std::tanh(gz);
      float cn = f * cprev + i * z;
      if (s.clip > 0) cn = std::fmin(std::fmax(cn, -s.clip), s.clip);
      if (s.peephole) go += peep[2 * H + j] * cn;
      c[b * H + j] = cn;
      h[b * H + j] = sigmoid(go) * std::tanh(cn);
    }
}

std::vector<float> halves(std::vector<float> v) {
  for (auto& x : v) x = roundHalf(x);
  return v;
}

}  // namespace

// Sizes below and above the few-row products' sharing size, a hidden width that leaves the last
// panel's block of units short for every panel width, batches of the few-row kernels and past
// them; alone, shared with prompt helpers, and shared with helpers too late for the caller; with
// every panel width the CPU runs.
TEST(LstmStepTest, GatesAppliedPerPanelGiveThePlainStepsBits) {
  std::vector<detail::GemmKernel> kernels = {detail::gemmKernelScalar()};
  if (cpu::features().avx2Fma) kernels.push_back(detail::gemmKernelAvx2());
  if (cpu::features().avx512) kernels.push_back(detail::gemmKernelAvx512()), kernels.push_back(detail::gemmKernelAvx512Wide());
  const Case cases[] = {{1, 3, 5, false, 0}, {2, 7, 18, true, 0.5f}, {1, 400, 402, false, 0}, {3, 400, 402, true, 0}, {4, 50, 66, false, 0}};
  for (const detail::GemmKernel& kernel : kernels)
    for (const Case& s : cases) {
      detail::setGemmKernelForTesting(&kernel);
      const std::int64_t B = s.batch, I = s.input, H = s.hidden;
      const auto x = randomValues(static_cast<std::size_t>(B * I), 61);
      const auto wih = halves(randomValues(static_cast<std::size_t>(4 * H * I), 62, -0.1f, 0.1f));
      const auto whh = halves(randomValues(static_cast<std::size_t>(4 * H * H), 63, -0.1f, 0.1f));
      const auto bias = randomValues(static_cast<std::size_t>(4 * H), 64), peep = randomValues(static_cast<std::size_t>(3 * H), 65);
      const auto h0 = randomValues(static_cast<std::size_t>(B * H), 66), c0 = randomValues(static_cast<std::size_t>(B * H), 67);
      std::vector<float> h = h0, c = c0;
      plainStep(s, x, wih, whh, bias, peep, h, c);
      for (const auto& [helpers, delay] : {std::pair{0, 0}, std::pair{3, 0}, std::pair{3, 300}}) {
        detail::setGemvHelpersForTesting(helpers);
        detail::setGemvHelperDelayForTesting(delay);
        auto got = runOp("lstm", {{"x", "fp32", {1, B, I}, x}, {"h0", "fp32", {B, H}, h0}, {"c0", "fp32", {B, H}, c0}},
                         [&](MilBuilder& b) {
                           Args a{{"bias", b.constant("b", "fp32", {4 * H}, toDouble(bias))},
                                  {"initial_c", "c0"}, {"initial_h", "h0"},
                                  {"weight_hh", b.constant("whh", "fp32", {4 * H, H}, toDouble(whh))},
                                  {"weight_ih", b.constant("wih", "fp32", {4 * H, I}, toDouble(wih))}, {"x", "x"}};
                           if (s.peephole) a.emplace_back("peephole", b.constant("p", "fp32", {3 * H}, toDouble(peep)));
                           if (s.clip > 0) a.emplace_back("clip", b.constFloat("cl", s.clip));
                           return a;
                         },
                         {{"fp32", {1, B, H}, "seq"}, {"fp32", {B, H}, "h"}, {"fp32", {B, H}, "c"}});
        detail::setGemvHelperDelayForTesting(0);
        detail::setGemvHelpersForTesting(-1);
        const std::string where = "nr=" + std::to_string(kernel.nr) + " B=" + std::to_string(B) + " H=" + std::to_string(H) + " helpers=" + std::to_string(helpers) +
                                  " delay=" + std::to_string(delay);
        EXPECT_EQ(got[0], h) << where;
        EXPECT_EQ(got[1], h) << where;
        EXPECT_EQ(got[2], c) << where;
      }
      detail::setGemmKernelForTesting(nullptr);
    }
}
