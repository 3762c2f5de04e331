#pragma once
// The command-line flags the diarization tools share for a DiarizerTimelineConfig:
//   --onset X  --offset Y  --onset-pad N  --offset-pad N  --min-on N  --min-off N
//   --activity sigmoids|logits
// and the number parsing behind them. A bad value goes to the tool's `usage`, which prints the
// problem and exits (it never returns).

#include <charconv>
#include <cstdint>
#include <string>
#include <system_error>

#include "speech/diarization/DiarizerTimeline.h"

namespace kelmora::tools {

using UsageFunction = void (*)(const std::string& problem);

// `text` as a whole number of type T; anything else is a usage error naming `option`.
template <class T>
T parseNumber(const std::string& option, const std::string& text, UsageFunction usage) {
  T v{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) usage(option + " needs a number, got '" + text + "'");
  return v;
}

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
