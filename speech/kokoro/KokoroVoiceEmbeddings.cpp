// Voice style vectors: finding, reading and parsing a voice file once per process, picking the
// vector for an input length, the width check and the "af_heart" fallback.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <unistd.h>

#include "speech/kokoro/KokoroModelCache.h"
#include "speech/kokoro/KokoroSynthesizer.h"
#include "speech/kokoro/TTSError.h"
#include "speech/kokoro/TtsConstants.h"
#include "speech/kokoro/detail/KokoroFiles.h"
#include "speech/kokoro/detail/VoiceCache.h"
#include "speech/synthesis-text/TtsFiles.h"

namespace kelmora {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The parsed JSON of one voice file, with the path it came from so that a warning can name the
// file.
struct VoiceEmbeddingPayload {
  fs::path sourceURL;
  json value;
};

// Process-wide store behind one lock. Parsed files are keyed by voice id, picked vectors by voice
// id and phoneme count. Payloads are shared pointers to const data, so a caller can go on reading
// one after the lock is released or the caches are reset.
struct VoiceCaches {
  std::mutex lock;
  std::map<std::string, std::shared_ptr<const VoiceEmbeddingPayload>> payloads;
  std::map<std::pair<std::string, std::int64_t>, std::vector<float>> vectors;
};

VoiceCaches& caches() {
  static VoiceCaches instance;
  return instance;
}

// A list whose elements are all numbers, as floats; anything else is no vector.
std::optional<std::vector<float>> readVector(const json& value) {
  // An empty list passes and gives an empty vector; the width check in fetchVoiceEmbeddingData is
  // what turns it down.
  if (!value.is_array()) return std::nullopt;
  std::vector<float> vector;
  vector.reserve(value.size());
  for (const json& element : value) {
    if (!element.is_number()) return std::nullopt;
    vector.push_back(element.get<float>());
  }
  return vector;
}

// An optional sign, then decimal digits only.
std::optional<std::int64_t> decimalName(const std::string& name) {
  std::size_t i = (!name.empty() && (name[0] == '+' || name[0] == '-')) ? 1 : 0;
  // A lone sign or an empty name is no number. Eighteen digits always fit in 64 bits, so stoll
  // below cannot overflow.
  if (i == name.size() || name.size() - i > 18) return std::nullopt;
  for (std::size_t j = i; j < name.size(); ++j)
    if (name[j] < '0' || name[j] > '9') return std::nullopt;
  return std::stoll(name);
}

// Returns the voice's parsed file from memory, or reads the first candidate that exists and stores
// it. The first existing file decides: if reading or parsing it throws, later candidates are not
// tried.
std::shared_ptr<const VoiceEmbeddingPayload> cachedPayload(const std::string& voice, const std::vector<fs::path>& candidates,
                                                           bool& wasCached) {
  VoiceCaches& c = caches();
  {
    // The lock covers only the lookup, not the file read below. Two threads may therefore parse
    // the same voice at once; the later store replaces the earlier, and both payloads remain valid
    // for their holders.
    std::lock_guard lock(c.lock);
    if (const auto it = c.payloads.find(voice); it != c.payloads.end()) {
      wasCached = true;
      return it->second;
    }
  }
  wasCached = false;
  for (const fs::path& candidate : candidates) {
    std::error_code ec;
    // symlink_status looks at the link itself, so a link whose target is gone still counts as
    // present and ends the search here.
    if (!fs::exists(fs::symlink_status(candidate, ec)) || ec) continue;
    const std::string bytes = tts::readFileCapped(candidate, kokoro::detail::maxVoiceBytes);
    auto payload = std::make_shared<const VoiceEmbeddingPayload>(
        VoiceEmbeddingPayload{candidate, KokoroSynthesizer::parseVoiceFile(bytes, candidate.string())});
    std::lock_guard lock(c.lock);
    c.payloads[voice] = payload;
    return payload;
  }
  std::string paths;
  for (const auto& candidate : candidates) paths += (paths.empty() ? "" : ", ") + candidate.string();
  throw TTSError::modelNotFound("Voice embedding unavailable for " + voice + "; checked paths: " + paths);
}

}  // namespace

// Looks only at the in-memory payloads; a voice file that is on disk but not yet read gives false.
bool kokoro::detail::voicePayloadCached(const std::string& voice) {
  VoiceCaches& c = caches();
  std::lock_guard lock(c.lock);
  return c.payloads.count(voice) > 0;
}

