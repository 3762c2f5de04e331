/*
 * Supplies the shared voice and delimiter tables as function-local statics, built on the first
 * call and returned by const reference to one lasting instance.
 */
#include "speech/kokoro/TtsConstants.h"

#include "speech/synthesis-text/TtsFiles.h"

namespace kelmora {

const std::vector<std::string>& TtsConstants::availableVoices() {
  // Position matters: a speaker number selects a voice by its index modulo 54, and index 3 is
  // "af_heart". Inserting or reordering ids would change which voice existing speaker numbers get.
  static const std::vector<std::string> voices = {
      "af_alloy",  "af_aoede",   "af_bella",    "af_heart",    "af_jessica",    "af_kore",    "af_nicole",
      "af_nova",   "af_river",   "af_sarah",    "af_sky",      "am_adam",       "am_echo",    "am_eric",
      "am_fenrir", "am_liam",    "am_michael",  "am_onyx",     "am_puck",       "am_santa",   "bf_alice",
      "bf_emma",   "bf_isabella", "bf_lily",    "bm_daniel",   "bm_fable",      "bm_george",  "bm_lewis",
      "ef_dora",   "em_alex",    "em_santa",    "ff_siwis",    "hf_alpha",      "hf_beta",    "hm_omega",
      "hm_psi",    "if_sara",    "im_nicola",   "jf_alpha",    "jf_gongitsune", "jf_nezumi",  "jf_tebukuro",
      "jm_kumo",   "pf_dora",    "pm_alex",     "pm_santa",    "zf_xiaobei",    "zf_xiaoni",  "zf_xiaoxiao",
      "zf_xiaoyi", "zm_yunjian", "zm_yunxi",    "zm_yunxia",   "zm_yunyang"};
  return voices;
}

const std::set<std::string>& TtsConstants::delimiterCharacters() {
  static const std::set<std::string> set = {"(", ")", "[", "]", "{", "}"};
  return set;
}


}  // namespace kelmora
