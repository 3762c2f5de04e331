/*
 * Normalizes first and then compares, so an unchanged text returns a copy of the whole result,
 * while a changed one is rebuilt without its performance metrics.
 */
#include "speech/recognition/ResultNormalization.h"

namespace kelmora {

ASRResult normalize(const TextNormalizer& normalizer, const ASRResult& result) {
  std::string text = normalizer.normalizedResultText(result.text());
  if (text == result.text()) return result;
  return ASRResult(std::move(text), result.confidence(), result.duration(),
                   result.processingTime(), result.tokenTimings(), std::nullopt,
                   result.ctcDetectedTerms(), result.ctcAppliedTerms());
}

}  // namespace kelmora