json KokoroSynthesizer::parseVoiceFile(const std::string& bytes, const std::string& path) {
  // Repeats the size limit of the capped read, so it also holds for callers that pass in bytes
  // from elsewhere.
  if (bytes.size() > kokoro::detail::maxVoiceBytes) throw std::runtime_error("Voice file " + path + " is too large");
  json value;
  try {
    value = tts::parseUntrustedJson(bytes);
  } catch (const std::exception& e) {
    throw std::runtime_error("Voice file " + path + " is not valid JSON: " + e.what());
  }
  // A bare number, string, boolean or null is valid JSON but cannot hold a vector, so it is
  // refused before it can be cached.
  if (!value.is_array() && !value.is_object()) throw std::runtime_error("Voice file " + path + " is neither a list nor an object");
  return value;
}

// Drops files and vectors together under one lock, because a vector left behind would still be
// served after its file had been read anew.
void KokoroSynthesizer::resetVoiceEmbeddingCaches() {
  VoiceCaches& c = caches();
  std::lock_guard lock(c.lock);
  c.payloads.clear();
  c.vectors.clear();
}

std::vector<fs::path> KokoroSynthesizer::candidateVoiceEmbeddingURLs(const std::string& voice, const fs::path& cwd,
                                                                     const fs::path& voicesDir) {
  const std::string file = voice + ".json";
  // The order is the priority: a file under the working directory wins over one of the same name
  // in the model folder.
  return {cwd / "voices" / file, cwd / file, voicesDir / file};
}

// Tries the accepted layouts from most to least specific: a plain list, an "embedding" member, a
// member named after the voice, members named by phoneme count, and finally whichever member is a
// vector. A member that is present but not a numeric list is passed over, not treated as an error.
std::optional<std::vector<float>> KokoroSynthesizer::parseVoiceEmbeddingVector(const json& value, const std::string& voiceID,
                                                                               std::int64_t phonemeCount) {
  if (auto vector = readVector(value)) return vector;
  if (!value.is_object()) return std::nullopt;
  if (const auto it = value.find("embedding"); it != value.end())
    if (auto vector = readVector(*it)) return vector;
  if (const auto it = value.find(voiceID); it != value.end())
    if (auto vector = readVector(*it)) return vector;
  std::vector<std::pair<std::int64_t, std::vector<float>>> pairs;
  for (const auto& [name, member] : value.items()) {
    const auto number = decimalName(name);
    if (!number) continue;
    if (auto vector = readVector(member)) pairs.emplace_back(*number, std::move(*vector));
  }
  // Sorted by value because JSON keys come in text order, where "100" precedes "50". The stable
  // sort keeps keys of equal value, such as "05" and "5", in their text order.
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [number, vector] : pairs)
    if (number == phonemeCount) return vector;
  // Without an exact match, the largest count not above the requested one is used. With keys 50,
  // 100 and 200 and a phoneme count of 120, the walk from the end skips 200 and returns the vector
  // of 100.
  for (auto it = pairs.rbegin(); it != pairs.rend(); ++it)
    if (it->first <= phonemeCount) return it->second;
  // Reached when no numeric key is small enough, or there are none. Takes the first vector in key
  // order.
  for (const auto& [name, member] : value.items())
    if (auto vector = readVector(member)) return vector;
  return std::nullopt;
}

