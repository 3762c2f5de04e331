#include "speech/kokoro/AudioPostProcessor.h"

#include <cmath>

namespace kelmora {

namespace {
constexpr float twoPi = 6.283185f;
}

void AudioPostProcessor::applyTtsPostProcessing(std::vector<float>& samples, float sampleRate, float deEssAmount,
                                                bool smoothing) {
  removeRumble(samples, sampleRate, 80.0f);
  if (deEssAmount < 0) deEss(samples, sampleRate, 6000.0f, deEssAmount);
  if (smoothing) smoothHighFrequencies(samples, sampleRate, 10000.0f);
}

AudioPostProcessor::ShelfCoefficients AudioPostProcessor::shelfCoefficients(float fs, float f0, float g) {
  const float A = std::pow(10.0f, g / 40.0f);
  const float w0 = twoPi * f0 / fs;
  const float c = std::cos(w0), s = std::sin(w0);
  const float alpha = s / 1.414f;
  const float k = 2.0f * std::sqrt(A) * alpha;
  const float b0 = A * ((A + 1) + (A - 1) * c + k);
  const float b1 = -2 * A * ((A - 1) + (A + 1) * c);
  const float b2 = A * ((A + 1) + (A - 1) * c - k);
  const float a0 = (A + 1) - (A - 1) * c + k;
  const float a1 = 2 * ((A - 1) - (A + 1) * c);
  const float a2 = (A + 1) - (A - 1) * c - k;
  return {b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
}

void AudioPostProcessor::deEss(std::vector<float>& samples, float sampleRate, float cutoffHz, float reductionDb) {
  if (samples.size() < 3) return;
  const ShelfCoefficients k = shelfCoefficients(sampleRate, cutoffHz, reductionDb);
  float z1 = 0, z2 = 0;
  for (float& x : samples) {
    const float in = x;
    const float y = k.b0 * in + z1;
    z1 = k.b1 * in - k.a1 * y + z2;
    z2 = k.b2 * in - k.a2 * y;
    x = y;
  }
}

void AudioPostProcessor::removeRumble(std::vector<float>& samples, float sampleRate, float cutoffHz) {
  if (samples.size() < 2) return;
  const float rc = 1.0f / (twoPi * cutoffHz);
  const float dt = 1.0f / sampleRate;
  const float alpha = rc / (rc + dt);
  float previousInput = samples[0], previousOutput = 0;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    const float x = samples[i];
    const float y = alpha * ((previousOutput + x) - previousInput);
    samples[i] = y;
    previousInput = x;
    previousOutput = y;
  }
}

void AudioPostProcessor::smoothHighFrequencies(std::vector<float>& samples, float sampleRate, float cutoffHz) {
  if (samples.size() < 2) return;
  const float rc = 1.0f / (twoPi * cutoffHz);
  const float dt = 1.0f / sampleRate;
  const float alpha = dt / (rc + dt);
  float previous = samples[0];
  for (std::size_t i = 1; i < samples.size(); ++i) {
    const float y = (1 - alpha) * previous + alpha * samples[i];
    samples[i] = y;
    previous = y;
  }
}

}  // namespace kelmora
