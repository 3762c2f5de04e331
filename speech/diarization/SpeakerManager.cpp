/*
 * Keeps speaker records in a map from text id to Speaker and decides whether a new embedding
 * belongs to a known one. assignSpeaker normalizes the embedding, searches the map by cosine
 * distance, then updates the nearest record or creates one, and returns a copy. Public operations
 * that touch the map open a Section, while the private helpers expect their caller to hold it.
 * Public methods that merely forward to another public method open none, since a second Section on
 * the same thread throws. Code that adds records also moves the id counters, which must stay ahead
 * of the numeric ids.
 */
#include "speech/diarization/SpeakerManager.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include "speech/diarization/SpeakerUtilities.h"
#include "speech/diarization/VDSPOperations.h"
#include "speech/diarization/detail/Text.h"

namespace kelmora {

using diarization_detail::decimalInt64;
using diarization_detail::floatText;

namespace {
// Stands for "no match": it is above every real cosine distance, which ends at 2, so the first
// usable candidate beats it.
constexpr float infinity = std::numeric_limits<float>::infinity();

// Squared length, without the square root: (0.6, 0.8) gives 1. Limits compared with it are
// therefore squared too; 0.01 here means a length of 0.1.
float energy(const std::vector<float>& v) {
  float s = 0;
  for (float x : v) s += x * x;
  return s;
}

// The map has no defined order, so the ids are sorted to give callers a repeatable list. The order
// is that of text, not of numbers: "10" comes before "2". The caller must hold the Section.
std::vector<std::string> sortedIds(const SpeakerManager::Database& db, bool permanentOnly) {
  std::vector<std::string> ids;
  for (const auto& [id, s] : db)
    if (!permanentOnly || s.isPermanent) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  return ids;
}
}  // namespace

// One operation of the serial object: the lock, and a clear failure for a call from inside
// an operation (a predicate calling back), which would otherwise wait on itself forever.
class SpeakerManager::Section {
 public:
  // Only the current thread ever stores its own id in owner_, so finding that id there proves this
  // thread already holds the lock. The test has to come before lock(), because locking a
  // std::mutex twice on one thread is undefined. When it throws, the destructor of this Section
  // does not run, and the outer operation keeps its lock until it unwinds.
  explicit Section(const SpeakerManager& m) : m_(m) {
    if (m.owner_.load() == std::this_thread::get_id())
      throw std::logic_error("SpeakerManager called from inside one of its own operations");
    m.lock_.lock();
    m.owner_.store(std::this_thread::get_id());
  }
  // The owner is cleared while the lock is still held. In the other order, a waiting thread could
  // take the lock and store its id, and this store would then wipe it out.
  ~Section() {
    m_.owner_.store(std::thread::id());
    m_.lock_.unlock();
  }

