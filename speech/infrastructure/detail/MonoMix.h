#pragma once
// Mixing PCM buffers down to one channel, shared by the converter and the source factory.

#include <vector>

#include "speech/infrastructure/AudioPcmBuffer.h"

namespace kelmora::detail {

// One channel of float samples from `buffer`'s frames: the mean of all channels when `mix`,
// else channel 0; integer samples are scaled to [-1, 1).
std::vector<float> monoSamples(const AudioPcmBuffer& buffer, bool mix);

}  // namespace kelmora::detail
