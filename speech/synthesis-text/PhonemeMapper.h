#pragma once
// Maps general IPA tokens (multilingual G2P output, user-written phoneme strings) to tokens of
// the Kokoro vocabulary: allowed tokens stay, an allowed pair of neighbours is joined, others go
// through a fixed table of 32 IPA symbols and pairs, and what still has no allowed form is
// dropped. The output never holds a token outside `allowed`. Pure; safe from any thread.
//
//   PhonemeMapper::mapIPA({"t͡ʃ", "i"}, {"ʧ"});   // {"ʧ"}

#include <string>
#include <unordered_set>
#include <vector>

namespace kelmora {

using TokenSet = std::unordered_set<std::string>;

class PhonemeMapper {
 public:
  PhonemeMapper() = delete;
  static std::vector<std::string> mapIPA(const std::vector<std::string>& tokens, const TokenSet& allowed);
};

}  // namespace kelmora
