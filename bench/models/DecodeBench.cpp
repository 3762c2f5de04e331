// Prefill and decode speed of random-weight folders with the shape of a 0.6B Qwen3 model
// (28 layers, hidden 1024, 16 query and 8 key-value heads of 128, intermediate 3072,
// vocabulary 151936, tied embeddings), 4-bit affine with groups of 64, norms, scales and
// biases in bfloat16 as in the real folders, at 512 positions of context: the Qwen3 folder, and an Olmo2 folder of the same dimensions (the decoder kit's
// whole-projection q/k norms and post-norms), so the families compare within one run
// (vs_qwen3). Threads: the process-wide pool; ORVEK_THREADS=8 runs every loop on 8 threads,
// the calling one included.
//
// Prefill runs any LanguageModel as the generation loop does: prepare in one window of 511
// tokens (its logits are never computed), then the last token's logits. It is reported in
// GFLOP/s (the projections', the attention's and the one output row's multiply-adds) and as a
// fraction of the best dense rate of the same run (sgemm_fraction): OpenBLAS's sgemm
// (BM_SgemmPeak), the register-tiled float32 kernel of the quantized products on float32
// weights (BM_PanelPeak) or, where the processor has bfloat16 dot products, their kernel on a
// large square product (BM_Bf16PanelPeak), whichever is fastest.
//
// Decode is reported as tokens/s and as a fraction of the memory-bandwidth bound: the bytes
// one token must read (every packed weight, scale and bias, the embedding rows once as the
// output projection, and the key-value cache at the context length) against the read
// bandwidth (bound_ratio). The machine's bandwidth swings with what else runs on it, so the
// decode benchmarks measure it themselves, between their own steps: every 16 steps the clock
// stops for one streaming read of 1 GiB (read_GB/s), and the ratio compares the steps with
// the reads taken among them. BM_ReadBandwidth shows the same read on its own. BM_Decode
// builds and evaluates one step at a time; BM_DecodeReplayed records the step once and replays
// it, as the generation loop does (nodes: the recorded step's node count); BM_DecodePipelined
// overlaps building the next step's graph with evaluating the current one, and
// BM_DecodeReplayedPipelined replays the recorded step while the previous one is evaluated, as
// the generation loop runs a replaying model.
//
// Bitnet: the Qwen3 folder's dimensions with heads of 64 (16 · 64 = hidden, as the sub-norm
// needs), every projection ternary (packed codes and one scale), the embedding 4-bit; decode
// only.
// Qwen3MoE: a routed-expert folder (24 layers, hidden 1024, 16 query and 4 key-value heads of
// 64, 64 experts of width 512 with 8 chosen per token, vocabulary 151936, tied embeddings;
// about 2.6B weights, about 0.5B of them read per token), 4-bit. Its decode bound counts per
// layer only the packed weights of the 8 chosen experts (with attention, router, head and
// cache); its prefill flops only the chosen experts' work.
//
// GLM4MoELite: a latent-attention folder (24 layers, hidden 1024, 16 heads, query latent 384,
// key-value latent 256, heads of 64 + 32 rotated, values of 64, layer 0 dense, 64 experts of
// width 512 with 8 chosen and one shared, vocabulary 151552, untied head), 4-bit, decode
// only. Its bound counts the chosen experts' packed weights, one embedding row and the latent
// cache (cache_B/position over all layers; expanded_cache_ratio: the expanded layout's size
// over it). BM_LatentAttentionStep times one layer's one-position attention of that folder
// (bfloat16, 4-bit per-head layers, 513 cached positions) in its graph form (form:0: embed_q,
// the fused attention, unembed_out) and as the native step (form:1), in one process;
// BM_LatentRouter one token's expert choice in its 23 sparse layers, the plain product and
// chain (form:0) against the layers' routers (form:1).
//
// LFM2: a short-convolution hybrid folder (16 layers, attention at layers 2, 5, 8, 10, 12 and
// 14 with 16 query and 8 key-value heads of 64, short convolutions of width 3 elsewhere,
// hidden 1024, block_ff_dim 6656 giving an MLP width of 4608 by the family's rule, vocabulary
// 65536, tied embeddings), 4-bit. Its decode bound counts the key-value caches of the six
// attention layers and the convolution tails of the other ten, read and written; its prefill
// flops count each layer's own projections (the convolution's taps are negligible).
//
// Gemma 3: a folder with the dimensions of the 1B text model (26 layers, 5 of every 6 sliding
// with a window of 512; TinyModelSpec::gemma3Shaped1B), decode only; its sliding layers'
// cache reads are counted at their window.
//
// NemotronH: a hybrid folder of about 0.4B weights (24 layers "M-M-*-" four times: 8 Mamba-2
// layers of 32 heads of 64 with state 128, 8 groups and conv 4, 12 squared-ReLU MLP layers of
// 3072, 4 attention layers of 16 query and 4 key-value heads of 64; hidden 1024, vocabulary
// 131072, untied head), 4-bit. Decode (BM_HybridDecode) runs every step from copies of the
// prefilled recurrent caches (they cannot be trimmed; the key-value caches are trimmed back to
// 512 positions); its bound counts the packed weights, one embedding row, the key-value
// caches, and every Mamba layer's state and convolution tail read and written. Prefill
// (BM_HybridPrefill) counts the projections' multiply-adds (and the attention's) against the
// dense peak, and reports scan_share: the time of the layers' scans over the prompt (the
// native scan alone on inputs of the same shapes) over the prefill's.
// Qwen35 text: a gated delta-rule hybrid folder (24 layers, three delta-rule layers to one
// attention layer; hidden 1024; delta-rule heads 8 key and 16 value of 128, conv width 4;
// gated attention 8 query and 2 key-value heads of 256, a quarter rotated; MLP 3072;
// vocabulary 151936, tied embeddings), 4-bit. Its decode bound counts the key-value cache of
// the six attention layers and, for every delta-rule layer, its state (16 · 128 · 128) and
// conv tail (3 positions of the 4096 conv channels), each read and written once per token
// (state_MB/token); its prefill flops count every layer's projections (the attention's
// query projection with its gate rows), the attention layers' scores and sums and the
// recurrence's four multiply-adds per state entry and token.
//
//   ORVEK_THREADS=8 build/bench/models/lm_models_bench --benchmark_filter='.*'
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <unordered_map>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

#include <time.h>
#include <unistd.h>

#include "bench/common/StreamRead.h"
#include "lm/common/ArraysCache.h"
#include "lm/common/LanguageModel.h"
#include "lm/models/LatentAttentionStep.h"
#include "lm/models/MoEKit.h"
#include "lm/models/SSM.h"
#include "lm/common/MultiLinear.h"
#include "platform/mlx/Fast.h"
#include "platform/mlx/kernels/Gemm.h"
#include "platform/mlx/IO.h"
#include "platform/mlx/Ops.h"
#include "platform/mlx/Random.h"
#include "platform/mlx/Replay.h"
#include "platform/mlx/Transforms.h"
#include "platform/mlx/kernels/Quantized.h"
#include "platform/tasks/WorkerPool.h"
#include "tools/lm/ModelFolderWriter.h"

