// "transcribe" on a model set with the published dimensions of the 0.6B transducer family and
// random fp16 weights (written to a private temporary folder on first use and removed at exit):
// 60 s of audio through the recognizer (five chunks on four recognizers), and 15 s through one
// window. Reports the real-time factor (processing seconds per audio second) and the share of
// each stage; stage seconds are summed over the recognizers running in parallel.
//
// BM_EncoderVsPeer runs the encoder on one 15 s window beside ONNX Runtime on the same graph
// and weights, alternated run by run (bench/common/OrtPeer.h; set ORVEK_ORT_PEER), at the
// pool's thread count (ORVEK_THREADS).
//
//   recognition_bench --benchmark_filter=Transcribe
//   ORVEK_THREADS=8 ORVEK_ORT_PEER=DIR recognition_bench --benchmark_filter=VsPeer

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/OrtPeer.h"
#include "bench/common/SgemmPeak.h"
#include "bench/common/SharingWays.h"
#include "bench/common/SpeechLikeAudio.h"
#include "bench/recognition/FullSizeAsrModelSet.h"
#include "platform/cpu/CpuFeatures.h"
#include "speech/recognition/AsrManager.h"

namespace {

namespace fs = std::filesystem;
using kelmora::AsrManager;
using kelmora::AsrModels;

struct Fixture {
  fs::path dir;
  std::unique_ptr<AsrModels> models;
  ~Fixture() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  static Fixture made;
  static bool ready = [] {
    setenv("REGISTRY_URL", "http://127.0.0.1:9", 1);  // everything is local; never reach out
    char tmpl[] = "/tmp/recognition-bench-XXXXXX";
    made.dir = mkdtemp(tmpl);
    const auto folder = made.dir / "models" / "parakeet-tdt-0.6b-v3";
    auto t0 = std::chrono::steady_clock::now();
    kelmora::bench::writeFullSizeAsrModelSet(folder);
    auto t1 = std::chrono::steady_clock::now();
    made.models = std::make_unique<AsrModels>(AsrModels::load(folder, std::nullopt, kelmora::AsrModelVersion::v3));
    auto t2 = std::chrono::steady_clock::now();
    std::fprintf(stderr, "model set written in %.1f s, loaded in %.1f s\n",
                 std::chrono::duration<double>(t1 - t0).count(), std::chrono::duration<double>(t2 - t1).count());
    return true;
  }();
  (void)ready;
  return made;
}

void BM_Transcribe(benchmark::State& state) {
  const double seconds = static_cast<double>(state.range(0));
  auto& f = fixture();
  AsrManager asr(kelmora::ASRConfig::defaultConfig(), *f.models);
  const auto audio = kelmora::bench::speechLikeAudio(seconds, 3.0);
  double processing = 0;
  std::size_t tokens = 0;
  const auto& timings = *asr.stageTimings();
  const double pre0 = timings.preprocessor, enc0 = timings.encoder, dec0 = timings.decoder;
  for (auto _ : state) {
    kelmora::TdtDecoderState decoderState(2);
    const auto t0 = std::chrono::steady_clock::now();
    auto result = asr.transcribe(audio, decoderState, std::nullopt);
    processing += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    tokens += result.tokenTimings() ? result.tokenTimings()->size() : 0;
    benchmark::DoNotOptimize(result);
  }
  const double runs = static_cast<double>(state.iterations());
  const double pre = timings.preprocessor - pre0, enc = timings.encoder - enc0, dec = timings.decoder - dec0;
  const double stages = pre + enc + dec;
  state.counters["rtf"] = processing / runs / seconds;
  state.counters["x_realtime"] = seconds * runs / processing;
  state.counters["preprocessor_share"] = pre / stages;
  state.counters["encoder_share"] = enc / stages;
  state.counters["decoding_share"] = dec / stages;
  state.counters["preprocessor_s_per_audio_s"] = pre / runs / seconds;
  state.counters["encoder_s_per_audio_s"] = enc / runs / seconds;
  state.counters["decoding_s_per_audio_s"] = dec / runs / seconds;
  state.counters["tokens"] = static_cast<double>(tokens) / runs;
  state.SetLabel(std::string("kernels=") + cpu::kernelSetName());
}
BENCHMARK(BM_Transcribe)->ArgName("audio_s")->Arg(60)->Arg(15)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

// The same transcription with one few-row product shared with helpers at a time and with up to
// four (one per recognizer), alternated run by run: decoding seconds of the second over the first.
void BM_TranscribeSharedAtOnce(benchmark::State& state) {
  auto& f = fixture();
  AsrManager asr(kelmora::ASRConfig::defaultConfig(), *f.models);
  const auto audio = kelmora::bench::speechLikeAudio(60.0, 3.0);
  const auto& timings = *asr.stageTimings();
  double decoding[2] = {0, 0}, encoding[2] = {0, 0};
  std::int64_t run = 0;
  for (auto _ : state) {
    const int way = static_cast<int>(run++ % 2);
    coreml::detail::setGemvSharedAtOnceForTesting(way == 0 ? 1 : 4);
    const double enc0 = timings.encoder, dec0 = timings.decoder;
    kelmora::TdtDecoderState decoderState(2);
    benchmark::DoNotOptimize(asr.transcribe(audio, decoderState, std::nullopt));
    decoding[way] += timings.decoder - dec0;
    encoding[way] += timings.encoder - enc0;
  }
  coreml::detail::setGemvSharedAtOnceForTesting(4);
  state.counters["decoding_four_over_one"] = decoding[1] / decoding[0];
  state.counters["encoder_four_over_one"] = encoding[1] / encoding[0];
  state.counters["decoding_share_one"] = decoding[0] / (decoding[0] + encoding[0]);
  state.counters["decoding_share_four"] = decoding[1] / (decoding[1] + encoding[1]);
}
BENCHMARK(BM_TranscribeSharedAtOnce)->Iterations(8)->Unit(benchmark::kSecond)->UseRealTime();

void BM_EncoderVsPeer(benchmark::State& state) {
  int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  if (const char* env = std::getenv("ORVEK_THREADS")) threads = std::max(1, std::atoi(env));
  std::unique_ptr<::bench::OrtPeer> peer;
  try {
    peer = ::bench::OrtPeer::start("encoder_fp32_1501.onnx", {"--variant", "encoder", "--dtype", "fp32", "--round16", "1", "--mel", "1501"},
                                   threads);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  auto& f = fixture();
  auto mel = std::make_shared<coreml::MLMultiArray>(std::vector<std::int64_t>{1, 128, 1501}, coreml::MLMultiArrayDataType::float32);
  for (std::int64_t k = 0; k < mel->count(); ++k) static_cast<float*>(mel->dataPointer())[k] = static_cast<float>((k * 7919) % 2001) / 1000.0f - 1.0f;
  auto length = std::make_shared<coreml::MLMultiArray>(std::vector<std::int64_t>{1}, coreml::MLMultiArrayDataType::int32);
  static_cast<std::int32_t*>(length->dataPointer())[0] = 1501;
  coreml::MLDictionaryFeatureProvider in({{"mel", coreml::MLFeatureValue(mel)}, {"mel_length", coreml::MLFeatureValue(length)}});
  f.models->encoder->prediction(in);
  const double peakBefore = ::bench::sgemmPeak();
  std::vector<double> ours, theirs;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto out = f.models->encoder->prediction(in);
    benchmark::DoNotOptimize(out);
    ours.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    theirs.push_back(peer->run());
  }
  const double peak = (peakBefore + ::bench::sgemmPeak()) / 2;
  std::sort(ours.begin(), ours.end());
  std::sort(theirs.begin(), theirs.end());
  const double mine = ours[ours.size() / 2], peers = theirs[theirs.size() / 2];
  state.counters["threads"] = threads;
  state.counters["standin_ms"] = mine;
  state.counters["peer_ms"] = peers;
  state.counters["standin_over_peer"] = mine / peers;
  if (const double gflop = peer->gflops(); gflop > 0) {
    state.counters["fraction_of_sgemm_peak"] = gflop / (mine / 1e3) / peak;
    state.counters["peer_fraction_of_sgemm_peak"] = gflop / (peers / 1e3) / peak;
  }
  state.SetLabel(std::string("kernels=") + cpu::kernelSetName());
}
BENCHMARK(BM_EncoderVsPeer)->Iterations(9)->Unit(benchmark::kMillisecond)->UseRealTime();

// One joint evaluation and one prediction-network step, as the decoder runs them per frame;
// blocks of evaluations the way the runtime chooses, with the products shared with helpers,
// and all on the calling thread, in turn.
void BM_DecodingStep(benchmark::State& state) {
  auto& f = fixture();
  const bool joint = state.range(0) == 1;
  coreml::MLPredictionOptions options;
  kelmora::TdtDecoderState decoderState(2);
  auto step = [](std::int64_t width) {
    return std::make_shared<coreml::MLMultiArray>(std::vector<std::int64_t>{1, width, 1},
                                                  coreml::MLMultiArrayDataType::float32);
  };
  auto targets = std::make_shared<coreml::MLMultiArray>(std::vector<std::int64_t>{1, 1}, coreml::MLMultiArrayDataType::int32);
  auto length = std::make_shared<coreml::MLMultiArray>(std::vector<std::int64_t>{1}, coreml::MLMultiArrayDataType::int32);
  coreml::MLDictionaryFeatureProvider jointInput(
      {{"encoder_step", coreml::MLFeatureValue(step(1024))}, {"decoder_step", coreml::MLFeatureValue(step(640))}});
  coreml::MLDictionaryFeatureProvider decoderInput({{"targets", coreml::MLFeatureValue(targets)},
                                                    {"target_length", coreml::MLFeatureValue(length)},
                                                    {"h_in", coreml::MLFeatureValue(decoderState.hiddenState)},
                                                    {"c_in", coreml::MLFeatureValue(decoderState.cellState)}});
  const auto ways = ::bench::timeSharingWays(state, [&] {
    benchmark::DoNotOptimize(joint ? f.models->joint->prediction(jointInput, options)
                                   : f.models->decoder->prediction(decoderInput, options));
  });
  const double usual = ways.usual, shared = ways.shared, alone = ways.alone;
  state.counters["us"] = usual * 1e6;
  state.counters["us_shared"] = shared * 1e6;
  state.counters["us_alone"] = alone * 1e6;
  state.counters["shared_over_alone"] = shared / alone;
  state.counters["usual_over_alone"] = usual / alone;
}
BENCHMARK(BM_DecodingStep)->ArgName("joint")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
