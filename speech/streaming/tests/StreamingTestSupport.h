#pragma once
// A 400,000-sample tone-burst recording for the `streaming` windows of the synthetic
// transducer set, whose frames are 1,280-sample blocks counted from each window's start:
// symbols 1 and 2 in the first window's centre, 3 in the second's (shifted by half a frame,
// since that window starts at 144,000 = 112.5 frames) and 4 in the final window's centre.
// Also the buffer the engine tests feed samples in.

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "speech/infrastructure/AudioConverter.h"
#include "speech/infrastructure/AudioPcmBuffer.h"
#include "tools/asr-models/SyntheticAsrModelSet.h"

namespace kelmora::testing {

inline const std::vector<std::pair<std::int64_t, int>>& streamingBursts() {
  static const std::vector<std::pair<std::int64_t, int>> bursts{{20, 1}, {60, 2}, {200, 3}, {305, 4}};
  return bursts;
}

inline std::vector<float> streamingRecording() {
  using Asr = tools::SyntheticAsrModelSet;
  auto samples = Asr::toneBursts({{20, 1}, {60, 2}, {305, 4}}, 400000);
  const auto second = Asr::toneBursts({{200, 3}}, 400000);
  for (std::size_t i = 0; i + 640 < samples.size(); ++i) samples[i + 640] += second[i];
  return samples;
}

// `samples` in one buffer of the converter's target format (16 kHz mono float).
inline AudioPcmBuffer bufferOf(const std::vector<float>& samples) {
  AudioPcmBuffer buffer(AudioConverter::defaultTargetFormat(), static_cast<std::uint32_t>(samples.size()));
  std::copy(samples.begin(), samples.end(), buffer.floatChannelData(0));
  buffer.setFrameLength(static_cast<std::uint32_t>(samples.size()));
  return buffer;
}

}  // namespace kelmora::testing