namespace {

constexpr int kContext = 512;

lm::fixtures::TinyModelSpec benchSpec(const std::string& modelType) {
  if (modelType == "gemma3_text") return lm::fixtures::TinyModelSpec::gemma3Shaped1B();
  if (modelType == "qwen3_moe") {
    auto spec = lm::fixtures::TinyModelSpec::qwen3Shaped0_6B();
    spec.modelType = modelType;
    spec.hiddenLayers = 24;
    spec.attentionHeads = 16;
    spec.kvHeads = 4;
    spec.headDim = 64;
    spec.extraConfig = {{"num_experts", 64}, {"num_experts_per_tok", 8}, {"moe_intermediate_size", 512},
                        {"decoder_sparse_step", 1}, {"mlp_only_layers", nlohmann::json::array()}, {"norm_topk_prob", true}};
    return spec;
  }
  if (modelType == "glm4_moe_lite") {
    auto spec = lm::fixtures::TinyModelSpec::qwen3Shaped0_6B();
    spec.modelType = modelType;
    spec.hiddenLayers = 24;
    spec.attentionHeads = 16;
    spec.kvHeads = 16;
    spec.vocabularySize = 151552;
    spec.tieWordEmbeddings = false;
    spec.extraConfig = {{"q_lora_rank", 384},       {"kv_lora_rank", 256},       {"qk_nope_head_dim", 64},
                        {"qk_rope_head_dim", 32},   {"v_head_dim", 64},          {"first_k_dense_replace", 1},
                        {"n_routed_experts", 64},   {"moe_intermediate_size", 512}, {"num_experts_per_tok", 8},
                        {"n_shared_experts", 1},    {"n_group", 1},              {"topk_group", 1}};
    return spec;
  }
  if (modelType == "lfm2") {
    auto spec = lm::fixtures::TinyModelSpec::qwen3Shaped0_6B();
    spec.modelType = modelType;
    spec.hiddenLayers = 16;
    spec.attentionHeads = 16;
    spec.kvHeads = 8;
    spec.headDim = 64;
    spec.intermediateSize = 6656;  // block_ff_dim
    spec.vocabularySize = 65536;
    spec.rmsNormEps = 1e-5f;
    spec.extraConfig = {{"full_attn_idxs", {2, 5, 8, 10, 12, 14}}, {"block_multiple_of", 256},
                        {"block_ffn_dim_multiplier", 1.0}, {"conv_bias", false}, {"conv_L_cache", 3}};
    return spec;
  }
  if (modelType == "nemotron_h") {
    auto spec = lm::fixtures::TinyModelSpec::ofType(modelType);
    spec.hiddenSize = 1024;
    spec.intermediateSize = 3072;
    spec.attentionHeads = 16;
    spec.kvHeads = 4;
    spec.headDim = 64;
    spec.vocabularySize = 131072;
    spec.tieWordEmbeddings = false;
    spec.quantizationBits = 4;
    spec.extraConfig = {{"hybrid_override_pattern", "M-M-*-M-M-*-M-M-*-M-M-*-"},
                        {"num_hidden_layers", 24},
                        {"mamba_num_heads", 32},
                        {"mamba_head_dim", 64},
                        {"ssm_state_size", 128},
                        {"n_groups", 8},
                        {"conv_kernel", 4},
                        {"time_step_limit_min", nullptr}};
    return spec;
  }
  if (modelType == "qwen3_5_text") {
    auto spec = lm::fixtures::TinyModelSpec::qwen3Shaped0_6B();
    spec.modelType = modelType;
    spec.hiddenLayers = 24;
    spec.attentionHeads = 8;
    spec.kvHeads = 2;
    spec.headDim = 256;
    spec.extraConfig = {{"linear_num_key_heads", 8},   {"linear_num_value_heads", 16}, {"linear_key_head_dim", 128},
                        {"linear_value_head_dim", 128}, {"linear_conv_kernel_dim", 4},  {"full_attention_interval", 4}};
    return spec;
  }
  auto spec = lm::fixtures::TinyModelSpec::qwen3Shaped0_6B();
  spec.modelType = modelType;
  if (modelType == "bitnet") spec.headDim = 64;  // derived: hidden / heads
  return spec;
}

// A folder is written once per run and family into a private temporary folder, removed at exit.
struct Fixture {
  std::filesystem::path folder;
  lm::fixtures::TinyModelSpec spec;
  std::shared_ptr<lm::LanguageModel> model;
  std::size_t weightBytes = 0;
  double activeBytes = 0;  // what one token reads: the chosen share of each expert bank

  explicit Fixture(const std::string& modelType) : spec(benchSpec(modelType)) {
    char pattern[] = "/tmp/lm-models-bench-XXXXXX";
    folder = mkdtemp(pattern);
    // As the real folders store them: norms, scales and biases in bfloat16, so activations
    // and caches are bfloat16 too; norm weights are read too.
    lm::fixtures::writeModelFolder(folder, spec);
    weightBytes = lm::fixtures::storeFloatTensorsAsBfloat16(folder);
    activeBytes = static_cast<double>(weightBytes);
    const auto config = spec.textConfig();
    if (config.contains("num_experts_per_tok")) {
      const double experts = config.at(config.contains("num_experts") ? "num_experts" : "n_routed_experts").get<double>();
      const double share = config.at("num_experts_per_tok").get<double>() / experts;
      const bool latent = config.contains("kv_lora_rank");
      for (const auto& [name, a] : lm::fixtures::readWeights(folder)) {
        if (name.find(".switch_mlp.") != std::string::npos) activeBytes -= (1.0 - share) * static_cast<double>(a.nbytes());
        // An untied head projects; of the embedding table one row is read.
        if (latent && name.compare(0, 19, "model.embed_tokens.") == 0) {
          activeBytes -= static_cast<double>(a.nbytes()) * (1.0 - 1.0 / a.shape(0));
        }
      }
    }
    model = lm::fixtures::loadModelFolder(folder);
  }
  ~Fixture() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
};

Fixture& fixture(const std::string& modelType) {
  static std::map<std::string, std::unique_ptr<Fixture>> fixtures;
  auto& f = fixtures[modelType];
  if (!f) f = std::make_unique<Fixture>(modelType);
  return *f;
}

mx::Array tokens(int n, std::uint32_t seed, int vocabulary) {
  std::mt19937 rng(seed);
  std::vector<std::int32_t> ids(static_cast<std::size_t>(n));
  const auto range = std::min<std::uint32_t>(151552u, static_cast<std::uint32_t>(vocabulary));
  for (auto& id : ids) id = static_cast<std::int32_t>(rng() % range);
  return mx::Array(ids.data(), ids.size(), {1, n}, mx::int32);
}

std::vector<mx::Array> cacheArrays(const lm::KVCacheList& caches) {
  std::vector<mx::Array> out;
  for (auto& c : caches) {
    for (auto& a : c->innerState()) out.push_back(a);
  }
  return out;
}

constexpr std::size_t kReadFloats = std::size_t{1} << 28;  // the streaming read: 1 GiB

// The buffer of the streaming read, made once.
const std::vector<float>& readBuffer() {
  static const std::vector<float> buffer(kReadFloats, 1.0f);
  return buffer;
}

// The memory bandwidth a decode benchmark is compared with: streaming reads taken among its
// steps, with the benchmark's clock stopped.
class BandwidthSampler {
 public:
  static constexpr int kEvery = 16;  // steps between reads

