// Joining chunk audio: pauses, crossfades, level, de-essing; and the speed change.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "speech/kokoro/AudioPostProcessor.h"
#include "speech/kokoro/KokoroSynthesizer.h"
#include "speech/kokoro/TTSError.h"
#include "speech/kokoro/TtsConstants.h"

namespace kelmora {

namespace {
// The crossfade length is an upper limit; assemble shortens it when either side has fewer samples.
constexpr std::size_t crossfadeSamples = 192;  // 8 ms

std::string fixed3(double value) {
  char text[48];
  std::snprintf(text, sizeof text, "%.3f", value);
  return text;
}
}  // namespace

// Samples are appended in the order of `results`, while each pause is looked up by chunk index, so
// `results` must arrive sorted by index. `perChunk` gets one slot per pause and keeps each chunk
// without silence or crossfade.
KokoroSynthesizer::AssembledAudio KokoroSynthesizer::assemble(const std::vector<ChunkSynthesisResult>& results,
                                                             const std::vector<std::int64_t>& pauses, bool deEss) {
  AssembledAudio out;
  out.perChunk.resize(pauses.size());
  for (const ChunkSynthesisResult& result : results) {
    const auto k = static_cast<std::size_t>(result.index);
    const std::vector<float>& samples = result.samples;
    if (k < out.perChunk.size()) out.perChunk[k] = samples;
    logger().info("Chunk " + std::to_string(k + 1) + " model prediction latency: " + fixed3(result.predictionTime) + "s");
    const auto frames = static_cast<std::int64_t>(samples.size()) / TtsConstants::kokoroFrameSamples;
    out.totalFrames += frames;
    logger().info("Chunk " + std::to_string(k + 1) + " duration: " +
                  fixed3(static_cast<double>(samples.size()) / 24000.0) + "s (" + std::to_string(frames) + " frames)");

    std::vector<float>& joined = out.joined;
    // `pauses[k - 1]` is the silence after the previous chunk, so a pause after the last chunk
    // adds nothing to `joined`.
    const std::int64_t pause = k > 0 && k - 1 < pauses.size() ? pauses[k - 1] : 0;
    if (k == 0) {
      joined.insert(joined.end(), samples.begin(), samples.end());
    } else if (pause >= 1) {
      // 24 samples make one millisecond at 24 kHz: a pause of 250 gives 6000 zeros.
      const auto silence = static_cast<std::size_t>(std::floor(static_cast<double>(pause) * 24.0));
      joined.reserve(joined.size() + silence + samples.size());
      joined.insert(joined.end(), silence, 0.0f);
      joined.insert(joined.end(), samples.begin(), samples.end());
    } else {
      const std::size_t length = joined.size();
      // With nothing joined so far, or an empty chunk, g is 0 and the chunk is simply appended.
      const std::size_t g = std::min({crossfadeSamples, length, samples.size()});
      if (g > 0) {
        for (std::size_t j = 0; j < g; ++j) {
          // The weight runs from 0 at j = 0 to exactly 1 at j = g - 1. A single overlapping sample
          // would divide 0 by 0, so it takes the new chunk's value outright.
          const float r = g == 1 ? 1.0f : static_cast<float>(j) / static_cast<float>(g - 1);
          float& target = joined[length - g + j];
          target = target * (1.0f - r) + samples[j] * r;
        }
      }
      // The first g samples are already mixed into the tail, so two chunks of 1000 samples join to
      // 1808, not 2000.
      joined.insert(joined.end(), samples.begin() + static_cast<std::ptrdiff_t>(g), samples.end());
    }
    out.predictionTime += result.predictionTime;
  }
  if (out.joined.empty()) throw TTSError::processingFailed("Synthesis produced no samples");

  float peak = 0;
  for (float v : out.joined) peak = std::max(peak, std::fabs(v));
  // An all-silent result has peak 0 and must skip the division, which would turn every sample into
  // NaN.
  if (peak > 0) {
    for (float& v : out.joined) v /= peak;
    // Chunks are divided by the peak of the joined audio, not their own, so their relative
    // loudness is kept.
    for (auto& chunk : out.perChunk)
      for (float& v : chunk) v /= peak;
  }
  if (deEss) {
    AudioPostProcessor::applyTtsPostProcessing(out.joined, 24000.0f, -3.0f, false);
    for (auto& chunk : out.perChunk) AudioPostProcessor::applyTtsPostProcessing(chunk, 24000.0f, -3.0f, false);
  }
  return out;
}

// Works by whole-number repetition or skipping, without interpolation: 0.5 writes each sample
// twice, 2.5 keeps every second one, and 0.7 or 1.9 leaves the audio unchanged.
std::vector<float> KokoroSynthesizer::adjustSamples(const std::vector<float>& samples, float factor) {
  // NaN needs its own test because std::max(NaN, 0.1f) returns NaN. The floor of 0.1 limits
  // repetition to 10 copies.
  const float f = std::isnan(factor) ? 0.1f : std::max(factor, 0.1f);
  if (std::fabs(f - 1.0f) < 0.01f) return samples;
  if (f < 1.0f) {
    auto r = static_cast<std::int64_t>(std::round(1.0 / static_cast<double>(f)));
    if (r < 2) r = 1;
    std::vector<float> out;
    out.reserve(samples.size() * static_cast<std::size_t>(r));
    for (float v : samples) out.insert(out.end(), static_cast<std::size_t>(r), v);
    return out;
  }
  // Factors past the 64-bit range keep only the first sample.
  const double whole = std::floor(static_cast<double>(f));
  const std::size_t s = whole >= 9.0e18 ? std::numeric_limits<std::size_t>::max() : static_cast<std::size_t>(whole);
  if (s < 2) return samples;
  std::vector<float> out;
  out.reserve(samples.size() / s + 1);
  for (std::size_t i = 0; i < samples.size(); i += s) {
    out.push_back(samples[i]);
    if (s > samples.size()) break;
  }
  return out;
}

}  // namespace kelmora