 private:
  const SpeakerManager& m_;
};

// Both thresholds are cosine distances, 0 for the same direction and 2 for opposite ones, so
// raising speakerThreshold makes matching looser. The durations are compared with the
// speechDuration passed to assignSpeaker, which is in seconds.
SpeakerManager::SpeakerManager(float speakerThreshold, float embeddingThreshold, float minSpeechDuration,
                               float minEmbeddingUpdateDuration)
    : speakerThreshold_(speakerThreshold), embeddingThreshold_(embeddingThreshold), minSpeechDuration_(minSpeechDuration),
      minEmbeddingUpdateDuration_(minEmbeddingUpdateDuration) {}

SpeakerManager::Database SpeakerManager::speakerDatabase() const {
  Section s(*this);
  return speakerDatabase_;
}
void SpeakerManager::setSpeakerDatabase(Database database) {
  Section s(*this);
  speakerDatabase_ = std::move(database);
  // The counters move past every decimal id, so a created speaker never replaces one.
  const auto next = nextSpeakerId_;
  recountIds();
  // recountIds looks at the new map alone and could move the counter back. With a counter of 9 and
  // a new map whose highest id is 4, the recount gives 5 and the maximum restores 9, so ids handed
  // out earlier are not given again.
  nextSpeakerId_ = std::max(next, nextSpeakerId_);
}
// The accessors lock as well, so a predicate that reads a threshold through them throws. Code
// inside an operation reads the fields directly.
float SpeakerManager::speakerThreshold() const { Section s(*this); return speakerThreshold_; }
float SpeakerManager::embeddingThreshold() const { Section s(*this); return embeddingThreshold_; }
float SpeakerManager::minSpeechDuration() const { Section s(*this); return minSpeechDuration_; }
float SpeakerManager::minEmbeddingUpdateDuration() const { Section s(*this); return minEmbeddingUpdateDuration_; }
void SpeakerManager::setSpeakerThreshold(float v) { Section s(*this); speakerThreshold_ = v; }
void SpeakerManager::setEmbeddingThreshold(float v) { Section s(*this); embeddingThreshold_ = v; }
void SpeakerManager::setMinSpeechDuration(float v) { Section s(*this); minSpeechDuration_ = v; }
void SpeakerManager::setMinEmbeddingUpdateDuration(float v) { Section s(*this); minEmbeddingUpdateDuration_ = v; }

// Derives both counters from the ids now in the map; the caller holds the Section. Ids that are
// not decimal numbers are passed over: with "3", "7" and "alice" the highest is 7 and the next 8.
// Starting from 0 makes the next id at least 1. The counter can go down here if the highest ids
// have been removed.
void SpeakerManager::recountIds() {
  std::int64_t highest = 0;
  for (const auto& [id, s] : speakerDatabase_)
    if (auto n = decimalInt64(id)) highest = std::max(highest, *n);
  highestSpeakerId_ = highest;
  // Imports refuse the largest id, so one more always fits.
  nextSpeakerId_ = highest < INT64_MAX ? highest + 1 : INT64_MAX;
}

// Seeds the map from a list, in list order. The mode matters only when an id is already present,
// and a repeated id within the list counts as present from its second entry on: in skip mode the
// first entry wins. A refused entry is logged and passed over without stopping the rest.
void SpeakerManager::initializeKnownSpeakers(const std::vector<Speaker>& speakers, SpeakerInitializationMode mode,
                                             bool preserveIfPermanent) {
  Section section(*this);
  // Reset empties the map first and then loads the list like the other modes. Permanent records
  // survive the emptying if preserveIfPermanent is set, so an incoming id can still collide with
  // one of them.
  if (mode == SpeakerInitializationMode::reset) {
    if (preserveIfPermanent) {
      std::erase_if(speakerDatabase_, [](const auto& e) { return !e.second.isPermanent; });
    } else {
      speakerDatabase_.clear();
    }
    recountIds();
    logger_.info("Speaker database reset");
  }
  for (const auto& speaker : speakers) {
    const auto& id = speaker.id();
    // cosineDistance gives infinity for vectors of unequal length, so a record of another size
    // could never match the embeddings that assignSpeaker accepts.
    if (speaker.currentEmbedding.size() != embeddingSize) {
      logger_.warning("Skipping speaker " + id + " - invalid embedding size: " + std::to_string(speaker.currentEmbedding.size()));
      continue;
    }
    // The test needs a parsed number first; ids that are plain text pass. Accepting the largest
    // value would leave createNewSpeaker with no id to give.
    if (auto n = decimalInt64(id); n && *n == INT64_MAX) {
      logger_.warning("Skipping speaker " + id + " - no id can follow it");
      continue;
    }
    auto it = speakerDatabase_.find(id);
    if (it == speakerDatabase_.end()) {
      speakerDatabase_.emplace(id, speaker);
    } else if (mode == SpeakerInitializationMode::skip) {
      logger_.warning("Speaker " + id + " is already initialized. Skipping new speaker.");
      continue;
    } else if (mode == SpeakerInitializationMode::merge) {
      // Permanence protects the record already in the map. The flag of the incoming speaker is not
      // looked at.
      if (it->second.isPermanent && preserveIfPermanent) {
        logger_.warning("Failed to merge Speaker " + id + " into Speaker " + it->second.id() +
                        " because the existing speaker is permanent. Skipping");
        continue;
      }
      logger_.warning("Speaker " + id + " is already initialized. Merging with old speaker.");
      it->second.mergeWith(speaker, speaker.name);
    } else {
      // Reached for every mode other than skip and merge, thus also for reset when an id repeats
      // in the list or belongs to a permanent record that was kept.
      if (it->second.isPermanent && preserveIfPermanent) {
        logger_.warning("Failed to overwrite Speaker " + id + " because it is permanent. Skipping");
        continue;
      }
      logger_.warning("Speaker " + id + " is already initialized. Overwriting old speaker.");
      it->second = speaker;
    }
    logger_.info("Initialized known speaker: " + id + " with " + std::to_string(speaker.rawEmbeddings.size()) +
                 " raw embeddings");
  }
  // Done once after the loop, since nothing inside it reads the counters. Without it, a later
  // created speaker could take an imported id and replace that record.
  recountIds();
  logger_.info("Initialized with " + std::to_string(speakerDatabase_.size()) + " known speakers, next ID will be: " +
               std::to_string(nextSpeakerId_));
}

// Linear search over the whole map; opens no Section because its callers hold one. An empty map,
// or one where no distance is finite, yields no id and infinity. A NaN distance fails the
// comparison and is ignored. On equal distances the first one met wins, and the map's order is
// unspecified.
SpeakerMatch SpeakerManager::findClosestSpeaker(const std::vector<float>& embedding) const {
  SpeakerMatch best{std::nullopt, infinity};
  for (const auto& [id, s] : speakerDatabase_) {
    const float d = SpeakerUtilities::cosineDistance(embedding, s.currentEmbedding);
    if (d < best.distance) best = {id, d};
  }
  return best;
}

// Matches first and creates second. With a threshold of 0.65 and a minimum of 1 second, a distance
// of 0.4 updates the known speaker even for a 0.3 second segment, while a distance of 0.8 creates
// a speaker from 2 seconds and returns nothing for 0.3 seconds.
std::optional<Speaker> SpeakerManager::assignSpeaker(const std::vector<float>& embedding, float speechDuration, float,
                                                     std::optional<float> speakerThreshold,
                                                     std::optional<std::string> newName) {
  Section section(*this);
  if (embedding.size() != embeddingSize) {
    logger_.error("Invalid embedding size: " + std::to_string(embedding.size()));
    return std::nullopt;
  }
  const auto normalized = VDSPOperations::l2Normalize(embedding);
  const float threshold = speakerThreshold.value_or(speakerThreshold_);
  const auto closest = findClosestSpeaker(normalized);
  // The comparison is strict: a distance equal to the threshold is no match here, whereas
  // findSpeaker accepts it.
  if (closest.id && closest.distance < threshold) {
    updateExistingSpeaker(*closest.id, normalized, speechDuration, closest.distance);
    // Read from the map after the update, so the returned copy carries the new duration and
    // embedding.
    return speakerDatabase_.at(*closest.id);
  }
  if (speechDuration >= minSpeechDuration_) {
    // A speaker made from an embedding without energy could never be matched again.
    if (!(energy(normalized) > 0.01f)) {
      logger_.warning("Refusing to create a speaker from an embedding without energy");
      return std::nullopt;
    }
    // The distance is passed for the log line alone; it is infinity when the map held no
    // comparable speaker.
    auto id = createNewSpeaker(normalized, speechDuration, closest.distance, newName, false);
    if (!id) return std::nullopt;
    return speakerDatabase_.at(*id);
  }
  logger_.debug("Audio segment too short (" + floatText(speechDuration) + "s) to create new speaker");
  return std::nullopt;
}

// Closeness decides how much of the segment is used. With an embeddingThreshold of 0.45, a
// distance of 0.3 also feeds the embedding into the speaker's main one, while 0.5 adds only the
// duration and refreshes updatedAt. That keeps doubtful matches from pulling the stored voice
// away. The Section must be held.
void SpeakerManager::updateExistingSpeaker(const std::string& id, const std::vector<float>& embedding, float duration,
                                           float distance) {
  auto it = speakerDatabase_.find(id);
  if (it == speakerDatabase_.end()) {
    logger_.error("Speaker " + id + " not found in database");
    return;
  }
  if (distance < embeddingThreshold_) {
    // Leaves the record wholly unchanged, duration included.
    if (!(energy(embedding) > 0.01f)) return;
    it->second.updateMainEmbedding(duration, embedding, Uuid(), 0.9f);
  } else {
    it->second.duration += duration;
    it->second.updatedAt = std::chrono::system_clock::now();
  }
}

// Takes the next number as the id and stores a record whose first raw embedding is the same vector
// as its main one. The Section must be held. Returns nothing, with the map untouched, when the
// numbers have run out.
std::optional<std::string> SpeakerManager::createNewSpeaker(const std::vector<float>& embedding, float duration,
                                                            float distanceToClosest,
                                                            const std::optional<std::string>& name, bool isPermanent) {
  // Checked before the increment below, which would overflow a signed integer at this value.
  if (nextSpeakerId_ == INT64_MAX) {
    logger_.error("No speaker id is left to give");
    return std::nullopt;
  }
  const auto normalized = VDSPOperations::l2Normalize(embedding);
  const std::int64_t number = nextSpeakerId_;
  const std::string id = std::to_string(number);
  // With a counter of 5 the speaker becomes "5", the counter moves to 6 and the highest id is at
  // least 5.
  ++nextSpeakerId_;
  highestSpeakerId_ = std::max(highestSpeakerId_, number);
  const auto now = std::chrono::system_clock::now();
  Speaker speaker(id, name ? *name : "Speaker " + id, normalized, duration, now, now, isPermanent);
  speaker.addRawEmbedding(RawEmbedding(Uuid(), normalized, now));
  speakerDatabase_.insert_or_assign(id, std::move(speaker));
  logger_.info("Created new speaker " + id + " (distance to closest: " + floatText(distanceToClosest) + ")");
  return id;
}

// Read-only lookup: no record is updated or created. The embedding need not be normalized, since
// cosineDistance divides the lengths out.
SpeakerMatch SpeakerManager::findSpeaker(const std::vector<float>& embedding, std::optional<float> speakerThreshold) const {
  Section section(*this);
  const float threshold = speakerThreshold.value_or(speakerThreshold_);
  const auto closest = findClosestSpeaker(embedding);
  if (closest.id && closest.distance <= threshold) return closest;
  // The distance of a near miss is dropped, so a result without an id always carries infinity.
  return {std::nullopt, infinity};
}

std::vector<std::pair<std::string, float>> SpeakerManager::findMatchingSpeakers(const std::vector<float>& embedding,
                                                                                std::optional<float> speakerThreshold) const {
  Section section(*this);
  const float threshold = speakerThreshold.value_or(speakerThreshold_);
  std::vector<std::pair<std::string, float>> out;
  for (const auto& [id, s] : speakerDatabase_) {
    const float d = SpeakerUtilities::cosineDistance(embedding, s.currentEmbedding);
    // A NaN distance fails this test and so never reaches the sort, whose comparison needs ordered
    // values.
    if (d <= threshold) out.emplace_back(id, d);
  }
  // Nearest first; equal distances stay in the order in which the map gave them.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  return out;
}

// The ids come in the map's unspecified order, unlike those of speakerIds. If the predicate
// throws, the Section's destructor still releases the lock.
std::vector<std::string> SpeakerManager::findSpeakers(const Predicate& predicate) const {
  Section section(*this);
  std::vector<std::string> ids;
  for (const auto& [id, s] : speakerDatabase_)
    if (predicate(s)) ids.push_back(id);
  return ids;
}

// The flag shields a record where an operation is told to keep permanent ones: reset, removal,
// seeding and merging. It does not stop assignSpeaker from updating the embedding.
void SpeakerManager::makeSpeakerPermanent(const std::string& id) {
  Section section(*this);
  auto it = speakerDatabase_.find(id);
  if (it == speakerDatabase_.end()) {
    logger_.warning("Failed to mark speaker " + id + " as permanent (speaker not found).");
    return;
  }
  logger_.info("Marking speaker " + id + " as permanent.");
  it->second.isPermanent = true;
}

void SpeakerManager::revokePermanence(const std::string& id) {
  Section section(*this);
  auto it = speakerDatabase_.find(id);
  if (it == speakerDatabase_.end()) {
    logger_.warning("Failed to revoke permanence from speaker " + id + " (speaker not found).");
    return;
  }
  logger_.info("Revoking permanence from speaker " + id + ".");
  it->second.isPermanent = false;
}

void SpeakerManager::mergeSpeaker(const std::string& source, const std::string& destination,
                                  std::optional<std::string> mergedName, bool stopIfPermanent) {
  Section section(*this);
  // Merging a speaker into itself would end with the erase below and lose the record.
  if (source == destination) return;
  auto from = speakerDatabase_.find(source);
  auto to = speakerDatabase_.find(destination);
  if (from == speakerDatabase_.end() || to == speakerDatabase_.end()) return;
  // Only the source counts, as it is the record that disappears; a permanent destination may take
  // in others.
  if (stopIfPermanent && from->second.isPermanent) return;
  // The merge reads the source record, so the erase has to follow it. Changing a value does not
  // disturb the map, hence both iterators stay valid until then.
  to->second.mergeWith(from->second, mergedName);
  speakerDatabase_.erase(from);
}

// Compares each pair once, n(n-1)/2 distances in all: 4 speakers take 6. It only proposes merges.
// A speaker can appear in several pairs, so after one merge a later pair may name an id that is
// gone; mergeSpeaker returns without effect for it.
std::vector<MergeablePair> SpeakerManager::findMergeablePairs(std::optional<float> speakerThreshold,
                                                              bool excludeIfBothPermanent) const {
  Section section(*this);
  const float threshold = speakerThreshold.value_or(speakerThreshold_);
  // The ids are copied out because the map cannot be indexed by position.
  std::vector<std::string> ids;
  for (const auto& [id, s] : speakerDatabase_) ids.push_back(id);
  std::vector<MergeablePair> pairs;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    for (std::size_t j = i + 1; j < ids.size(); ++j) {
      const auto& a = speakerDatabase_.at(ids[i]);
      const auto& b = speakerDatabase_.at(ids[j]);
      if (excludeIfBothPermanent && a.isPermanent && b.isPermanent) {
        logger_.info("findMergeablePairs: Skipping " + ids[i] + " and " + ids[j] + " as both are permanent");
        continue;
      }
      if (SpeakerUtilities::cosineDistance(a.currentEmbedding, b.currentEmbedding) < threshold) {
        // A permanent b is the destination; otherwise a is. If just one of the two is permanent,
        // that one therefore survives, whichever way round they were met.
        if (b.isPermanent) pairs.push_back({ids[i], ids[j]});
        else pairs.push_back({ids[j], ids[i]});
      }
    }
  }
  return pairs;
}

