#pragma once
// The speaker database of the segmentation-and-embedding diarizer: known speakers by text
// id, the rule that assigns a new embedding to a known speaker or creates one, and the
// operations to seed, look up, merge, remove and pin speakers.
//
//   SpeakerManager db(0.84f, 0.56f, 1.0f, 2.0f);
//   auto s = db.assignSpeaker(embedding, 2.0f);          // creates "1" ("Speaker 1")
//   db.initializeKnownSpeakers(saved, SpeakerInitializationMode::merge, true);
//
// Serial object: every public operation takes the manager's one lock, so operations run one
// at a time; predicates run under it and must not call the manager (such a call throws
// std::logic_error rather than waiting forever). Records handed out are copies. New speakers
// get consecutive decimal ids from 1; a decimal id at the largest 64-bit value is refused on
// import and insertion, and creation stops there rather than wrapping the counter.
// Logging: category "SpeakerManager".

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "speech/diarization/Speaker.h"
#include "speech/infrastructure/AppLogger.h"

namespace kelmora {

struct SpeakerMatch {
  std::optional<std::string> id;
  float distance;
};

struct MergeablePair {
  std::string speakerToMerge;
  std::string destination;
  bool operator==(const MergeablePair&) const = default;
};

struct GlobalSpeakerStats {
  std::int64_t totalSpeakers;
  float totalDuration;
  float averageConfidence;
  std::int64_t speakersWithHistory;
};

class SpeakerManager {
 public:
  static constexpr std::size_t embeddingSize = 256;
  using Database = std::unordered_map<std::string, Speaker>;
  using Predicate = std::function<bool(const Speaker&)>;

  SpeakerManager(float speakerThreshold = 0.65f, float embeddingThreshold = 0.45f, float minSpeechDuration = 1.0f,
                 float minEmbeddingUpdateDuration = 2.0f);

  Database speakerDatabase() const;
  // Replaces the map; the id counters move past its decimal ids.
  void setSpeakerDatabase(Database database);
  float speakerThreshold() const;
  float embeddingThreshold() const;
  float minSpeechDuration() const;
  float minEmbeddingUpdateDuration() const;
  void setSpeakerThreshold(float value);
  void setEmbeddingThreshold(float value);
  void setMinSpeechDuration(float value);
  void setMinEmbeddingUpdateDuration(float value);

  void initializeKnownSpeakers(const std::vector<Speaker>& speakers, SpeakerInitializationMode mode = SpeakerInitializationMode::skip,
                               bool preserveIfPermanent = true);
  std::optional<Speaker> assignSpeaker(const std::vector<float>& embedding, float speechDuration, float confidence = 1.0f,
                                       std::optional<float> speakerThreshold = std::nullopt,
                                       std::optional<std::string> newName = std::nullopt);
  SpeakerMatch findSpeaker(const std::vector<float>& embedding, std::optional<float> speakerThreshold = std::nullopt) const;
  std::vector<std::pair<std::string, float>> findMatchingSpeakers(const std::vector<float>& embedding,
                                                                  std::optional<float> speakerThreshold = std::nullopt) const;
  std::vector<std::string> findSpeakers(const Predicate& predicate) const;
  void makeSpeakerPermanent(const std::string& id);
  void revokePermanence(const std::string& id);
  void mergeSpeaker(const std::string& source, const std::string& destination,
                    std::optional<std::string> mergedName = std::nullopt, bool stopIfPermanent = true);
  std::vector<MergeablePair> findMergeablePairs(std::optional<float> speakerThreshold = std::nullopt,
                                                bool excludeIfBothPermanent = true) const;
  void removeSpeaker(const std::string& id, bool keepIfPermanent = true);
  void removeSpeakersInactive(TimePoint since, bool keepIfPermanent = true);
  void removeSpeakersInactive(double forSeconds, bool keepIfPermanent = true);
  void removeSpeakers(const Predicate& predicate, bool keepIfPermanent = true);
  bool hasSpeaker(const std::string& id) const;
  float cosineDistance(const std::vector<float>& a, const std::vector<float>& b) const;
  std::int64_t speakerCount() const;
  std::vector<std::string> speakerIds() const;
  std::vector<std::string> permanentSpeakerIds() const;
  Database getAllSpeakers() const;
  std::vector<Speaker> getSpeakerList() const;
  std::optional<Speaker> getSpeaker(const std::string& id) const;
  void upsertSpeaker(const Speaker& speaker);
  void upsertSpeaker(const std::string& id, std::optional<std::string> name, const std::vector<float>& currentEmbedding,
                     float duration, std::vector<RawEmbedding> rawEmbeddings, std::int64_t updateCount,
                     std::optional<TimePoint> createdAt, std::optional<TimePoint> updatedAt, bool isPermanent);
  void reset(bool keepIfPermanent = false);
  void resetPermanentFlags();

  // Moves one segment's raw embedding; both speakers' main embeddings are recalculated and the
  // destination keeps at most Speaker::maxRawEmbeddings entries (the oldest goes).
  bool reassignSegment(Uuid segmentId, const std::string& from, const std::string& to);
  std::vector<std::string> getCurrentSpeakerNames() const;
  GlobalSpeakerStats getGlobalSpeakerStats() const;

 private:
  class Section;
  SpeakerMatch findClosestSpeaker(const std::vector<float>& embedding) const;
  void updateExistingSpeaker(const std::string& id, const std::vector<float>& embedding, float duration, float distance);
  std::optional<std::string> createNewSpeaker(const std::vector<float>& embedding, float duration, float distanceToClosest,
                                              const std::optional<std::string>& name, bool isPermanent);
  void recountIds();
  void removeWhere(const std::function<bool(const Speaker&)>& shouldRemove, bool keepIfPermanent, const std::string& why);

  AppLogger logger_{"SpeakerManager"};
  mutable std::mutex lock_;
  mutable std::atomic<std::thread::id> owner_{};
  Database speakerDatabase_;
  std::int64_t nextSpeakerId_ = 1;
  std::int64_t highestSpeakerId_ = 0;
  float speakerThreshold_;
  float embeddingThreshold_;
  float minSpeechDuration_;
  float minEmbeddingUpdateDuration_;
};

}  // namespace kelmora
