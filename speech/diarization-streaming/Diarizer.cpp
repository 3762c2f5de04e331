/*
 * Prepares audio for a diarizer and handles speaker enrollment on its timeline. Enrollment takes
 * two steps around the processing of the new speaker's audio: resetForEnrollment clears the
 * timeline and returns the indexes of the speakers that remain, then nameMostActiveSpeaker names
 * the one with the most speech and adds its index to that set.
 */
#include "speech/diarization-streaming/Diarizer.h"

#include <cstdio>

#include "speech/infrastructure/AudioConverter.h"

namespace kelmora::diarizer_detail {

std::vector<float> convertAudio(std::span<const float> samples, std::optional<double> sourceSampleRate,
                                int targetRate) {
  // A missing rate means the samples are already at the target rate; they are copied unchanged.
  if (!sourceSampleRate || *sourceSampleRate == double(targetRate)) return {samples.begin(), samples.end()};
  if (samples.empty()) return {};
  const AudioConverter converter(double(targetRate), false);
  return converter.resample(samples, *sourceSampleRate);
}

std::vector<float> readAudioFile(const std::filesystem::path& path, int targetRate) {
  const AudioConverter converter(double(targetRate), false);
  return converter.resampleAudioFile(path);
}

std::string enrollmentLabel(const std::optional<std::string>& name) {
  return name ? "named '" + *name + "'" : "(no name)";
}

// Ties go to the speaker met first, since only a larger count replaces the choice: counts of 0, 40
// and 40 pick the second. The result is null only when the timeline has no speakers.
std::shared_ptr<DiarizerSpeaker> mostActiveSpeaker(const DiarizerTimeline& timeline) {
  std::shared_ptr<DiarizerSpeaker> chosen;
  std::int64_t most = 0;
  for (const auto& [index, speaker] : timeline.speakers()) {
    const std::int64_t frames = speaker->numSpeechFrames();
    if (!chosen || frames > most) {
      chosen = speaker;
      most = frames;
    }
  }
  return chosen;
}

// The pattern must consume exactly one double; text beyond 47 characters is cut off.
std::string formatNumber(const char* pattern, double value) {
  char text[48];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

std::set<std::int64_t> resetForEnrollment(DiarizerTimeline& timeline, const AppLogger& logger) {
  // Checked before the reset, which would clear the segments the warning is about.
  if (timeline.hasSegments()) logger.warning("Trying to enroll a speaker while timeline has segments; timeline will be reset");
  timeline.reset(true);
  std::set<std::int64_t> kept;
  for (const auto& [index, speaker] : timeline.speakers()) kept.insert(speaker->index());
  return kept;
}

EnrolledSpeaker nameMostActiveSpeaker(const DiarizerTimeline& timeline, const std::optional<std::string>& named,
                                      const std::string& label, bool overwritingAssignedSpeakerName,
                                      std::set<std::int64_t>& kept, const AppLogger& logger) {
  auto chosen = mostActiveSpeaker(timeline);
  // A speaker can be chosen with zero speech frames, so having segments is tested separately.
  if (!chosen || !chosen->hasSegments()) {
    logger.warning("Failed to enroll speaker " + label + " because no speech detected");
    return {};
  }
  if (const auto old = chosen->name()) {
    // A refusal returns before setName and the insert, leaving the old name and the kept set as
    // they were.
    if (!overwritingAssignedSpeakerName) {
      logger.warning("Failed to enroll speaker " + label + ": diarizer matched existing speaker '" + *old + "' " +
                     "at index " + std::to_string(chosen->index()) + " and overwritingAssignedSpeakerName=false");
      return {.speaker = nullptr, .refused = true};
    }
    logger.warning("Newly-enrolled speaker " + label + " will overwrite the old one named " + *old + " at index " +
                   std::to_string(chosen->index()));
  }
  chosen->setName(named);
  kept.insert(chosen->index());
  return {.speaker = chosen, .refused = false};
}

}  // namespace kelmora::diarizer_detail