void SpeakerManager::removeSpeaker(const std::string& id, bool keepIfPermanent) {
  Section section(*this);
  auto it = speakerDatabase_.find(id);
  if (keepIfPermanent && it != speakerDatabase_.end() && it->second.isPermanent) {
    logger_.warning("Failed to remove speaker: " + id + " (Speaker is permanent)");
    return;
  }
  if (it == speakerDatabase_.end()) {
    logger_.warning("Failed to remove speaker: " + id + " (Speaker not found)");
    return;
  }
  speakerDatabase_.erase(it);
  logger_.info("Removing speaker: " + id);
}

// Shared body of the bulk removals; the caller holds the Section. Permanent records that are to be
// kept are skipped before the predicate is asked.
void SpeakerManager::removeWhere(const std::function<bool(const Speaker&)>& shouldRemove, bool keepIfPermanent,
                                 const std::string& why) {
  // Iterating over a copy allows erasing from the real map during the loop and keeps id alive for
  // the log line. If the predicate throws, removals already made remain.
  const auto snapshot = speakerDatabase_;
  for (const auto& [id, s] : snapshot) {
    if (keepIfPermanent && s.isPermanent) continue;
    if (!shouldRemove(s)) continue;
    speakerDatabase_.erase(id);
    logger_.info("Removing speaker " + id + why);
  }
}

