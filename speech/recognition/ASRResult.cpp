/*
 * Writes recognition results and token timings as ordered JSON, reads them back with strict type
 * checks, and derives the speed ratio and the rescored copy. Reading goes through two helpers that
 * turn a wrong type into a json::type_error naming the key. Optional parts survive a round trip as
 * absent or present: an absent one writes no key, while an empty list is written as an empty
 * array.
 */
#include "speech/recognition/ASRResult.h"

namespace kelmora {

namespace {

using nlohmann::json;

// Asking for number_float accepts any JSON number, so a duration written as 3 instead of 3.0 is
// read. Other types must match exactly. A missing key throws from at().
const json& required(const json& object, const char* key, json::value_t type) {
  const json& value = object.at(key);
  bool ok = type == json::value_t::number_float ? value.is_number() : value.type() == type;
  if (!ok) throw json::type_error::create(302, std::string("wrong type for ") + key, &value);
  return value;
}

// Checks each element as well as the array, so one number among the strings rejects the whole
// list.
std::vector<std::string> stringList(const json& value, const char* key) {
  if (!value.is_array())
    throw json::type_error::create(302, std::string("wrong type for ") + key, &value);
  std::vector<std::string> out;
  for (const auto& element : value) {
    if (!element.is_string())
      throw json::type_error::create(302, std::string("wrong type in ") + key, &element);
    out.push_back(element.get<std::string>());
  }
  return out;
}

}  // namespace

nlohmann::ordered_json TokenTiming::toJson() const {
  nlohmann::ordered_json j;
  j["token"] = token;
  j["tokenId"] = tokenId;
  j["startTime"] = startTime;
  j["endTime"] = endTime;
  j["confidence"] = confidence;
  return j;
}

TokenTiming TokenTiming::fromJson(const json& j) {
  TokenTiming t;
  t.token = required(j, "token", json::value_t::string).get<std::string>();
  // This does not go through required(), whose exact comparison would fail here: the parser stores
  // a non-negative id such as 42 as unsigned, a different type from number_integer.
  // is_number_integer() accepts both.
  const json& id = j.at("tokenId");
  if (!id.is_number_integer())
    throw json::type_error::create(302, "wrong type for tokenId", &id);
  t.tokenId = id.get<std::int64_t>();
  t.startTime = required(j, "startTime", json::value_t::number_float).get<double>();
  t.endTime = required(j, "endTime", json::value_t::number_float).get<double>();
  t.confidence = required(j, "confidence", json::value_t::number_float).get<float>();
  return t;
}

ASRResult::ASRResult(std::string text, float confidence, double duration, double processingTime,
                     std::optional<std::vector<TokenTiming>> tokenTimings,
                     std::optional<ASRPerformanceMetrics> performanceMetrics,
                     std::optional<std::vector<std::string>> ctcDetectedTerms,
                     std::optional<std::vector<std::string>> ctcAppliedTerms)
    : text_(std::move(text)),
      confidence_(confidence),
      duration_(duration),
      processingTime_(processingTime),
      tokenTimings_(std::move(tokenTimings)),
      performanceMetrics_(std::move(performanceMetrics)),
      ctcDetectedTerms_(std::move(ctcDetectedTerms)),
      ctcAppliedTerms_(std::move(ctcAppliedTerms)) {}

float ASRResult::rtfx() const {
  return static_cast<float>(duration_) / static_cast<float>(processingTime_);
}

ASRResult ASRResult::withRescoring(std::string text,
                                   std::optional<std::vector<std::string>> detected,
                                   std::optional<std::vector<std::string>> applied) const {
  ASRResult copy = *this;
  copy.text_ = std::move(text);
  // An empty optional clears a list the original had; it does not mean "leave unchanged".
  copy.ctcDetectedTerms_ = std::move(detected);
  copy.ctcAppliedTerms_ = std::move(applied);
  return copy;
}

nlohmann::ordered_json ASRResult::toJson() const {
  nlohmann::ordered_json j;
  j["text"] = text_;
  j["confidence"] = confidence_;
  j["duration"] = duration_;
  j["processingTime"] = processingTime_;
  if (tokenTimings_) {
    auto list = nlohmann::ordered_json::array();
    for (const auto& t : *tokenTimings_) list.push_back(t.toJson());
    j["tokenTimings"] = std::move(list);
  }
  if (performanceMetrics_) j["performanceMetrics"] = performanceMetrics_->toJson();
  if (ctcDetectedTerms_) j["ctcDetectedTerms"] = *ctcDetectedTerms_;
  if (ctcAppliedTerms_) j["ctcAppliedTerms"] = *ctcAppliedTerms_;
  return j;
}

ASRResult ASRResult::fromJson(const json& j) {
  std::optional<std::vector<TokenTiming>> timings;
  // Only an absent key means no timings. A key holding null is found, is not an array, and throws.
  if (auto it = j.find("tokenTimings"); it != j.end()) {
    if (!it->is_array()) throw json::type_error::create(302, "wrong type for tokenTimings", &*it);
    timings.emplace();
    for (const auto& t : *it) timings->push_back(TokenTiming::fromJson(t));
  }
  std::optional<ASRPerformanceMetrics> metrics;
  if (auto it = j.find("performanceMetrics"); it != j.end())
    metrics = ASRPerformanceMetrics::fromJson(*it);
  std::optional<std::vector<std::string>> detected, applied;
  if (auto it = j.find("ctcDetectedTerms"); it != j.end())
    detected = stringList(*it, "ctcDetectedTerms");
  if (auto it = j.find("ctcAppliedTerms"); it != j.end())
    applied = stringList(*it, "ctcAppliedTerms");
  // The order in which these arguments are evaluated is unspecified, so when several required keys
  // are bad, which one gets reported is not fixed.
  return ASRResult(required(j, "text", json::value_t::string).get<std::string>(),
                   required(j, "confidence", json::value_t::number_float).get<float>(),
                   required(j, "duration", json::value_t::number_float).get<double>(),
                   required(j, "processingTime", json::value_t::number_float).get<double>(),
                   std::move(timings), std::move(metrics), std::move(detected),
                   std::move(applied));
}

}  // namespace kelmora
