/*
 * Keeps a speaker's main embedding in step with the raw embeddings collected for it, and converts
 * speakers to and from JSON. Adding, removing or merging raw embeddings ends in one recalculation
 * that averages the list and normalises the result. Decoding checks each field before use and
 * builds records through the `stored` factories, which bypass the normalising constructors. The
 * record fields are public, so code that edits the raw list directly must call the recalculation
 * itself.
 */
#include "speech/diarization/Speaker.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "speech/diarization/VDSPOperations.h"
#include "speech/diarization/detail/Text.h"

namespace kelmora {

namespace {

// Measures energy for the 0.01 test below. An embedding of 256 values of 0.005 sums to 0.0064 and
// fails, while values of 0.01 give 0.0256 and pass. An empty embedding sums to 0 and fails, and so
// does one holding a NaN, since the comparison is then false.
float sumOfSquares(const std::vector<float>& v) {
  float s = 0;
  for (float x : v) s += x * x;
  return s;
}

// The record operations' minimum-energy test.
bool hasEnergy(const std::vector<float>& v) { return sumOfSquares(v) > 0.01f; }

// Index of the entry with the oldest timestamp (the first of equals).
std::size_t oldestIndex(const std::vector<RawEmbedding>& list) {
  // An empty list also gives 0, so the caller must make sure there is an entry to index.
  std::size_t best = 0;
  for (std::size_t i = 1; i < list.size(); ++i)
    if (list[i].timestamp < list[best].timestamp) best = i;
  return best;
}

constexpr double referenceDateUnixSeconds = 978307200.0;  // 2001-01-01T00:00:00Z
// Added to the offset above, the limit gives about 8.98e9 seconds, below the 9.22e9 that signed
// 64-bit nanoseconds can hold.
constexpr double maxReferenceSeconds = 8.0e9;              // keeps a time point inside 64-bit nanoseconds

}  // namespace

RawEmbedding::RawEmbedding(Uuid segmentId, const std::vector<float>& embedding, TimePoint timestamp)
    : segmentId(segmentId), embedding(VDSPOperations::l2Normalize(embedding)), timestamp(timestamp) {}

// Goes through the private default constructor, because the public one would normalise again and
// could change the stored values.
RawEmbedding RawEmbedding::stored(Uuid segmentId, std::vector<float> embedding, TimePoint timestamp) {
  RawEmbedding r;
  r.segmentId = segmentId;
  r.embedding = std::move(embedding);
  r.timestamp = timestamp;
  return r;
}

Speaker::Speaker(std::optional<std::string> id, std::optional<std::string> name,
                 const std::vector<float>& currentEmbedding, float duration, std::optional<TimePoint> createdAt,
                 std::optional<TimePoint> updatedAt, bool isPermanent)
    : currentEmbedding(VDSPOperations::l2Normalize(currentEmbedding)), duration(duration), isPermanent(isPermanent) {
  // One clock reading serves both dates, so a speaker created without them starts with createdAt
  // equal to updatedAt.
  const auto now = std::chrono::system_clock::now();
  id_ = id ? *id : Uuid().uuidString();
  // The parameters hide the members of the same name, hence `this->`. The id must be set first, as
  // the name falls back to it.
  this->name = name ? *name : id_;
  this->createdAt = createdAt.value_or(now);
  this->updatedAt = updatedAt.value_or(now);
}

Speaker Speaker::stored(std::string id, std::string name, std::vector<float> currentEmbedding, float duration,
                        TimePoint createdAt, TimePoint updatedAt, std::int64_t updateCount,
                        std::vector<RawEmbedding> rawEmbeddings, bool isPermanent) {
  Speaker s;
  s.id_ = std::move(id);
  s.name = std::move(name);
  s.currentEmbedding = std::move(currentEmbedding);
  s.duration = duration;
  s.createdAt = createdAt;
  s.updatedAt = updatedAt;
  s.updateCount = updateCount;
  s.rawEmbeddings = std::move(rawEmbeddings);
  s.isPermanent = isPermanent;
  return s;
}

void Speaker::updateMainEmbedding(float segmentDuration, const std::vector<float>& embedding, Uuid segmentId,
                                  float alpha) {
  // The test needs the embedding as given: once normalised, even a faint vector has length 1 and
  // would pass the check in addRawEmbedding.
  if (!hasEnergy(embedding)) return;
  const auto e = VDSPOperations::l2Normalize(embedding);
  // This call already recalculates currentEmbedding as the mean of the raw list, including e. The
  // blend below therefore starts from that mean, not from the value held before the call.
  addRawEmbedding(RawEmbedding(segmentId, e, std::chrono::system_clock::now()));
  if (currentEmbedding.size() == e.size()) {
    // With raw embeddings (1, 0) and a new (0, 1), the mean is (0.707, 0.707). An alpha of 0.9
    // blends it to (0.636, 0.736), which normalises to (0.654, 0.757).
    for (std::size_t i = 0; i < e.size(); ++i) currentEmbedding[i] = alpha * currentEmbedding[i] + (1 - alpha) * e[i];
    currentEmbedding = VDSPOperations::l2Normalize(currentEmbedding);
  }
  // Duration and count grow even when differing lengths skipped the blend.
  duration += segmentDuration;
  updatedAt = std::chrono::system_clock::now();
  // The count stops at the maximum, since signed overflow is undefined.
  if (updateCount < INT64_MAX) ++updateCount;
}

void Speaker::addRawEmbedding(const RawEmbedding& raw) {
  // Tested before any eviction, so an ignored embedding does not cost the list its oldest entry.
  if (!hasEnergy(raw.embedding)) return;
  // After a merge the list is newest first, so the oldest entry is found by its timestamp.
  while (rawEmbeddings.size() >= maxRawEmbeddings)
    rawEmbeddings.erase(rawEmbeddings.begin() + static_cast<std::ptrdiff_t>(oldestIndex(rawEmbeddings)));
  rawEmbeddings.push_back(raw);
  recalculateMainEmbedding();
}

std::optional<RawEmbedding> Speaker::removeRawEmbedding(Uuid segmentId) {
  for (auto it = rawEmbeddings.begin(); it != rawEmbeddings.end(); ++it) {
    if (it->segmentId != segmentId) continue;
    // Copied before the erase, which destroys or overwrites the element that the iterator points
    // to.
    RawEmbedding removed = *it;
    rawEmbeddings.erase(it);
    // If that was the last raw embedding, the recalculation returns early and the main embedding
    // keeps its value.
    recalculateMainEmbedding();
    return removed;
  }
  return std::nullopt;
}

// The front entry sets the length, and entries of another length stay in the list but do not count
// towards the mean. For (1, 0) and (0, 1) the mean (0.5, 0.5) normalises to (0.707, 0.707). An
// empty list or empty front entry leaves both the embedding and updatedAt untouched.
void Speaker::recalculateMainEmbedding() {
  if (rawEmbeddings.empty() || rawEmbeddings.front().embedding.empty()) return;
  const std::size_t d = rawEmbeddings.front().embedding.size();
  std::vector<float> sum(d, 0.0f);
  float n = 0;
  for (const auto& r : rawEmbeddings) {
    if (r.embedding.size() != d) continue;
    for (std::size_t i = 0; i < d; ++i) sum[i] += r.embedding[i];
    n += 1;
  }
  // n is at least 1 here, because the front entry always matches its own length.
  for (float& v : sum) v /= n;
  currentEmbedding = VDSPOperations::l2Normalize(sum);
  updatedAt = std::chrono::system_clock::now();
}

void Speaker::mergeWith(const Speaker& other, const std::optional<std::string>& keepName) {
  std::vector<RawEmbedding> joined = rawEmbeddings;
  joined.insert(joined.end(), other.rawEmbeddings.begin(), other.rawEmbeddings.end());
  // Up to 50 entries keep their order, this speaker's first and the other's after. With 40 and 30
  // entries, the 70 are sorted newest first and the last 20 dropped. The stable sort puts this
  // speaker's entries ahead of the other's at equal timestamps.
  if (joined.size() > maxRawEmbeddings) {
    std::stable_sort(joined.begin(), joined.end(),
                     [](const RawEmbedding& a, const RawEmbedding& b) { return a.timestamp > b.timestamp; });
    // erase is used because resize would need a default constructor, which RawEmbedding keeps
    // private.
    joined.erase(joined.begin() + static_cast<std::ptrdiff_t>(maxRawEmbeddings), joined.end());
  }
  rawEmbeddings = std::move(joined);
  duration += other.duration;
  if (keepName) name = *keepName;
  recalculateMainEmbedding();
  // Set here as well, because the recalculation leaves the date alone when neither speaker has raw
  // embeddings.
  updatedAt = std::chrono::system_clock::now();
  // Counts saturate rather than wrap.
  if (other.updateCount > 0 && updateCount > INT64_MAX - other.updateCount) updateCount = INT64_MAX;
  else if (other.updateCount < 0 && updateCount < INT64_MIN - other.updateCount) updateCount = INT64_MIN;
  else updateCount += other.updateCount;
}

SendableSpeaker Speaker::toSendable() const { return SendableSpeaker(*this); }

SendableSpeaker::SendableSpeaker(const Speaker& from)
    : name(from.name), duration(from.duration), mainEmbedding(from.currentEmbedding), createdAt(from.createdAt),
      updatedAt(from.updatedAt) {
  if (auto n = diarization_detail::decimalInt64(from.id())) {
    id = *n;
  } else {
    // The sign bit is cleared, so the most negative hash cannot overflow a negation.
    id = static_cast<std::int64_t>(static_cast<std::uint64_t>(std::hash<std::string>()(from.id())) &
                                   0x7FFFFFFFFFFFFFFFull);
  }
}

SendableSpeaker::SendableSpeaker(std::int64_t id, std::string name, float duration, std::vector<float> mainEmbedding,
                                 TimePoint createdAt, TimePoint updatedAt)
    : id(id), name(std::move(name)), duration(duration), mainEmbedding(std::move(mainEmbedding)),
      createdAt(createdAt), updatedAt(updatedAt) {}

std::string SendableSpeaker::label() const { return name.empty() ? "Speaker " + std::to_string(id) : name; }

// --- JSON ------------------------------------------------------------------------------

double secondsSinceReferenceDate(TimePoint t) {
  // Dates before 2001 come out negative; the Unix epoch itself gives -978307200.
  return std::chrono::duration<double>(t.time_since_epoch()).count() - referenceDateUnixSeconds;
}

// The caller must keep the seconds in range, as readDate does, because the cast to clock ticks
// does not check for overflow. A double near today's Unix time resolves about 0.24 microseconds,
// so finer parts of a timestamp do not survive a round trip.
TimePoint dateFromReferenceSeconds(double seconds) {
  const auto since = std::chrono::duration<double>(seconds + referenceDateUnixSeconds);
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(since));
}