// The comparison is strict: a speaker updated exactly at the given time stays.
void SpeakerManager::removeSpeakersInactive(TimePoint since, bool keepIfPermanent) {
  Section section(*this);
  removeWhere([&](const Speaker& s) { return s.updatedAt < since; }, keepIfPermanent, " due to inactivity");
}

// Turns an age into a point in time: 60 selects speakers last updated more than a minute ago. No
// Section is opened, since the overload it calls opens one.
void SpeakerManager::removeSpeakersInactive(double forSeconds, bool keepIfPermanent) {
  const auto since = std::chrono::system_clock::now() -
                     std::chrono::duration_cast<TimePoint::duration>(std::chrono::duration<double>(forSeconds));
  removeSpeakersInactive(since, keepIfPermanent);
}

void SpeakerManager::removeSpeakers(const Predicate& predicate, bool keepIfPermanent) {
  Section section(*this);
  removeWhere(predicate, keepIfPermanent, " based on predicate");
}

bool SpeakerManager::hasSpeaker(const std::string& id) const {
  Section section(*this);
  return speakerDatabase_.count(id) != 0;
}

// Touches no member, so it needs no lock and may be called even from a predicate.
float SpeakerManager::cosineDistance(const std::vector<float>& a, const std::vector<float>& b) const {
  return SpeakerUtilities::cosineDistance(a, b);
}

