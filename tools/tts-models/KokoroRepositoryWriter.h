#pragma once
// Writes a synthetic Kokoro model repository for tests and demos: both length variants as real
// ML Program bundles with the Kokoro interface, the G2P files, the phoneme vocabulary, the
// pronunciation lexicon and voice files in each accepted form.
//
//   ttsmodels::writeKokoroRepository(folder);   // folder/kokoro_21_5s.mlmodelc, ..., voices/af_heart.json
//
// The models' compute is tiny and known: every position t with attention_mask 1 gives
// samplesPerToken samples of ref_s[0] · sin(w(id) · n), n = 0 … 1,199, with
// w(id) = id · toneStep + toneBase (radians per sample, single precision); masked positions
// give silence; "pred_dur" is 2 frames per unmasked position; "random_phases" and, on the 15 s
// variant, "source_noise" enter at zero weight. So lengths, joins and levels are predictable.
// Phoneme tokens are single letters and marks; each lexicon word is spelled by its letters.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace ttsmodels {

inline constexpr std::int64_t samplesPerToken = 1200;
inline constexpr std::int64_t shortTokens = 124, longTokens = 249, referenceWidth = 256;
// Radians per sample: 100 Hz plus 20 Hz per id at 24 kHz.
inline constexpr float toneBase = 100.0f * 6.2831853f / 24000.0f;
inline constexpr float toneStep = 20.0f * 6.2831853f / 24000.0f;

struct KokoroModelShape {
  std::int64_t tokens = shortTokens;
  bool sourceNoise = false;
  std::int64_t noiseLength = 120000;
};
// One Kokoro bundle of the interface above.
void writeKokoroModel(const std::filesystem::path& bundle, const KokoroModelShape& shape);

// The phoneme vocabulary: token to id (ids from 1).
const std::map<std::string, std::int32_t>& vocabulary();
// The lexicon words, lower case.
const std::vector<std::string>& lexiconWords();
// The level (ref_s[0]) of each voice the repository ships, by id. "am_adam" has numbered
// members 10, 20 and 30 at levels 0.1, 0.2 and 0.3; "am_echo" has the wrong width.
const std::map<std::string, float>& voiceLevels();
// The 256-wide style vector of a level: the level, then 0.01 each.
std::vector<double> styleVector(float level, std::int64_t width = referenceWidth);

// Everything of the repository below `folder`.
void writeKokoroRepository(const std::filesystem::path& folder);

}  // namespace ttsmodels
