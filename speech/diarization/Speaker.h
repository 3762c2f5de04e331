#pragma once
// The speaker database's records: one `Speaker` per known voice with the per-segment
// embeddings it has collected (`RawEmbedding`), the immutable snapshot handed to callers
// (`SendableSpeaker`) and the modes of seeding a database (`SpeakerInitializationMode`).
//
//   Speaker s(std::nullopt, std::nullopt, embedding, 2.5f);   // id: a fresh UUID text
//   s.updateMainEmbedding(1.0f, next, Uuid(), 0.9f);          // refines the main embedding
//   auto json = speakerToJson(s);                             // the nine-key JSON form
//
// All four are plain values without locks. Embeddings are lists of 32-bit floats, normally 256.
// A speaker keeps at most `maxRawEmbeddings` raw embeddings; whenever one has to go, the
// oldest by timestamp goes.

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "speech/diarization/Uuid.h"

namespace kelmora {

using TimePoint = std::chrono::system_clock::time_point;

struct RawEmbedding {
  // Stores the id and timestamp as given and the embedding L2-normalised.
  RawEmbedding(Uuid segmentId, const std::vector<float>& embedding, TimePoint timestamp);

  Uuid segmentId;
  std::vector<float> embedding;
  TimePoint timestamp;

  // A record exactly as stored (the JSON decoder's path): nothing is normalised.
  static RawEmbedding stored(Uuid segmentId, std::vector<float> embedding, TimePoint timestamp);

 private:
  RawEmbedding() = default;
};

class SendableSpeaker;

class Speaker {
 public:
  static constexpr std::size_t maxRawEmbeddings = 50;

  // Without an id, a fresh UUID text; without a name, the id; missing dates are now (read
  // once). The embedding is stored L2-normalised; updateCount 1, no raw embeddings.
  Speaker(std::optional<std::string> id, std::optional<std::string> name,
          const std::vector<float>& currentEmbedding, float duration = 0,
          std::optional<TimePoint> createdAt = std::nullopt,
          std::optional<TimePoint> updatedAt = std::nullopt, bool isPermanent = false);

  const std::string& id() const { return id_; }

  std::string name;
  std::vector<float> currentEmbedding;
  float duration = 0;
  TimePoint createdAt;
  TimePoint updatedAt;
  std::int64_t updateCount = 1;
  std::vector<RawEmbedding> rawEmbeddings;
  bool isPermanent = false;

  // Appends the embedding as a raw embedding, blends it into the main embedding with weight
  // 1 − alpha, adds the duration and counts the update; an embedding whose sum of squares is
  // not above 0.01 changes nothing.
  void updateMainEmbedding(float duration, const std::vector<float>& embedding, Uuid segmentId, float alpha);
  // Appends (dropping the oldest at capacity) and recalculates; a low-energy one is ignored.
  void addRawEmbedding(const RawEmbedding& raw);
  // Removes the first entry with this segment id and recalculates; none when there is none.
  std::optional<RawEmbedding> removeRawEmbedding(Uuid segmentId);
  // The normalised mean of the raw embeddings of the first entry's length.
  void recalculateMainEmbedding();
  // Absorbs `other`: raw lists joined (the newest `maxRawEmbeddings` kept), durations and
  // update counts added, `keepName` as the name when given.
  void mergeWith(const Speaker& other, const std::optional<std::string>& keepName = std::nullopt);

  SendableSpeaker toSendable() const;

  // Equality and hashing by id alone.
  bool operator==(const Speaker& other) const { return id_ == other.id_; }

  // A record with every field as given (the JSON decoder's path).
  static Speaker stored(std::string id, std::string name, std::vector<float> currentEmbedding, float duration,
                        TimePoint createdAt, TimePoint updatedAt, std::int64_t updateCount,
                        std::vector<RawEmbedding> rawEmbeddings, bool isPermanent);

 private:
  Speaker() = default;
  std::string id_;
};

class SendableSpeaker {
 public:
  // The id is the speaker's id read as a decimal integer, or else a non-negative hash of it
  // (stable within one process).
  explicit SendableSpeaker(const Speaker& from);
  SendableSpeaker(std::int64_t id, std::string name, float duration, std::vector<float> mainEmbedding,
                  TimePoint createdAt, TimePoint updatedAt);

  std::int64_t id;
  std::string name;
  float duration;
  std::vector<float> mainEmbedding;
  TimePoint createdAt;
  TimePoint updatedAt;

  // The name when not empty, else "Speaker " + id.
  std::string label() const;
  // Equal when both id and name are equal; the hash covers the id alone.
  bool operator==(const SendableSpeaker& other) const { return id == other.id && name == other.name; }
};

enum class SpeakerInitializationMode { reset, merge, overwrite, skip };

// --- JSON form -------------------------------------------------------------------------
// Dates are numbers of seconds since 2001-01-01T00:00:00Z. Decoding is strict: every key
// present with its type, numbers finite and within their type, UUIDs that parse, and lengths
// capped as below; anything else throws SpeakerDecodingError naming the field.

class SpeakerDecodingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct SpeakerJsonLimits {
  static constexpr std::size_t maxTextBytes = 1024;        // id, name
  static constexpr std::size_t maxEmbeddingValues = 4096;
  static constexpr std::size_t maxSpeakers = 10000;
  static constexpr std::size_t maxFileBytes = 64u << 20;
};

double secondsSinceReferenceDate(TimePoint t);
TimePoint dateFromReferenceSeconds(double seconds);

nlohmann::json rawEmbeddingToJson(const RawEmbedding& raw);
RawEmbedding rawEmbeddingFromJson(const nlohmann::json& json);
nlohmann::json speakerToJson(const Speaker& speaker);
Speaker speakerFromJson(const nlohmann::json& json);

// A JSON array of speakers as text, and back: all records or none (the first bad one fails
// the whole text, naming its position).
std::string encodeSpeakers(const std::vector<Speaker>& speakers);
std::vector<Speaker> decodeSpeakers(const std::string& text);

}  // namespace kelmora

template <>
struct std::hash<kelmora::Speaker> {
  std::size_t operator()(const kelmora::Speaker& s) const noexcept { return std::hash<std::string>()(s.id()); }
};
template <>
struct std::hash<kelmora::SendableSpeaker> {
  std::size_t operator()(const kelmora::SendableSpeaker& s) const noexcept { return std::hash<std::int64_t>()(s.id); }
};