std::int64_t SpeakerManager::speakerCount() const {
  Section section(*this);
  return static_cast<std::int64_t>(speakerDatabase_.size());
}

std::vector<std::string> SpeakerManager::speakerIds() const {
  Section section(*this);
  return sortedIds(speakerDatabase_, false);
}

std::vector<std::string> SpeakerManager::permanentSpeakerIds() const {
  Section section(*this);
  return sortedIds(speakerDatabase_, true);
}

SpeakerManager::Database SpeakerManager::getAllSpeakers() const { return speakerDatabase(); }

std::vector<Speaker> SpeakerManager::getSpeakerList() const {
  Section section(*this);
  std::vector<Speaker> out;
  for (const auto& [id, s] : speakerDatabase_) out.push_back(s);
  return out;
}

std::optional<Speaker> SpeakerManager::getSpeaker(const std::string& id) const {
  Section section(*this);
  auto it = speakerDatabase_.find(id);
  if (it == speakerDatabase_.end()) return std::nullopt;
  return it->second;
}

// Forwards without a Section of its own. The name is passed along, so an existing record is
// renamed to it.
void SpeakerManager::upsertSpeaker(const Speaker& s) {
  upsertSpeaker(s.id(), s.name, s.currentEmbedding, s.duration, s.rawEmbeddings, s.updateCount, s.createdAt, s.updatedAt,
                s.isPermanent);
}

