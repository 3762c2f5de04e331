#pragma once
// The command-line flags the diarization tools share for a DiarizerTimelineConfig:
//   --onset X  --offset Y  --onset-pad N  --offset-pad N  --min-on N  --min-off N
//   --activity sigmoids|logits
// A bad value goes to the tool's `usage`, which prints the problem and exits (it never returns).

#include <cstdint>
#include <string>

#include "speech/diarization/DiarizerTimeline.h"
#include "tools/common/NumberFlag.h"

namespace kelmora::tools {

// Applies `option` to `config` when it is one of the timeline flags, reading its value through
// `value()`; false, and nothing read, for any other option.
template <class Value>
bool parseTimelineFlag(const std::string& option, Value&& value, DiarizerTimelineConfig& config, UsageFunction usage) {
  if (option == "--onset") config.onsetThreshold = parseNumber<float>(option, value(), usage);
  else if (option == "--offset") config.offsetThreshold = parseNumber<float>(option, value(), usage);
  else if (option == "--onset-pad") config.onsetPadFrames = parseNumber<std::int64_t>(option, value(), usage);
  else if (option == "--offset-pad") config.offsetPadFrames = parseNumber<std::int64_t>(option, value(), usage);
  else if (option == "--min-on") config.minFramesOn = parseNumber<std::int64_t>(option, value(), usage);
  else if (option == "--min-off") config.minFramesOff = parseNumber<std::int64_t>(option, value(), usage);
  else if (option == "--activity") {
    const std::string v = value();
    if (v == "sigmoids") config.activityType = DiarizerActivityType::sigmoids;
    else if (v == "logits") config.activityType = DiarizerActivityType::logits;
    else usage("--activity takes sigmoids or logits");
  } else {
    return false;
  }
  return true;
}

}  // namespace kelmora::tools