namespace {

// Being noreturn, it lets the readers below use a value straight after a failed check without an
// else branch.
[[noreturn]] void fail(const std::string& field, const std::string& problem) {
  throw SpeakerDecodingError("Invalid speaker record: \"" + field + "\" " + problem);
}

// The returned reference points into `object`, so it is valid only while that JSON value lives
// unchanged.
const nlohmann::json& require(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) fail(key, "is in a value that is not an object");
  auto it = object.find(key);
  if (it == object.end()) fail(key, "is missing");
  return *it;
}

std::string readText(const nlohmann::json& object, const char* key) {
  const auto& v = require(object, key);
  if (!v.is_string()) fail(key, "is not a string");
  // Taken by reference, so the length is checked before the text is copied. The limit counts
  // bytes, not characters: 600 two-byte characters are 1200 bytes and fail.
  const auto& s = v.get_ref<const std::string&>();
  if (s.size() > SpeakerJsonLimits::maxTextBytes) fail(key, "is longer than 1024 bytes");
  return s;
}

float readFloat(const nlohmann::json& v, const char* key) {
  if (!v.is_number()) fail(key, "is not a number");
  const double d = v.get<double>();
  // The range is tested as a double, because narrowing a value beyond the float range is
  // undefined; 1e39 is refused here.
  if (!std::isfinite(d) || std::fabs(d) > double(FLT_MAX)) fail(key, "is not a finite 32-bit number");
  return static_cast<float>(d);
}

