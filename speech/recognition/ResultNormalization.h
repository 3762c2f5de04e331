#pragma once
// Runs a recognition result's text through the native text normaliser.

#include "speech/infrastructure/TextNormalizer.h"
#include "speech/recognition/ASRResult.h"

namespace kelmora {

// The result unchanged when the text does not change; otherwise a new result with the new text,
// the same confidence, duration, processing time, token timings and term lists, and no
// performance metrics.
ASRResult normalize(const TextNormalizer& normalizer, const ASRResult& result);

}  // namespace kelmora
