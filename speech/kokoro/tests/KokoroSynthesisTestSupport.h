#pragma once
// Shared by the Kokoro synthesis tests: the synthetic Kokoro repository served by a loopback
// hub into a private synthesis cache, and an independent reference of what its models say
// and of how chunk audio is joined.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

#include "platform/testing/TempDir.h"
#include "speech/infrastructure/ModelRegistry.h"
#include "speech/infrastructure/tests/FakeHub.h"
#include "speech/kokoro/KokoroChunker.h"
#include "speech/kokoro/KokoroSynthesizer.h"
#include "speech/kokoro/tests/KokoroTestSupport.h"
#include "tools/tts-models/KokoroRepositoryWriter.h"

namespace kelmora::testing {

inline const std::string kokoroRepo = "Tavrenic/kokoro-82m-coreml";

class KokoroHubFixture : public ::testing::Test {
 protected:
  KokoroHubFixture() {
    const std::filesystem::path published = published_.path() / "kokoro";
    ttsmodels::writeKokoroRepository(published);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(published)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      hub.addFile(kokoroRepo, std::filesystem::relative(entry.path(), published).generic_string(),
                  std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    }
    ModelRegistry::setBaseURL(hub.baseUrl());
    KokoroSynthesizer::resetVoiceEmbeddingCaches();
  }
  ~KokoroHubFixture() override {
    ModelRegistry::setBaseURL("");
    KokoroSynthesizer::resetVoiceEmbeddingCaches();
  }

  orvek::testing::TempDir published_;
  FakeHub hub;
  CacheFolder cache;
};

// The ids the synthetic vocabulary gives a chunk of `text`: chunked as the synthesizer does, 0
// at both ends.
inline std::vector<std::vector<std::int32_t>> referenceIds(const std::string& text, std::int64_t targetTokens) {
  Lexicon lower, cased = {{"I", {"i"}}, {"Kelmora", {"k", "e", "l", "m", "o", "r", "a"}}};
  for (const auto& word : ttsmodels::lexiconWords()) {
    std::vector<std::string> letters;
    for (char c : word) letters.emplace_back(1, c);
    lower[word] = letters;
  }
  TokenSet allowed;
  for (const auto& [token, id] : ttsmodels::vocabulary()) allowed.insert(token);
  std::vector<std::vector<std::int32_t>> all;
  for (const TextChunk& chunk : KokoroChunker::chunk({.text = text,
                                                      .wordToPhonemes = &lower,
                                                      .caseSensitiveLexicon = &cased,
                                                      .targetTokens = targetTokens,
                                                      .allowedPhonemes = &allowed})) {
    std::vector<std::int32_t> ids = {0};
    for (const auto& p : chunk.phonemes) ids.push_back(ttsmodels::vocabulary().at(p));
    ids.push_back(0);
    all.push_back(ids);
  }
  return all;
}

// What the synthetic model gives for these ids at this level, cut as the synthesizer cuts:
// 1,200 samples an id, less the last 2,400 for a 5 s chunk under 4.5 s.
inline std::vector<float> referenceChunk(const std::vector<std::int32_t>& ids, float level, bool fiveSecond) {
  std::vector<float> out;
  for (std::int32_t id : ids) {
    const float w = static_cast<float>(id) * ttsmodels::toneStep + ttsmodels::toneBase;
    for (int n = 0; n < ttsmodels::samplesPerToken; ++n) out.push_back(level * std::sin(w * static_cast<float>(n)));
  }
  if (fiveSecond && out.size() > 2400 && out.size() < 108000) out.resize(out.size() - 2400);
  return out;
}

// Joins chunks as written down for the product: silence for a pause, else a linear crossfade
// of up to 192 samples; then the peak brought to 1.
inline std::vector<float> referenceJoin(const std::vector<std::vector<float>>& chunks, const std::vector<std::int64_t>& pauses) {
  std::vector<float> joined;
  for (std::size_t k = 0; k < chunks.size(); ++k) {
    const auto& c = chunks[k];
    if (k > 0 && pauses[k - 1] > 0) {
      joined.resize(joined.size() + static_cast<std::size_t>(pauses[k - 1] * 24), 0.0f);
      joined.insert(joined.end(), c.begin(), c.end());
      continue;
    }
    const std::size_t g = k == 0 ? 0 : std::min<std::size_t>({192, joined.size(), c.size()});
    for (std::size_t j = 0; j < g; ++j) {
      const double r = g == 1 ? 1.0 : static_cast<double>(j) / static_cast<double>(g - 1);
      float& s = joined[joined.size() - g + j];
      s = static_cast<float>(s * (1 - r) + c[j] * r);
    }
    joined.insert(joined.end(), c.begin() + static_cast<std::ptrdiff_t>(g), c.end());
  }
  float peak = 0;
  for (float v : joined) peak = std::max(peak, std::fabs(v));
  if (peak > 0)
    for (float& v : joined) v /= peak;
  return joined;
}

struct Wav {
  std::uint16_t format = 0, channels = 0, bits = 0;
  std::uint32_t rate = 0;
  std::vector<std::int16_t> samples;
};

inline Wav decodeWav(const std::vector<std::uint8_t>& bytes) {
  Wav w;
  EXPECT_GE(bytes.size(), 44u);
  if (bytes.size() < 44) return w;
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "RIFF");
  EXPECT_EQ(std::string(bytes.begin() + 8, bytes.begin() + 16), "WAVEfmt ");
  std::memcpy(&w.format, &bytes[20], 2);
  std::memcpy(&w.channels, &bytes[22], 2);
  std::memcpy(&w.rate, &bytes[24], 4);
  std::memcpy(&w.bits, &bytes[34], 2);
  w.samples.resize((bytes.size() - 44) / 2);
  if (!w.samples.empty()) std::memcpy(w.samples.data(), &bytes[44], w.samples.size() * 2);
  return w;
}

inline void expectNear(const std::vector<float>& actual, const std::vector<float>& expected, float tolerance,
                       const std::string& what) {
  ASSERT_EQ(actual.size(), expected.size()) << what;
  float worst = 0;
  std::size_t at = 0;
  for (std::size_t i = 0; i < actual.size(); ++i)
    if (std::fabs(actual[i] - expected[i]) > worst) worst = std::fabs(actual[i] - expected[i]), at = i;
  EXPECT_LE(worst, tolerance) << what << ": sample " << at;
}

}  // namespace kelmora::testing
