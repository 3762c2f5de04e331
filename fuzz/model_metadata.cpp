// The JSON side files that come with downloaded diarizer models, each read by its loader: an
// LS-EEND model's metadata (decoded and checked, then the streaming feature front end it
// configures fed a quarter second of a tone) and the offline diarizer's PLDA parameters.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "fuzz/FuzzInput.h"
#include "speech/diarization-offline/OfflineDiarizerModels.h"
#include "speech/diarization-streaming/LSEENDFeatures.h"
#include "speech/diarization-streaming/LSEENDTypes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const orvek::fuzz::Scratch scratch;
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    const auto metadata = kelmora::LSEENDModelMetadata::decode(text);
    metadata.streamingLatencySeconds();
    kelmora::LSEENDStreamingFeatureExtractor features(metadata);
    std::vector<float> tone(static_cast<std::size_t>(std::min<std::int64_t>(metadata.resolvedSampleRate() / 4, 48000)));
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
    features.pushAudio(tone);
    features.finalize();
  } catch (const std::exception&) {
  }
  scratch.write("plda-parameters.json", text);
  try {
    kelmora::OfflineDiarizerModels::loadPLDAPsi(scratch.path());
  } catch (const std::exception&) {
  }
  return 0;
}
