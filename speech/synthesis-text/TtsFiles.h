#pragma once
// The files of speech synthesis: the cache folder, $XDG_CACHE_HOME/kelmora, else
// ~/.cache/kelmora, created (mode 0700, parents included) when nothing is there, whose
// "Models/kokoro" folder holds Kokoro's models, the G2P models, the lexicon, the vocabulary and
// the voices (anything already at the path counts as present; failures are the file system's
// errors); the capped reading of those files, which come from outside; and the setting that lets
// the G2P models be missing. Keeps no state.

#include <cstddef>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace kelmora {

std::filesystem::path ttsCacheDirectory();
// ttsCacheDirectory() / "Models" / "kokoro" (not created here).
std::filesystem::path kokoroModelFolder();

namespace tts {

// Reads a whole file of outside origin; a missing or unreadable file, or one above `maxBytes`,
// throws std::runtime_error naming the path.
std::string readFileCapped(const std::filesystem::path& path, std::size_t maxBytes);

// Parses JSON of outside origin with nesting limited to `maxDepth`; throws
// nlohmann::json::exception for malformed or too deeply nested text.
nlohmann::json parseUntrustedJson(const std::string& bytes, int maxDepth = 32);

// Whether G2P models may be missing: only when ORVEK_TTS_G2P_OPTIONAL is "1". (A CI machine sets
// CI=true, which must not hide a missing model.)
bool g2pModelsOptional();

}  // namespace tts
}  // namespace kelmora