  bool willRead() const { return steps_ % kEvery == 0; }
  // Called at the top of each step; reads once every kEvery steps.
  void step(benchmark::State& state) {
    if (steps_++ % kEvery != 0) return;
    state.PauseTiming();
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(bench::streamReadSum(readBuffer().data(), kReadFloats));
    seconds_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    bytes_ += static_cast<double>(kReadFloats * sizeof(float));
    state.ResumeTiming();
  }
  double bytesPerSecond() const { return seconds_ > 0 ? bytes_ / seconds_ : 0; }

 private:
  long steps_ = 0;
  double bytes_ = 0, seconds_ = 0;
};

// Time spent making each step's graph (built or replayed), before it is evaluated: graph_us,
// in the calling thread's CPU time, so that time the thread waits for a core on a busy
// machine is not counted.
class GraphClock {
 public:
  void start() { start_ = threadSeconds(); }
  void stop() {
    seconds_ += threadSeconds() - start_;
    ++steps_;
  }
  void report(benchmark::State& state) const {
    if (steps_ > 0) state.counters["graph_us"] = seconds_ / static_cast<double>(steps_) * 1e6;
  }

 private:
  static double threadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
  }
  double start_ = 0;
  double seconds_ = 0;
  long steps_ = 0;
};

// The same streaming read on its own.
void BM_ReadBandwidth(benchmark::State& state) {
  const auto& buffer = readBuffer();
  float sink = 0;
  for (auto _ : state) sink += bench::streamReadSum(buffer.data(), kReadFloats);
  benchmark::DoNotOptimize(sink);
  state.counters["threads"] = static_cast<double>(tasks::WorkerPool::shared().size() + 1);
  state.counters["GB/s"] = benchmark::Counter(static_cast<double>(kReadFloats * sizeof(float)) / 1e9,
                                              benchmark::Counter::kIsIterationInvariantRate);
}

double gSgemmPeak = 0;  // GFLOP/s, set by the reporter from BM_SgemmPeak
// Rates of the Qwen3 runs by benchmark kind ("BM_Prefill", ...), set by the reporter.
std::map<std::string, double> gQwen3Rate;

// The OpenBLAS peak the prefill figure is compared with: a 1536-square sgemm on as many
// threads as the prefill runs (OpenBLAS bounded by the pool's loop width, the pool parked).
void BM_SgemmPeak(benchmark::State& state) {
  const int n = 1536;
  std::vector<float> a(static_cast<std::size_t>(n) * n, 0.5f), b(a.size(), 0.25f), c(a.size());
  for (auto _ : state) {
    mx::kernels::sgemm(false, false, n, n, n, 1.0f, a.data(), n, b.data(), n, 0.0f, c.data(), n);
    benchmark::DoNotOptimize(c.data());
  }
  state.counters["threads"] = static_cast<double>(mx::kernels::boundBlasThreads());
  state.counters["GFLOP/s"] = benchmark::Counter(2.0 * n * n * n / 1e9, benchmark::Counter::kIsIterationInvariantRate);
}

// The same square product through the register-tiled kernel the quantized products of many
// rows run (float32 weights, so no dequantisation): the prefill's own dense peak.
void BM_PanelPeak(benchmark::State& state) {
  const int n = 1536;
  std::vector<float> a(static_cast<std::size_t>(n) * n, 0.5f), b(a.size(), 0.25f), c(a.size());
  if (!mx::kernels::denseMatmulTransposed(a.data(), n, b.data(), n, n, c.data(), n)) {
    state.SkipWithError("no register-tiled kernel on this processor");
    return;
  }
  for (auto _ : state) {
    mx::kernels::denseMatmulTransposed(a.data(), n, b.data(), n, n, c.data(), n);
    benchmark::DoNotOptimize(c.data());
  }
  state.SetLabel(mx::kernels::quantizedKernelIsa());
  state.counters["GFLOP/s"] = benchmark::Counter(2.0 * n * n * n / 1e9, benchmark::Counter::kIsIterationInvariantRate);
}

// The bfloat16 dot-product kernel the prefill's products of bfloat16 rows run (where the
// processor has it), on a square product large enough that filling its panels is lost in the
// multiply-adds: 1536 bfloat16 rows against 1536 weight rows of 4-bit codes.
void BM_Bf16PanelPeak(benchmark::State& state) {
  const int n = 1536;
  auto q = mx::quantize(mx::random::normal({n, n}, mx::float32, std::nullopt, 0.5f, mx::random::key(1)), 64, 4);
  auto x = mx::astype(mx::random::normal({n, n}, mx::float32, std::nullopt, 1.0f, mx::random::key(2)), mx::bfloat16);
  mx::eval({q[0], q[1], q[2], x});
  mx::kernels::QuantizedMatrix m;
  m.w = static_cast<const std::uint32_t*>(q[0].rawData());
  m.scales = q[1].rawData();
  m.biases = q[2].rawData();
  m.scaleType = mx::float32;
  m.n = m.k = n;
  std::vector<float> c(static_cast<std::size_t>(n) * n);
  const auto* xs = static_cast<const std::uint16_t*>(x.rawData());
  if (!mx::kernels::quantizedMatmulBf16(m, xs, n, c.data(), n)) {
    state.SkipWithError("no bfloat16 dot products on this processor");
    return;
  }
  for (auto _ : state) {
    mx::kernels::quantizedMatmulBf16(m, xs, n, c.data(), n);
    benchmark::DoNotOptimize(c.data());
  }
  state.SetLabel(mx::kernels::quantizedKernelIsa());
  state.counters["GFLOP/s"] = benchmark::Counter(2.0 * n * n * n / 1e9, benchmark::Counter::kIsIterationInvariantRate);
}