// Updates a known id in place or inserts a new record. On an update createdAt is ignored, a
// missing name keeps the old one, and a missing updatedAt becomes the current time.
void SpeakerManager::upsertSpeaker(const std::string& id, std::optional<std::string> name,
                                   const std::vector<float>& currentEmbedding, float duration,
                                   std::vector<RawEmbedding> rawEmbeddings, std::int64_t updateCount,
                                   std::optional<TimePoint> createdAt, std::optional<TimePoint> updatedAt,
                                   bool isPermanent) {
  Section section(*this);
  auto it = speakerDatabase_.find(id);
  if (it != speakerDatabase_.end()) {
    auto& s = it->second;
    s.currentEmbedding = currentEmbedding;
    s.duration = duration;
    s.rawEmbeddings = std::move(rawEmbeddings);
    s.updateCount = updateCount;
    s.updatedAt = updatedAt.value_or(std::chrono::system_clock::now());
    if (name) s.name = *name;
    // The flag can be set here but not cleared; false leaves a permanent speaker permanent.
    // revokePermanence clears it.
    if (isPermanent) s.isPermanent = true;
    logger_.info("Updated existing speaker: " + id);
    return;
  }
  const auto number = decimalInt64(id);
  // Tested before the insertion, because the counter update below adds one to the number.
  if (number && *number == INT64_MAX) {
    logger_.warning("Refusing to insert speaker " + id + " - no id can follow it");
    return;
  }
  // Without a name the id itself serves, so "7" is named "7", not "Speaker 7" as in
  // createNewSpeaker.
  Speaker s(id, name ? *name : id, currentEmbedding, duration, createdAt, updatedAt, isPermanent);
  s.rawEmbeddings = std::move(rawEmbeddings);
  s.updateCount = updateCount;
  speakerDatabase_.insert_or_assign(id, std::move(s));
  if (number) {
    highestSpeakerId_ = std::max(highestSpeakerId_, *number);
    // With a counter of 5, inserting "12" moves it to 13, while inserting "3" leaves it at 5.
    nextSpeakerId_ = std::max(nextSpeakerId_, *number + 1);
  }
  logger_.info("Inserted new speaker: " + id);
}

