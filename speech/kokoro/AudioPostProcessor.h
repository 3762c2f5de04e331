#pragma once
// Cleans synthesized speech in place (mono 32-bit float samples): a first-order 80 Hz rumble
// high-pass, an optional de-ess high shelf (second order, transposed direct form II) and an
// optional first-order high-frequency smoothing low-pass. 2π is the single-precision 6.283185.
//
//   AudioPostProcessor::applyTtsPostProcessing(samples, 24000, -3, false);
//
// Stateless; every call starts its filters from rest. Nothing here fails.

#include <vector>

namespace kelmora {

class AudioPostProcessor {
 public:
  AudioPostProcessor() = delete;

  // Rumble at 80 Hz; then, when deEssAmount < 0, the shelf at 6 kHz with that gain in dB; then,
  // when smoothing, the low-pass at 10 kHz.
  static void applyTtsPostProcessing(std::vector<float>& samples, float sampleRate, float deEssAmount, bool smoothing);
  // High shelf of gain `reductionDb` above `cutoffHz`; fewer than 3 samples stay unchanged.
  static void deEss(std::vector<float>& samples, float sampleRate, float cutoffHz, float reductionDb);
  static void removeRumble(std::vector<float>& samples, float sampleRate, float cutoffHz);
  static void smoothHighFrequencies(std::vector<float>& samples, float sampleRate, float cutoffHz);

  struct ShelfCoefficients {
    float b0, b1, b2, a1, a2;  // normalised by a0
  };
  static ShelfCoefficients shelfCoefficients(float sampleRate, float cutoffHz, float gainDb);
};

}  // namespace kelmora