// Multiply-adds (as 2 flops) of a prefill of n tokens: every layer's projections and
// attention scores and sums over the causal prefix, and one row of the output projection.
double prefillFlops(const lm::fixtures::TinyModelSpec& s, int n) {
  const double h = s.hiddenSize, q = double(s.attentionHeads) * s.headDim, kv = double(s.kvHeads) * s.headDim;
  double perToken = 2.0 * (h * q + 2 * h * kv + q * h + 3 * h * s.intermediateSize);
  if (const auto c = s.textConfig(); c.contains("num_experts_per_tok")) {  // the chosen experts and the router
    perToken = 2.0 * (h * q + 2 * h * kv + q * h + h * c.at("num_experts").get<double>() +
                      3 * h * c.at("moe_intermediate_size").get<double>() * c.at("num_experts_per_tok").get<double>());
  }
  const double attention = 2.0 * 2.0 * q * (double(n) * (n + 1) / 2);
  if (const auto c = s.textConfig(); c.contains("conv_L_cache")) {
    // LFM2: attention layers, short-convolution layers (in_proj 3h × h, out_proj h × h), and
    // the MLP of the width rule in every layer.
    const double f0 = c.at("block_ff_dim").get<double>(), m = c.at("block_multiple_of").get<double>();
    const double f2 = std::floor(c.at("block_ffn_dim_multiplier").get<double>() * std::floor(float(2 * f0) / 3.0f));
    const double width = m * std::ceil(f2 / m);
    const double attentionLayers = static_cast<double>(c.at("full_attn_idxs").size());
    const double mlp = 2.0 * 3 * h * width * n;
    return attentionLayers * (2.0 * (h * q + 2 * h * kv + q * h) * n + attention) +
           (s.hiddenLayers - attentionLayers) * 2.0 * 4 * h * h * n + s.hiddenLayers * mlp + 2.0 * h * s.vocabularySize;
  }
  if (const auto c = s.textConfig(); c.contains("linear_num_value_heads")) {  // a delta-rule hybrid
    const double hv = c.at("linear_num_value_heads").get<double>(), hk = c.at("linear_num_key_heads").get<double>();
    const double dk = c.at("linear_key_head_dim").get<double>(), dv = c.at("linear_value_head_dim").get<double>();
    const double conv = 2 * hk * dk + hv * dv, mlp = 3 * h * s.intermediateSize;
    const int interval = c.value("full_attention_interval", 4);
    double total = 2.0 * h * s.vocabularySize;
    for (int i = 0; i < s.hiddenLayers; ++i) {
      if ((i + 1) % interval == 0) {
        total += 2.0 * (h * 2 * q + 2 * h * kv + q * h + mlp) * n + attention;
      } else {
        total += 2.0 * (h * (conv + hv * dv + 2 * hv) + hv * dv * h + mlp + 4 * hv * dv * dk) * n;
      }
    }
    return total;
  }
  return s.hiddenLayers * (perToken * n + attention) + 2.0 * h * s.vocabularySize;
}

// The rate of this run against the Qwen3 run of the same kind.
void reportAgainstQwen3(benchmark::State& state, const std::string& modelType, const std::string& kind, double rate) {
  auto it = gQwen3Rate.find(kind);
  if (modelType != "qwen3" && it != gQwen3Rate.end() && it->second > 0) {
    state.counters["vs_qwen3"] = benchmark::Counter(rate / it->second, benchmark::Counter::kIsIterationInvariantRate);
  }
}

