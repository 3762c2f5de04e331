/*
 * Builds the default decoder settings in a function-local static, so the first call initializes
 * them thread-safely and later calls return a reference to the same constant object.
 */
#include "speech/recognition/TdtConfig.h"

namespace kelmora {

const TdtConfig& TdtConfig::defaultConfig() {
  static const TdtConfig config{.includeTokenDuration = true,
                                .maxSymbolsPerStep = 10,
                                .durationBins = {0, 1, 2, 3, 4},
                                .blankId = 8192,
                                .boundarySearchFrames = 20,
                                .maxTokensPerChunk = 150,
                                .consecutiveBlankLimit = 5};
  return config;
}

}  // namespace kelmora
