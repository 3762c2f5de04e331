#pragma once
// Shared by the streaming diarizer tests: the synthetic models, written once per test
// program, and the four-tone recording (10.5 s; the first tone after 2 s of silence, since
// LS-EEND's features are relative to their running mean).

#include <filesystem>
#include <vector>

#include "tools/streaming-diarizer-models/SyntheticStreamingDiarizerModels.h"

namespace kelmora::streaming_test {

std::filesystem::path models();
const std::vector<tools::SyntheticStreamingDiarizerModels::Span>& fourToneSpans();
std::vector<float> fourTones(double sampleRate);

}  // namespace kelmora::streaming_test