void BM_Prefill(benchmark::State& state, const std::string& modelType) {
  auto& f = fixture(modelType);
  const auto prompt = tokens(kContext, 1, f.spec.vocabularySize);
  // As the generation loop does: the window fills the caches without its logits, and only
  // the last position is projected to the vocabulary.
  auto prefill = [&] {
    auto caches = f.model->newCache(std::nullopt);
    auto rest = std::get<lm::LMInput::Text>(f.model->prepare(lm::LMInput(mx::reshape(prompt, {kContext})), caches, kContext - 1));
    auto logits = (*f.model)(mx::reshape(rest.tokens, {1, -1}), &caches);
    auto arrays = cacheArrays(caches);
    arrays.push_back(mx::argmax(logits, -1));
    mx::eval(arrays);
  };
  prefill();  // untimed: the first pass touches every weight page and fills the allocator's caches
  for (auto _ : state) prefill();
  const double flops = prefillFlops(f.spec, kContext);
  state.counters["threads"] = static_cast<double>(tasks::WorkerPool::shared().size() + 1);
  state.counters["tokens/s"] =
      benchmark::Counter(static_cast<double>(kContext), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["GFLOP/s"] = benchmark::Counter(flops / 1e9, benchmark::Counter::kIsIterationInvariantRate);
  if (gSgemmPeak > 0) {
    state.counters["sgemm_fraction"] =
        benchmark::Counter(flops / 1e9 / gSgemmPeak, benchmark::Counter::kIsIterationInvariantRate);
  }
  reportAgainstQwen3(state, modelType, "BM_Prefill", 1.0);
}

// Counters of a decode benchmark: tokens/s and the share of the bandwidth bound.
void reportDecode(benchmark::State& state, const Fixture& f, const lm::KVCacheList& caches,
                  const BandwidthSampler& bandwidth, const std::string& modelType,
                  const std::string& kind) {
  const auto arrays = cacheArrays(caches);
  const std::size_t cacheElementBytes = arrays.empty() ? 4 : mx::size(arrays.front().dtype());
  const auto& spec = f.spec;
  // Keys and values of every layer at the context length (a sliding layer's at its window),
  // in the cache's own element type.
  const auto text = spec.textConfig();
  const int pattern = text.value("sliding_window_pattern", 1), window = text.value("sliding_window", kContext + 1);
  double positions = 0;
  for (int i = 0; i < spec.hiddenLayers; ++i) {
    const bool sliding = text.contains("sliding_window_pattern") && i % pattern != pattern - 1;
    positions += sliding ? std::min(window, kContext + 1) : kContext + 1;
  }
  double cacheBytes = 2.0 * spec.kvHeads * spec.headDim * positions * static_cast<double>(cacheElementBytes);
  if (text.contains("conv_L_cache")) {
    // LFM2: key-value caches in the attention layers only; each short-convolution layer
    // reads its tail of K − 1 positions and writes the new one.
    const double attentionLayers = static_cast<double>(text.at("full_attn_idxs").size());
    const double tail = (text.at("conv_L_cache").get<double>() - 1) * spec.hiddenSize;
    cacheBytes = (2.0 * spec.kvHeads * spec.headDim * (kContext + 1) * attentionLayers +
                  2.0 * tail * (spec.hiddenLayers - attentionLayers)) *
                 static_cast<double>(cacheElementBytes);
  }
  if (text.contains("linear_num_value_heads")) {
    // Keys and values of the attention layers only; each delta-rule layer's state and conv
    // tail read and written.
    const double hv = text.at("linear_num_value_heads").get<double>(), hk = text.at("linear_num_key_heads").get<double>();
    const double dk = text.at("linear_key_head_dim").get<double>(), dv = text.at("linear_value_head_dim").get<double>();
    const double tail = (text.at("linear_conv_kernel_dim").get<double>() - 1) * (2 * hk * dk + hv * dv);
    const int interval = text.value("full_attention_interval", 4);
    double attentionLayers = 0, deltaLayers = 0;
    for (int i = 0; i < spec.hiddenLayers; ++i) ((i + 1) % interval == 0 ? attentionLayers : deltaLayers) += 1;
    const double stateBytes = deltaLayers * 2.0 * (hv * dv * dk + tail) * static_cast<double>(cacheElementBytes);
    cacheBytes = 2.0 * spec.kvHeads * spec.headDim * attentionLayers * (kContext + 1) * static_cast<double>(cacheElementBytes) + stateBytes;
    state.counters["state_MB/token"] = stateBytes / 1e6;
  }
  if (text.contains("kv_lora_rank")) {
    // The latent cache: one head of C + R key and C value features per position, against the
    // H heads of N + R key and V value features the expanded layout would hold.
    const double c = text.at("kv_lora_rank").get<double>(), r = text.at("qk_rope_head_dim").get<double>();
    const double expanded = spec.attentionHeads * (text.at("qk_nope_head_dim").get<double>() + r + text.at("v_head_dim").get<double>());
    cacheBytes = (2.0 * c + r) * positions * static_cast<double>(cacheElementBytes);
    state.counters["cache_B/position"] = (2.0 * c + r) * static_cast<double>(cacheElementBytes) * spec.hiddenLayers;
    state.counters["expanded_cache_ratio"] = expanded / (2.0 * c + r);
  }
  const double bytesPerToken = f.activeBytes + cacheBytes;
  state.counters["threads"] = static_cast<double>(tasks::WorkerPool::shared().size() + 1);
  state.counters["tokens/s"] = benchmark::Counter(1.0, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["MB/token"] = bytesPerToken / 1e6;
  state.counters["cache_element_bytes"] = static_cast<double>(cacheElementBytes);
  state.counters["bytes/s"] = benchmark::Counter(bytesPerToken, benchmark::Counter::kIsIterationInvariantRate);
  // The share of the bandwidth bound reached: bytes per token at this rate over the rate of
  // the reads taken among the steps.
  if (const double read = bandwidth.bytesPerSecond(); read > 0) {
    state.counters["read_GB/s"] = read / 1e9;
    state.counters["bound_ratio"] =
        benchmark::Counter(bytesPerToken / read, benchmark::Counter::kIsIterationInvariantRate);
  }
  reportAgainstQwen3(state, modelType, kind, 1.0);
}

lm::KVCacheList prefilledCaches(Fixture& f) {
  auto caches = f.model->newCache(std::nullopt);
  auto logits = (*f.model)(tokens(kContext, 2, f.spec.vocabularySize), &caches);
  mx::eval(cacheArrays(caches));
  return caches;
}

// Every step decodes at position 512: the step's own position is trimmed off again.
mx::Array decodeStep(Fixture& f, lm::KVCacheList& caches, const mx::Array& token) {
  for (std::size_t i = 0; i < caches.size(); ++i) caches[i]->trim(caches[i]->offset() - kContext);
  auto logits = (*f.model)(mx::reshape(token, {1, 1}), &caches);
  return mx::astype(mx::argmax(mx::take(logits, 0, 1), -1), mx::int32);
}

// One step at a time: the graph is built, then evaluated.
void BM_Decode(benchmark::State& state, const std::string& modelType) {
  auto& f = fixture(modelType);
  auto caches = prefilledCaches(f);
  std::int32_t next = 7;
  BandwidthSampler bandwidth;
  GraphClock graph;
  for (auto _ : state) {
    bandwidth.step(state);
    graph.start();
    auto id = decodeStep(f, caches, mx::Array(&next, 1, {1}, mx::int32));
    graph.stop();
    auto arrays = cacheArrays(caches);
    arrays.push_back(id);
    mx::eval(arrays);
    next = id.item<std::int32_t>();
  }
  reportDecode(state, f, caches, bandwidth, modelType, "BM_Decode");
  graph.report(state);
}

// As BM_Decode, with the step recorded once (mx::StepCapture) and replayed from then on, as
// the generation loop does: the same nodes and bits without running the model code.
void BM_DecodeReplayed(benchmark::State& state, const std::string& modelType) {
  auto& f = fixture(modelType);
  auto caches = prefilledCaches(f);
  std::int32_t next = 7;
  std::shared_ptr<const mx::StepRecording> recording;
  BandwidthSampler bandwidth;
  GraphClock graph;
  for (auto _ : state) {
    bandwidth.step(state);
    graph.start();
    for (auto& c : caches) c->trim(c->offset() - kContext);
    const mx::Array input(&next, 1, {1, 1}, mx::int32);
    mx::Array logits;
    if (recording) {
      logits = recording->replay({input})[0];
    } else {
      mx::StepCapture capture;
      logits = (*f.model)(input, &caches);
      recording = capture.finish({input}, {logits});
      if (!recording) {
        state.SkipWithError("the decode step was not recorded");
        return;
      }
    }
    auto id = mx::astype(mx::argmax(mx::take(logits, 0, 1), -1), mx::int32);
    graph.stop();
    auto arrays = cacheArrays(caches);
    arrays.push_back(id);
    mx::eval(arrays);
    next = id.item<std::int32_t>();
  }
  reportDecode(state, f, caches, bandwidth, modelType, "BM_DecodeReplayed");
  graph.report(state);
  if (recording) state.counters["nodes"] = static_cast<double>(recording->nodeCount());
}

// As the generation loop runs: the next step's graph is built while the previous step is
// evaluated in the background.
void BM_DecodePipelined(benchmark::State& state, const std::string& modelType) {
  auto& f = fixture(modelType);
  auto caches = prefilledCaches(f);
  std::int32_t first = 7;
  mx::Array token = decodeStep(f, caches, mx::Array(&first, 1, {1}, mx::int32));
  mx::asyncEval({token});
  BandwidthSampler bandwidth;
  for (auto _ : state) {
    // The read waits for the step in flight, so that it has the memory to itself.
    if (bandwidth.willRead()) token.item<std::int32_t>();
    bandwidth.step(state);
    mx::Array next = decodeStep(f, caches, token);
    mx::asyncEval({next});
    benchmark::DoNotOptimize(token.item<std::int32_t>());
    token = next;
  }
  benchmark::DoNotOptimize(token.item<std::int32_t>());
  reportDecode(state, f, caches, bandwidth, modelType, "BM_DecodePipelined");
}

// The sizes of the NemotronH folder's layers, from its configuration.
struct HybridShape {
  int hidden, vocab, mambaLayers = 0, attentionLayers = 0, mlpLayers = 0;
  int heads, headDim, groups, state, conv, inner, convChannels, mlp, qHeads, kvHeads, attentionHeadDim;

  explicit HybridShape(const lm::fixtures::TinyModelSpec& spec) {
    const auto c = spec.config();
    hidden = c.at("hidden_size");
    vocab = c.at("vocab_size");
    heads = c.at("mamba_num_heads");
    headDim = c.at("mamba_head_dim");
    groups = c.at("n_groups");
    state = c.at("ssm_state_size");
    conv = c.at("conv_kernel");
    inner = heads * headDim;
    convChannels = inner + 2 * groups * state;
    mlp = c.at("intermediate_size");
    qHeads = c.at("num_attention_heads");
    kvHeads = c.at("num_key_value_heads");
    attentionHeadDim = c.at("head_dim");
    for (char ch : c.at("hybrid_override_pattern").get<std::string>()) {
      mambaLayers += ch == 'M';
      attentionLayers += ch == '*';
      mlpLayers += ch == '-';
    }
  }
};

// Multiply-adds (as 2 flops) of a hybrid prefill of n tokens: the Mamba, attention and MLP
// projections of every token, the attention over the causal prefix, one row of the head.
double hybridPrefillFlops(const HybridShape& s, int n) {
  const double h = s.hidden, q = double(s.qHeads) * s.attentionHeadDim, kv = double(s.kvHeads) * s.attentionHeadDim;
  const double mamba = h * (s.inner + s.convChannels + s.heads) + double(s.inner) * h;
  const double attention = 2 * h * q + 2 * h * kv;
  const double mlp = 2 * h * s.mlp;
  const double perToken = 2.0 * (s.mambaLayers * mamba + s.attentionLayers * attention + s.mlpLayers * mlp);
  const double scores = s.attentionLayers * 2.0 * 2.0 * q * (double(n) * (n + 1) / 2);
  return perToken * n + scores + 2.0 * h * s.vocab;
}

// Every step decodes at position 512: the recurrent caches are replaced by copies of the
// prefilled ones (their arrays are shared, not duplicated), the key-value caches trimmed back.
void restorePrefilled(lm::KVCacheList& caches, const lm::KVCacheList& prefilled) {
  for (std::size_t i = 0; i < caches.size(); ++i) {
    if (prefilled[i]) {
      caches[i] = prefilled[i]->copy();
    } else {
      caches[i]->trim(caches[i]->offset() - kContext);
    }
  }
}

void BM_HybridDecode(benchmark::State& state, const std::string& modelType) {
  auto& f = fixture(modelType);
  const HybridShape shape(f.spec);
  auto caches = prefilledCaches(f);
  // Copies of the recurrent caches only: a second owner of a key-value buffer would make
  // every step's write copy it.
  lm::KVCacheList prefilled;
  for (auto& c : caches) prefilled.push_back(dynamic_cast<const lm::ArraysCache*>(c.get()) ? c->copy() : nullptr);
  std::int32_t next = 7;
  BandwidthSampler bandwidth;
  GraphClock graph;
  for (auto _ : state) {
    bandwidth.step(state);
    graph.start();
    restorePrefilled(caches, prefilled);
    auto logits = (*f.model)(mx::Array(&next, 1, {1, 1}, mx::int32), &caches);
    auto id = mx::astype(mx::argmax(mx::take(logits, 0, 1), -1), mx::int32);
    graph.stop();
    auto arrays = cacheArrays(caches);
    arrays.push_back(id);
    mx::eval(arrays);
    next = id.item<std::int32_t>();
  }
  // Bytes one token moves: the stored weights less all but one embedding row (the head is
  // its own matrix), the key-value caches at 513 positions, each Mamba layer's state and tail
  // read and written, all in the caches' element type.
  const auto arrays = cacheArrays(caches);
  const double element = arrays.empty() ? 2.0 : static_cast<double>(mx::size(arrays.front().dtype()));
  double embedding = 0;
  for (const auto& [name, a] : lm::fixtures::readWeights(f.folder)) {
    if (name.compare(0, 20, "backbone.embeddings.") == 0) embedding += static_cast<double>(a.nbytes());
  }
  const double weights = static_cast<double>(f.weightBytes) - embedding * (1.0 - 1.0 / shape.vocab);
  const double kvCache = shape.attentionLayers * 2.0 * shape.kvHeads * shape.attentionHeadDim * (kContext + 1) * element;
  const double recurrent = shape.mambaLayers * 2.0 *
                           (double(shape.heads) * shape.headDim * shape.state + double(shape.conv - 1) * shape.convChannels) * element;
  const double bytesPerToken = weights + kvCache + recurrent;
  state.counters["threads"] = static_cast<double>(tasks::WorkerPool::shared().size() + 1);
  state.counters["tokens/s"] = benchmark::Counter(1.0, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["MB/token"] = bytesPerToken / 1e6;
  state.counters["recurrent_MB/token"] = recurrent / 1e6;
  state.counters["bytes/s"] = benchmark::Counter(bytesPerToken, benchmark::Counter::kIsIterationInvariantRate);
  if (const double read = bandwidth.bytesPerSecond(); read > 0) {
    state.counters["read_GB/s"] = read / 1e9;
    state.counters["bound_ratio"] = benchmark::Counter(bytesPerToken / read, benchmark::Counter::kIsIterationInvariantRate);
  }
  graph.report(state);
}

void BM_HybridPrefill(benchmark::State& state, const std::string& modelType) {
  auto& f = fixture(modelType);
  const HybridShape shape(f.spec);
  const auto prompt = tokens(kContext, 1, f.spec.vocabularySize);
  auto prefill = [&] {
    auto caches = f.model->newCache(std::nullopt);
    auto rest = std::get<lm::LMInput::Text>(f.model->prepare(lm::LMInput(mx::reshape(prompt, {kContext})), caches, kContext - 1));
    auto logits = (*f.model)(mx::reshape(rest.tokens, {1, -1}), &caches);
    auto arrays = cacheArrays(caches);
    arrays.push_back(mx::argmax(logits, -1));
    mx::eval(arrays);
  };
  // The scans of one prefill alone: every Mamba layer's native scan over the prompt, on
  // inputs of its shapes in the activations' type (bfloat16).
  auto random = [](const mx::Shape& s, double lo, double hi, std::uint64_t seed) {
    return mx::astype(mx::random::uniform(lo, hi, s, mx::float32, mx::random::key(seed)), mx::bfloat16);
  };
  lm::SSMInputs in{random({1, kContext, shape.heads, shape.headDim}, -1, 1, 1),
                   mx::random::uniform(-1.0, 1.0, {shape.heads}, mx::float32, mx::random::key(2)),
                   random({1, kContext, shape.groups, shape.state}, -1, 1, 3),
                   random({1, kContext, shape.groups, shape.state}, -1, 1, 4),
                   mx::ones({shape.heads}),
                   random({1, kContext, shape.heads}, -4, 2, 5),
                   mx::ones({shape.heads}),
                   std::nullopt,
                   lm::TimeStepLimit{0.0f, std::numeric_limits<float>::infinity()},
                   std::nullopt};
  mx::eval({in.x, in.aLog, in.b, in.c, in.d, in.dt, in.dtBias});
  auto scans = [&] {
    std::vector<mx::Array> out;
    for (int l = 0; l < shape.mambaLayers; ++l) {
      auto [y, s] = lm::ssmUpdate(in);
      out.push_back(y);
      out.push_back(s);
    }
    mx::eval(out);
  };
  scans();
  const int rounds = 5;
  const auto start = std::chrono::steady_clock::now();
  for (int r = 0; r < rounds; ++r) scans();
  const double scanSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / rounds;
  prefill();
  double prefillSeconds = 0;
  for (auto _ : state) {
    const auto begun = std::chrono::steady_clock::now();
    prefill();
    prefillSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
  }
  const double flops = hybridPrefillFlops(shape, kContext);
  state.counters["threads"] = static_cast<double>(tasks::WorkerPool::shared().size() + 1);
  state.counters["tokens/s"] = benchmark::Counter(static_cast<double>(kContext), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["GFLOP/s"] = benchmark::Counter(flops / 1e9, benchmark::Counter::kIsIterationInvariantRate);
  if (gSgemmPeak > 0) {
    state.counters["sgemm_fraction"] = benchmark::Counter(flops / 1e9 / gSgemmPeak, benchmark::Counter::kIsIterationInvariantRate);
  }
  if (state.iterations() > 0 && prefillSeconds > 0) {
    state.counters["scan_share"] = scanSeconds / (prefillSeconds / static_cast<double>(state.iterations()));
  }
}

// One layer's one-position latent attention at the GLM4MoELite folder's sizes.
void BM_LatentAttentionStep(benchmark::State& state) {
  const bool native = state.range(0) == 1;
  const int heads = 16, nope = 64, rope = 32, latent = 256, value = 64;
  auto bf16 = [](const mx::Shape& s, std::uint64_t seed) {
    return mx::astype(mx::random::normal(s, mx::float32, std::nullopt, 1.0f, mx::random::key(seed)), mx::bfloat16);
  };
  auto layer = [&](int in, int out, std::uint64_t seed) {
    lm::MultiLinear plain(in, out, heads, mx::random::normal({heads, out, in}, mx::float32, std::nullopt, 0.1f, mx::random::key(seed)));
    auto q = std::dynamic_pointer_cast<lm::QuantizedMultiLinear>(plain.toQuantized(64, 4, mx::QuantizationMode::affine));
    q->scales = mx::astype(q->scales, mx::bfloat16);
    q->biases = mx::astype(*q->biases, mx::bfloat16);
    mx::eval({q->weight, q->scales, *q->biases});
    return q;
  };
  const auto embed = layer(nope, latent, 1), unembed = layer(latent, value, 2);
  const auto qNope = bf16({1, heads, 1, nope}, 3), qPe = bf16({1, heads, 1, rope}, 4);
  const auto keys = bf16({1, 1, kContext + 1, latent + rope}, 5), values = bf16({1, 1, kContext + 1, latent}, 6);
  mx::eval({qNope, qPe, keys, values});
  const float scale = 1.0f / std::sqrt(static_cast<float>(nope + rope));
  for (auto _ : state) {
    mx::Array out;
    if (native) {
      out = lm::latentAttentionStep(qNope, qPe, keys, values, *embed, *unembed, scale);
    } else {
      auto q = mx::concatenate({(*embed)(qNope), qPe}, -1);
      out = (*unembed)(mx::fast::scaledDotProductAttention(q, keys, values, scale, "", std::nullopt, std::nullopt));
    }
    mx::eval({out});
  }
  state.counters["threads"] = static_cast<double>(tasks::WorkerPool::shared().size() + 1);
}

// One token's expert choice in the 23 sparse layers of the GLM4MoELite folder (64 experts,
// hidden 1024, 8 chosen, bfloat16 weight and correction bias, the weight stored as the view of
// its dense transpose), in one graph: the plain product and chain (form:0: matmul on the
// stored weight, the choice over its logits) and the layers' own routers (form:1).
void BM_LatentRouter(benchmark::State& state) {
  const bool own = state.range(0) == 1;
  const int layers = 23, experts = 64, hidden = 1024;
  lm::SparseBlockSpec spec;
  spec.hidden = hidden;
  spec.expertWidth = 512;
  spec.router = {.experts = experts, .topK = 8, .score = lm::RouterScore::sigmoid, .float32Logits = true,
                 .weights = lm::RouterWeights::scores, .normalize = true, .scale = 1.8f};
  spec.gateForm = lm::GateForm::rawWeight;
  spec.biasKey = "gate.e_score_correction_bias";
  std::vector<std::unique_ptr<lm::SparseMoEBlock>> blocks;
  std::vector<mx::Array> weights, biases, inputs;
  for (int l = 0; l < layers; ++l) {
    auto w = mx::astype(mx::random::normal({experts, hidden}, mx::float32, std::nullopt, 0.03f, mx::random::key(10 + l)), mx::bfloat16);
    w = mx::transpose(mx::contiguous(mx::transpose(w)));
    auto b = mx::astype(mx::random::uniform(-0.1, 0.1, {experts}, mx::float32, mx::random::key(100 + l)), mx::bfloat16);
    auto x = mx::astype(mx::random::normal({1, 1, hidden}, mx::float32, std::nullopt, 1.0f, mx::random::key(200 + l)), mx::bfloat16);
    mx::eval({w, b, x});
    blocks.push_back(std::make_unique<lm::SparseMoEBlock>(spec));
    blocks.back()->update({{"gate.weight", w}, {"gate.e_score_correction_bias", b}}, mx::nn::noUnusedKeys);
    weights.push_back(w);
    biases.push_back(b);
    inputs.push_back(x);
  }
  for (auto _ : state) {
    std::vector<mx::Array> out;
    for (int l = 0; l < layers; ++l) {
      auto r = own ? blocks[l]->routing(inputs[l]) : lm::route(spec.router, mx::matmul(inputs[l], mx::transpose(weights[l])), biases[l]);
      out.push_back(r.indices);
      out.push_back(r.weights);
    }
    mx::eval(out);
  }
  state.counters["threads"] = static_cast<double>(tasks::WorkerPool::shared().size() + 1);
}

// As the generation loop runs a replaying model: the step recorded once (on a finished graph),
// then each step replayed while the previous one is evaluated in the background.
void BM_DecodeReplayedPipelined(benchmark::State& state, const std::string& modelType) {
  auto& f = fixture(modelType);
  auto caches = prefilledCaches(f);
  auto atContext = [&] {
    for (auto& c : caches) c->trim(c->offset() - kContext);
  };
  atContext();
  std::int32_t first = 7;
  const mx::Array input(&first, 1, {1, 1}, mx::int32);
  mx::Array token;
  std::shared_ptr<const mx::StepRecording> recording;
  {
    mx::StepCapture capture;
    auto logits = (*f.model)(input, &caches);
    recording = capture.finish({input}, {logits});
    token = mx::astype(mx::argmax(mx::take(logits, 0, 1), -1), mx::int32);
  }
  if (!recording) {
    state.SkipWithError("the decode step was not recorded");
    return;
  }
  mx::asyncEval({token});
  BandwidthSampler bandwidth;
  GraphClock graph;
  for (auto _ : state) {
    if (bandwidth.willRead()) token.item<std::int32_t>();
    bandwidth.step(state);
    graph.start();
    atContext();
    auto logits = recording->replay({mx::reshape(token, {1, 1})})[0];
    mx::Array next = mx::astype(mx::argmax(mx::take(logits, 0, 1), -1), mx::int32);
    graph.stop();
    mx::asyncEval({next});
    benchmark::DoNotOptimize(token.item<std::int32_t>());
    token = next;
  }
  benchmark::DoNotOptimize(token.item<std::int32_t>());
  reportDecode(state, f, caches, bandwidth, modelType, "BM_DecodeReplayedPipelined");
  graph.report(state);
}

// The sgemm benchmarks run first and the Qwen3 runs before the Olmo2 ones,
// so the later runs' ratios can use their figures (with repetitions, their means).
class Reporter : public benchmark::ConsoleReporter {
 public:
  using ConsoleReporter::ConsoleReporter;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      // One figure per benchmark: a repetition's own row, or (after those, when repetitions
      // are asked for) the mean; never the deviation or the other aggregates.
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "mean") continue;
      const std::string name = r.benchmark_name();
      // The best dense rate of the run: OpenBLAS's or the prefill kernel's own.
      if ((name.rfind("BM_SgemmPeak", 0) == 0 || name.rfind("BM_PanelPeak", 0) == 0 ||
           name.rfind("BM_Bf16PanelPeak", 0) == 0) && r.counters.count("GFLOP/s")) {
        gSgemmPeak = std::max(gSgemmPeak, static_cast<double>(r.counters.at("GFLOP/s")));
      }
      const auto slash = name.find("/qwen3");
      const bool qwen3 = slash != std::string::npos && (slash + 6 == name.size() || name[slash + 6] == '/');
      if (qwen3 && r.counters.count("tokens/s")) {
        gQwen3Rate[name.substr(0, slash)] = r.counters.at("tokens/s") / (name.rfind("BM_Prefill", 0) == 0 ? kContext : 1);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

BENCHMARK(BM_ReadBandwidth)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_SgemmPeak)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_PanelPeak)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Bf16PanelPeak)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK_CAPTURE(BM_Prefill, qwen3, std::string("qwen3"))->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(6.0);
BENCHMARK_CAPTURE(BM_Prefill, olmo2, std::string("olmo2"))->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(6.0);
BENCHMARK_CAPTURE(BM_Decode, qwen3, std::string("qwen3"))->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK_CAPTURE(BM_Decode, olmo2, std::string("olmo2"))->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK_CAPTURE(BM_DecodeReplayed, qwen3, std::string("qwen3"))
    ->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK_CAPTURE(BM_DecodePipelined, qwen3, std::string("qwen3"))
    ->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK_CAPTURE(BM_DecodeReplayedPipelined, qwen3, std::string("qwen3"))
    ->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK_CAPTURE(BM_DecodePipelined, olmo2, std::string("olmo2"))
    ->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK_CAPTURE(BM_Decode, bitnet, std::string("bitnet"))->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK_CAPTURE(BM_DecodePipelined, bitnet, std::string("bitnet"))
    ->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK_CAPTURE(BM_Prefill, qwen3_moe, std::string("qwen3_moe"))->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(6.0);
BENCHMARK_CAPTURE(BM_Decode, qwen3_moe, std::string("qwen3_moe"))->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK_CAPTURE(BM_DecodeReplayed, qwen3_moe, std::string("qwen3_moe"))
    ->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK_CAPTURE(BM_DecodePipelined, qwen3_moe, std::string("qwen3_moe"))
    ->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK_CAPTURE(BM_Decode, glm4_moe_lite, std::string("glm4_moe_lite"))
    ->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_LatentAttentionStep)->ArgName("form")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_LatentRouter)->ArgName("form")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);