std::vector<float> readFloats(const nlohmann::json& object, const char* key) {
  const auto& v = require(object, key);
  if (!v.is_array()) fail(key, "is not an array");
  // The cap comes before the reserve, so an oversized array allocates nothing here. An empty array
  // is accepted and gives an empty embedding.
  if (v.size() > SpeakerJsonLimits::maxEmbeddingValues) fail(key, "holds more than 4096 values");
  std::vector<float> out;
  out.reserve(v.size());
  for (const auto& x : v) out.push_back(readFloat(x, key));
  return out;
}

TimePoint readDate(const nlohmann::json& object, const char* key) {
  const auto& v = require(object, key);
  if (!v.is_number()) fail(key, "is not a number");
  const double d = v.get<double>();
  // The limit must hold before the conversion to a time point, which would overflow for larger
  // values.
  if (!std::isfinite(d) || std::fabs(d) > maxReferenceSeconds) fail(key, "is not a date in range");
  return dateFromReferenceSeconds(d);
}

}  // namespace

nlohmann::json rawEmbeddingToJson(const RawEmbedding& raw) {
  // A braced list of pairs that start with a string becomes a JSON object. Floats widen to double
  // exactly, so finite values read back unchanged.
  return {{"segmentId", raw.segmentId.uuidString()},
          {"embedding", raw.embedding},
          {"timestamp", secondsSinceReferenceDate(raw.timestamp)}};
}