// Resolves a voice to a checked vector for one input length: it tries the requested voice, then
// the recommended one, and throws modelNotFound if both fail. The returned id is that of the voice
// which supplied the vector, so it can differ from the one asked for.
KokoroSynthesizer::VoiceEmbeddingData KokoroSynthesizer::fetchVoiceEmbeddingData(const std::string& voice,
                                                                                  std::int64_t phonemeCount,
                                                                                  std::int64_t expectedDimension) {
  // Must run before the paths are built, because the voice id becomes part of a file name.
  kokoro::detail::checkFileName(voice, "voice identifier");
  const fs::path voicesDir = TtsModels::kokoroDirectory() / "voices";
  fs::create_directories(voicesDir);
  const fs::path cwd = fs::current_path();

  std::vector<std::string> tried = {voice};
  fs::path reported;
  std::optional<std::vector<float>> vector;
  std::string resolved;
  bool reused = false;

  // On success sets vector and resolved; on failure sets reported to the path for the final
  // message. Load errors become a warning and false, so that the fallback voice still gets its
  // turn.
  auto attempt = [&](const std::string& id) {
    const auto candidates = candidateVoiceEmbeddingURLs(id, cwd, voicesDir);
    std::shared_ptr<const VoiceEmbeddingPayload> payload;
    bool wasCached = false;
    try {
      payload = cachedPayload(id, candidates, wasCached);
    } catch (const std::exception& e) {
      logger().warning("Failed to load voice embedding for " + id + ": " + e.what());
      reported = candidates.front();
      return false;
    }
    VoiceCaches& c = caches();
    {
      std::lock_guard lock(c.lock);
      // The id in the key is the one being tried, so a fallback vector is stored under the
      // fallback voice and never under the missing one.
      if (const auto it = c.vectors.find({id, phonemeCount}); it != c.vectors.end()) {
        vector = it->second;
        reused = true;
      }
    }
    if (!vector) {
      vector = parseVoiceEmbeddingVector(payload->value, id, phonemeCount);
      if (!vector) {
        logger().warning("Voice embedding payload lacked usable vector for " + id + " at " + payload->sourceURL.string());
        reported = payload->sourceURL;
        return false;
      }
      std::lock_guard lock(c.lock);
      c.vectors[{id, phonemeCount}] = *vector;
      // Affects only the log level: a new length picked from a file already in memory is logged as
      // reuse.
      reused = wasCached;
    }
    resolved = id;
    return true;
  };

  bool found = attempt(voice);
  // When the recommended voice itself was requested and failed, a second identical attempt is
  // skipped.
  if (!found && voice != TtsConstants::recommendedVoice) {
    logger().warning("Voice embedding for " + voice + " not found; falling back to " + TtsConstants::recommendedVoice);
    tried.push_back(TtsConstants::recommendedVoice);
    found = attempt(TtsConstants::recommendedVoice);
  }
  if (!found) {
    std::string list;
    for (const auto& id : tried) list += (list.empty() ? "" : ", ") + id;
    throw TTSError::modelNotFound("Voice embedding unavailable for " + list + "; checked " + reported.string());
  }
  // Checked on every call, cached vectors included, since the cache key does not contain the
  // width. A mismatch throws at once and does not lead to the fallback voice.
  if (static_cast<std::int64_t>(vector->size()) != expectedDimension)
    throw TTSError::modelNotFound("Voice embedding for " + resolved + " has unexpected length (expected " +
                                  std::to_string(expectedDimension) + ", got " + std::to_string(vector->size()) + ")");
  // The Euclidean length, for the log and the returned data; components 3 and 4 would give 5. The
  // vector itself is not scaled.
  float sum = 0;
  for (float v : *vector) sum += v * v;
  const auto norm = static_cast<float>(std::sqrt(static_cast<double>(sum)));
  char text[64];
  std::snprintf(text, sizeof text, "%.3f", norm);
  const std::string line = resolved + ", dim=" + std::to_string(vector->size()) + ", l2norm=" + text;
  if (reused) logger().debug("Reusing cached voice embedding: " + line);
  else logger().info("Loaded voice embedding: " + line);
  return {resolved, std::move(*vector), norm};
}

std::map<std::int64_t, KokoroSynthesizer::VoiceEmbeddingData> KokoroSynthesizer::prepareVoiceEmbeddingCache(
    const std::string& voice, const std::vector<ChunkEntry>& entries, std::int64_t embeddingDimension) {
  // The set merges chunks with equal token counts: chunks of 40, 40 and 95 input ids need two
  // fetches. An empty chunk list gives an empty map, and one failed fetch abandons the whole map.
  std::set<std::int64_t> lengths;
  for (const auto& entry : entries) lengths.insert(static_cast<std::int64_t>(entry.inputIds.size()));
  std::map<std::int64_t, VoiceEmbeddingData> map;
  for (std::int64_t length : lengths) map[length] = fetchVoiceEmbeddingData(voice, length, embeddingDimension);
  return map;
}

std::shared_ptr<coreml::MLMultiArray> KokoroSynthesizer::loadVoiceEmbedding(const Context& context, const std::string& voice,
                                                                            std::int64_t phonemeCount) {
  if (!context.modelCache)
    throw TTSError::processingFailed(
        "KokoroSynthesizer requires a model cache context. Use KokoroTtsManager or withModelCache(_:operation:).");
  const std::int64_t width = context.modelCache->referenceEmbeddingDimension();
  const VoiceEmbeddingData data = fetchVoiceEmbeddingData(voice, phonemeCount, width);
  // Shape is one row of width floats. The copy below has no bound of its own; it relies on
  // fetchVoiceEmbeddingData having thrown for a vector of another size.
  auto array = std::make_shared<coreml::MLMultiArray>(std::vector<std::int64_t>{1, width},
                                                      coreml::MLMultiArrayDataType::float32);
  std::copy(data.vector.begin(), data.vector.end(), static_cast<float*>(array->dataPointer()));
  return array;
}

}  // namespace kelmora