BENCHMARK_CAPTURE(BM_Prefill, lfm2, std::string("lfm2"))->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(6.0);
BENCHMARK_CAPTURE(BM_Decode, lfm2, std::string("lfm2"))->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK_CAPTURE(BM_DecodePipelined, lfm2, std::string("lfm2"))
    ->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK_CAPTURE(BM_Prefill, qwen3_5_text, std::string("qwen3_5_text"))
    ->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(6.0);
BENCHMARK_CAPTURE(BM_Decode, qwen3_5_text, std::string("qwen3_5_text"))
    ->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK_CAPTURE(BM_DecodePipelined, qwen3_5_text, std::string("qwen3_5_text"))
    ->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK_CAPTURE(BM_DecodeReplayed, glm4_moe_lite, std::string("glm4_moe_lite"))
    ->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK_CAPTURE(BM_DecodePipelined, glm4_moe_lite, std::string("glm4_moe_lite"))
    ->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK_CAPTURE(BM_Decode, gemma3, std::string("gemma3_text"))->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK_CAPTURE(BM_DecodePipelined, gemma3, std::string("gemma3_text"))
    ->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK_CAPTURE(BM_DecodeReplayed, gemma3, std::string("gemma3_text"))
    ->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK_CAPTURE(BM_DecodeReplayedPipelined, gemma3, std::string("gemma3_text"))
    ->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

BENCHMARK_CAPTURE(BM_HybridPrefill, nemotron_h, std::string("nemotron_h"))
    ->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(6.0);
BENCHMARK_CAPTURE(BM_HybridDecode, nemotron_h, std::string("nemotron_h"))
    ->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

int main(int argc, char** argv) {
  // The library applies --benchmark_color only to a reporter it makes itself: colour as it
  // would, on a terminal unless turned off, or wherever turned on.
  bool color = isatty(STDOUT_FILENO) != 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--benchmark_color=false" || arg == "--benchmark_color=no") color = false;
    if (arg == "--benchmark_color=true" || arg == "--benchmark_color=yes") color = true;
  }
  benchmark::Initialize(&argc, argv);
  Reporter reporter(color ? Reporter::OO_ColorTabular : Reporter::OO_Tabular);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
