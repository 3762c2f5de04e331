#pragma once
// Writes the diarizer's model set with the real interfaces as ML Program bundles whose tiny
// compute makes generated tones known speakers:
//
//   "pyannote_segmentation.mlmodelc"  "audio" [1, 1, 160000] -> "segments" [1, 589, 7]
//   "wespeaker_v2.mlmodelc"           "waveform" [3, 160000], "mask" [3, 589] -> "embedding" [3, 256]
//
// Both look at frames of 991 samples every 270 (Hann-windowed) and measure the energy at
// 300 Hz (speaker A) and 1,300 Hz (speaker B). A frame is "on" for a speaker when that energy
// is above a quarter of a full-frame tone of amplitude `toneAmplitude`, which is when the tone
// covers the frame's centre. Segmentation: A alone is powerset class 1 (slot 0), B alone
// class 2 (slot 1), both class 4 (slots 0 and 1), neither class 0. Embedding: the
// mask-weighted share of A-frames fills values 0-127 and that of B-frames values 128-255, so
// A and B are at cosine distance 1.

#include <cstdint>
#include <filesystem>
#include <vector>

namespace kelmora::tools {

struct SyntheticDiarizerModelSet {
  static constexpr double speakerAHz = 300.0;
  static constexpr double speakerBHz = 1300.0;
  static constexpr double toneAmplitude = 0.5;
  static constexpr std::int64_t frameLength = 991;
  static constexpr std::int64_t frameStep = 270;
  static constexpr std::int64_t frames = 589;

  // Writes both bundles into `folder` (created when missing).
  static void write(const std::filesystem::path& folder);

  struct Span {
    double startSeconds;
    double endSeconds;
    bool speakerA;
    bool speakerB;
  };
  // 16 kHz samples: silence with the spans' tones.
  static std::vector<float> render(const std::vector<Span>& spans, double totalSeconds);
};

}  // namespace kelmora::tools
