// Conversion of 44.1 kHz stereo to 16 kHz mono on one core. The "x_realtime" counter is
// seconds of audio converted per second of wall time.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>

#include "speech/infrastructure/AudioConverter.h"
#include "speech/infrastructure/AudioSourceFactory.h"
#include "speech/infrastructure/AudioWAV.h"

namespace {

constexpr double kRate = 44100.0;

// Stereo float at 44.1 kHz: a tone on the left, noise on the right.
kelmora::AudioPcmBuffer stereoBuffer(std::uint32_t frames) {
  kelmora::AudioPcmBuffer buffer(
      *kelmora::AudioFormat::make(kelmora::AudioCommonFormat::pcmFormatFloat32, kRate, 2, false),
      frames);
  std::minstd_rand gen(1);
  float* left = buffer.floatChannelData(0);
  float* right = buffer.floatChannelData(1);
  for (std::uint32_t i = 0; i < frames; ++i) {
    // The index wraps each second because float holds whole numbers exactly just up to 16,777,216,
    // while an hour has 158,760,000 frames. The argument stays below 3,140 and the sine keeps its
    // precision; the price is a phase jump at each wrap.
    left[i] = 0.5f * std::sin(float(i % 44100) * 0.0712f);
    // The remainder runs from 0 to 2000, so the sample lies between -0.5 and 0.5.
    right[i] = float(gen() % 2001) / 2000.0f - 0.5f;
  }
  buffer.setFrameLength(frames);
  return buffer;
}

void BM_ConvertStereoBuffer(benchmark::State& state) {
  const double seconds = double(state.range(0));
  // Built before the timed loop: 3600 s gives 158,760,000 frames, about 1.27 GB as two float
  // channels, so filling it would distort the result.
  const auto buffer = stereoBuffer(std::uint32_t(seconds * kRate));
  const kelmora::AudioConverter converter;
  for (auto _ : state) {
    auto out = converter.resampleBuffer(buffer);
    benchmark::DoNotOptimize(out.data());
  }
  // The library multiplies this value by the iteration count and divides by the elapsed time, so
  // 3600 s of audio converted in 2 s shows as 1800.
  state.counters["x_realtime"] =
      benchmark::Counter(seconds, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ConvertStereoBuffer)->ArgName("seconds")->Arg(3600)->Iterations(1)
    ->Unit(benchmark::kSecond)->UseRealTime();

// The streaming path from a 16-bit stereo WAV file: decode, mix, resample, write, map.
void BM_DiskBackedSourceFromWav(benchmark::State& state) {
  const double seconds = double(state.range(0));
  char folder[] = "/tmp/kelmora-bench-XXXXXX";
  // mkdtemp writes the final name over the X characters, so the path must be a writable array.
  // SkipWithError does not leave the function, hence the return.
  if (::mkdtemp(folder) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::filesystem::path dir = folder;
  const auto frames = std::uint32_t(seconds * kRate);
  {
    // Header of a 16-bit stereo WAV, then the frames in pieces.
    std::ofstream out(dir / "in.wav", std::ios::binary);
    // Starts from the header of an empty file and patches what stereo changes: channel count, byte
    // rate (44100 * 4 = 176,400), frame size of 4 bytes and both sizes. The RIFF size at offset 4
    // is the data size plus the 36 header bytes after that field.
    auto header = kelmora::AudioWAV::data({}, kRate);
    const std::uint32_t data = frames * 4;
    auto put32 = [&](std::size_t at, std::uint32_t v) {
      for (int i = 0; i < 4; ++i) header[at + std::size_t(i)] = std::uint8_t(v >> (8 * i));
    };
    put32(4, data + 36);
    header[22] = 2;
    put32(28, std::uint32_t(kRate) * 4);
    header[32] = 4;
    put32(40, data);
    out.write(reinterpret_cast<const char*>(header.data()), 44);
    std::vector<std::int16_t> piece(2 * 44100);
    std::minstd_rand gen(1);
    for (std::uint32_t done = 0; done < frames; done += 44100) {
      const std::uint32_t n = std::min<std::uint32_t>(44100, frames - done);
      for (std::uint32_t i = 0; i < n; ++i) {
        piece[2 * i] = std::int16_t(12000 * std::sin(float(i) * 0.0712f));
        piece[2 * i + 1] = std::int16_t(int(gen() % 20001) - 10000);
      }
      out.write(reinterpret_cast<const char*>(piece.data()), std::streamsize(n * 4));
    }
  }
  ::setenv("TMPDIR", folder, 1);
  // The timed part covers making the source and its cleanup; writing the input file stays outside.
  for (auto _ : state) {
    auto made = kelmora::AudioSourceFactory().makeDiskBackedSource(dir / "in.wav", 16000);
    benchmark::DoNotOptimize(made.source.sampleCount());
    made.source.cleanup();
  }
  state.counters["x_realtime"] =
      benchmark::Counter(seconds, benchmark::Counter::kIsIterationInvariantRate);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_DiskBackedSourceFromWav)->ArgName("seconds")->Arg(600)->Iterations(1)
    ->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