RawEmbedding rawEmbeddingFromJson(const nlohmann::json& json) {
  const std::string idText = [&] {
    const auto& v = require(json, "segmentId");
    if (!v.is_string()) fail("segmentId", "is not a string");
    return v.get<std::string>();
  }();
  auto id = Uuid::parse(idText);
  if (!id) fail("segmentId", "is not a UUID");
  auto embedding = readFloats(json, "embedding");
  return RawEmbedding::stored(*id, std::move(embedding), readDate(json, "timestamp"));
}

nlohmann::json speakerToJson(const Speaker& s) {
  nlohmann::json raws = nlohmann::json::array();
  for (const auto& r : s.rawEmbeddings) raws.push_back(rawEmbeddingToJson(r));
  return {{"id", s.id()},
          {"name", s.name},
          {"currentEmbedding", s.currentEmbedding},
          {"duration", s.duration},
          {"createdAt", secondsSinceReferenceDate(s.createdAt)},
          {"updatedAt", secondsSinceReferenceDate(s.updatedAt)},
          {"updateCount", s.updateCount},
          {"rawEmbeddings", raws},
          {"isPermanent", s.isPermanent}};
}

// Fields are checked in the order read here, so a record with several problems reports the first.
// Nothing is built until each field has passed.
Speaker speakerFromJson(const nlohmann::json& json) {
  if (!json.is_object()) throw SpeakerDecodingError("Invalid speaker record: not an object");
  auto id = readText(json, "id");
  auto name = readText(json, "name");
  auto embedding = readFloats(json, "currentEmbedding");
  const float duration = readFloat(require(json, "duration"), "duration");
  const auto createdAt = readDate(json, "createdAt");
  const auto updatedAt = readDate(json, "updatedAt");
  const auto& count = require(json, "updateCount");
  // A number written as 1.0 is a float to the parser and fails. Negative integers pass, which is
  // why merging also saturates at the lower end.
  if (!count.is_number_integer()) fail("updateCount", "is not an integer");
  // The parser holds large positive integers as unsigned, and 9223372036854775808 would turn
  // negative in the signed read below.
  if (count.is_number_unsigned() && count.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
    fail("updateCount", "does not fit 64 bits");
  const auto updateCount = count.get<std::int64_t>();
  const auto& raws = require(json, "rawEmbeddings");
  if (!raws.is_array()) fail("rawEmbeddings", "is not an array");
  // The cap matches the one addRawEmbedding keeps, and is tested before the entries are decoded.
  if (raws.size() > Speaker::maxRawEmbeddings) fail("rawEmbeddings", "holds more than 50 entries");
  std::vector<RawEmbedding> rawEmbeddings;
  for (const auto& r : raws) rawEmbeddings.push_back(rawEmbeddingFromJson(r));
  const auto& permanent = require(json, "isPermanent");
  if (!permanent.is_boolean()) fail("isPermanent", "is not a boolean");
  return Speaker::stored(std::move(id), std::move(name), std::move(embedding), duration, createdAt, updatedAt,
                         updateCount, std::move(rawEmbeddings), permanent.get<bool>());
}

std::string encodeSpeakers(const std::vector<Speaker>& speakers) {
  nlohmann::json array = nlohmann::json::array();
  for (const auto& s : speakers) array.push_back(speakerToJson(s));
  // Text fields must be valid UTF-8, since dump throws the JSON library's own exception otherwise.
  return array.dump();
}

std::vector<Speaker> decodeSpeakers(const std::string& text) {
  // The size is tested before parsing, which would build the whole document in memory.
  if (text.size() > SpeakerJsonLimits::maxFileBytes) throw SpeakerDecodingError("Speaker database is larger than 64 MiB");
  nlohmann::json json;
  try {
    json = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception&) {
    // Parser exceptions are translated, so callers see malformed text as the same error type as a
    // bad record.
    throw SpeakerDecodingError("Speaker database is not valid JSON");
  }
  if (!json.is_array()) throw SpeakerDecodingError("Speaker database is not a JSON array");
  if (json.size() > SpeakerJsonLimits::maxSpeakers) throw SpeakerDecodingError("Speaker database holds more than 10000 speakers");
  std::vector<Speaker> out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size(); ++i) {
    try {
      out.push_back(speakerFromJson(json[i]));
    } catch (const SpeakerDecodingError& e) {
      // Adds the zero-based position, as in: Speaker 3: Invalid speaker record: "name" is missing.
      // The throw discards the speakers decoded so far.
      throw SpeakerDecodingError("Speaker " + std::to_string(i) + ": " + e.what());
    }
  }
  return out;
}

}  // namespace kelmora
