#pragma once
// The fixed values Kokoro synthesis shares, and the synthesis cache folder.
//
//   TtsConstants::availableVoices()[3];   // "af_heart"
//
// The cache folder and the loaded model set are TtsModels (TtsModels.h, included here).

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace kelmora {

enum class TtsBackend { kokoro, pocketTts };

namespace TtsConstants {
inline constexpr std::int64_t audioSampleRate = 24000;
inline constexpr std::int64_t kokoroFrameSamples = 600;
inline constexpr std::int64_t shortSentenceMergeTokenThreshold = 242;
inline constexpr double shortVariantGuardThresholdSeconds = 4.5;
inline constexpr std::int64_t shortVariantGuardFrameCount = 4;
inline const std::string recommendedVoice = "af_heart";
inline const std::string defaultRepository = "Tavrenic/kokoro-82m-coreml";
inline const std::string defaultModelsSubdirectory = "Models";
// The 54 voice ids, in order.
const std::vector<std::string>& availableVoices();
// "(", ")", "[", "]", "{", "}".
const std::set<std::string>& delimiterCharacters();
// "\s+": a run of white space.
inline const std::string whitespacePattern = "\\s+";
}  // namespace TtsConstants

}  // namespace kelmora

#include "speech/kokoro/TtsModels.h"
