#pragma once
// Whether a voice's file has been read in this process already (the pipeline skips the
// download check then).

#include <string>

namespace kelmora::kokoro::detail {

bool voicePayloadCached(const std::string& voice);

}  // namespace kelmora::kokoro::detail
