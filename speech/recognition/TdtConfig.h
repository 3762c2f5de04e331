#pragma once
// Settings of the token-and-duration transducer decoder, part of every ASRConfig.

#include <cstdint>
#include <vector>

namespace kelmora {

struct TdtConfig {
  bool includeTokenDuration;
  std::int64_t maxSymbolsPerStep;        // symbols per frame; also the last-window flush budget
  std::vector<std::int64_t> durationBins;  // frames advanced for each duration bin
  std::int64_t blankId;                  // the blank token, also the priming token
  std::int64_t boundarySearchFrames;
  std::int64_t maxTokensPerChunk;        // tokens the main loop of one decode call emits
  std::int64_t consecutiveBlankLimit;    // blanks in a row that end the last-window flush

  // (true, 10, [0, 1, 2, 3, 4], 8192, 20, 150, 5), built once.
  static const TdtConfig& defaultConfig();

  bool operator==(const TdtConfig&) const = default;
};

}  // namespace kelmora