// A full reset starts numbering at 1 again, so old ids return for new speakers. If permanent
// speakers "2" and "5" are kept, the next id is 6.
void SpeakerManager::reset(bool keepIfPermanent) {
  Section section(*this);
  if (keepIfPermanent) {
    std::erase_if(speakerDatabase_, [](const auto& e) { return !e.second.isPermanent; });
    recountIds();
  } else {
    speakerDatabase_.clear();
    nextSpeakerId_ = 1;
    highestSpeakerId_ = 0;
  }
  logger_.info("Speaker database reset");
}

void SpeakerManager::resetPermanentFlags() {
  Section section(*this);
  for (auto& [id, s] : speakerDatabase_) s.isPermanent = false;
}

// Nothing is changed until both speakers and the segment have been found, so a false result leaves
// the map as it was.
bool SpeakerManager::reassignSegment(Uuid segmentId, const std::string& from, const std::string& to) {
  Section section(*this);
  auto source = speakerDatabase_.find(from);
  auto destination = speakerDatabase_.find(to);
  if (source == speakerDatabase_.end() || destination == speakerDatabase_.end()) {
    logger_.warning("One or both speakers not found: from=" + from + ", to=" + to);
    return false;
  }
  auto& list = source->second.rawEmbeddings;
  auto it = std::find_if(list.begin(), list.end(), [&](const RawEmbedding& r) { return r.segmentId == segmentId; });
  if (it == list.end()) {
    logger_.warning("Segment " + segmentId.uuidString() + " not found in speaker " + from);
    return false;
  }
  // Copied before the erase, which invalidates the iterator.
  RawEmbedding moved = *it;
  list.erase(it);
  auto& target = destination->second.rawEmbeddings;
  // A loop rather than a single removal, because upsertSpeaker can store a list of any length. It
  // stops one below the limit, leaving room for the moved entry.
  while (target.size() >= Speaker::maxRawEmbeddings) {
    auto oldest = std::min_element(target.begin(), target.end(),
                                   [](const RawEmbedding& a, const RawEmbedding& b) { return a.timestamp < b.timestamp; });
    target.erase(oldest);
  }
  target.push_back(std::move(moved));
  // Both lists have changed, so both main embeddings must be rebuilt for later matching to reflect
  // the move.
  source->second.recalculateMainEmbedding();
  destination->second.recalculateMainEmbedding();
  logger_.info("Reassigned segment " + segmentId.uuidString() + " from " + from + " to " + to);
  return true;
}

// Yields the sorted ids, not the name fields of the records.
std::vector<std::string> SpeakerManager::getCurrentSpeakerNames() const { return speakerIds(); }

GlobalSpeakerStats SpeakerManager::getGlobalSpeakerStats() const {
  Section section(*this);
  // Also keeps the average below from dividing by zero.
  if (speakerDatabase_.empty()) return {0, 0, 0, 0};
  float total = 0;
  double updates = 0;
  std::int64_t withHistory = 0;
  for (const auto& [id, s] : speakerDatabase_) {
    total += s.duration;
    updates += double(s.updateCount);
    if (!s.rawEmbeddings.empty()) ++withHistory;
  }
  // Average number of updates per speaker, divided by ten: speakers with 4 and 10 updates give 14
  // / 2 / 10 = 0.7. An average above ten updates passes 1 and is capped in the returned value,
  // while the log line shows it uncapped.
  const auto a = static_cast<float>(updates / double(speakerDatabase_.size()) / 10.0);
  char line[256];
  std::snprintf(line, sizeof line, "Global stats - Speakers: %zu, Duration: %.1fs, Avg confidence: %.2f, With history: %lld",
                speakerDatabase_.size(), double(total), double(a), static_cast<long long>(withHistory));
  logger_.info(line);
  return {static_cast<std::int64_t>(speakerDatabase_.size()), total, std::min(a, 1.0f), withHistory};
}

}  // namespace kelmora
