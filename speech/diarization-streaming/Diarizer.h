#pragma once
// The interface of the end-to-end streaming diarizers. A diarizer takes mono audio at any
// rate, converts it to its model's rate, runs the model and hands its per-frame speaker
// probabilities to a DiarizerTimeline. Every operation holds the diarizer's one lock, so
// calls from several threads run one at a time.
//
//   SortformerDiarizer d(SortformerConfig::defaultConfig());
//   d.initialize(models);
//   while (more) if (auto u = d.process(piece, 44100.0)) show(u->finalizedSegments);
//   d.finalizeSession();

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "speech/diarization/DiarizerTimeline.h"
#include "speech/infrastructure/AppLogger.h"

namespace kelmora {

class Diarizer {
 public:
  // (samples processed so far, total samples, chunks processed so far); sample counts at the
  // target rate. Runs under the diarizer's lock and must not call back into it.
  using ProgressCallback = std::function<void(std::int64_t, std::int64_t, std::int64_t)>;

  virtual ~Diarizer() = default;

  virtual bool isAvailable() const = 0;
  virtual std::int64_t numFramesProcessed() const = 0;
  virtual std::optional<int> targetSampleRate() const = 0;
  virtual std::optional<double> modelFrameHz() const = 0;
  virtual std::optional<int> numSpeakers() const = 0;
  virtual std::shared_ptr<DiarizerTimeline> timeline() const = 0;

  virtual void addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) = 0;
  virtual std::optional<DiarizerTimelineUpdate> process() = 0;
  virtual std::optional<DiarizerTimelineUpdate> process(std::span<const float> samples,
                                                        std::optional<double> sourceSampleRate) = 0;
  virtual std::shared_ptr<DiarizerTimeline> processComplete(std::span<const float> samples,
                                                            std::optional<double> sourceSampleRate,
                                                            std::optional<bool> keepingEnrolledSpeakers,
                                                            bool finalizeOnCompletion,
                                                            const ProgressCallback& progressCallback) = 0;
  virtual std::shared_ptr<DiarizerTimeline> processComplete(const std::filesystem::path& audioFileURL,
                                                            std::optional<bool> keepingEnrolledSpeakers,
                                                            bool finalizeOnCompletion,
                                                            const ProgressCallback& progressCallback) = 0;
  virtual void reset() = 0;
  virtual void cleanup() = 0;
  virtual std::shared_ptr<DiarizerSpeaker> enrollSpeaker(std::span<const float> withAudio,
                                                         std::optional<double> sourceSampleRate,
                                                         std::optional<std::string> named,
                                                         bool overwritingAssignedSpeakerName) = 0;
};

namespace diarizer_detail {

// Samples at `targetRate`: unchanged when no rate or the target rate is named, else resampled
// by a converter made for this call. Conversion failures propagate.
std::vector<float> convertAudio(std::span<const float> samples, std::optional<double> sourceSampleRate,
                                int targetRate);
// A whole audio file, mixed to mono at `targetRate`.
std::vector<float> readAudioFile(const std::filesystem::path& path, int targetRate);
// "named 'NAME'" or "(no name)".
std::string enrollmentLabel(const std::optional<std::string>& name);
// The speaker with the most speech frames (a later one wins only with strictly more), or none.
std::shared_ptr<DiarizerSpeaker> mostActiveSpeaker(const DiarizerTimeline& timeline);

// `value` printed with a printf `pattern` for one double ("%.2f").
std::string formatNumber(const char* pattern, double value);
// Starts an enrolment: resets `timeline` keeping its enrolled speakers (warning through
// `logger` when it had segments) and returns the indices of the speakers it kept.
std::set<std::int64_t> resetForEnrollment(DiarizerTimeline& timeline, const AppLogger& logger);
// What enrolment made of the timeline after the clip was run through it.
struct EnrolledSpeaker {
  std::shared_ptr<DiarizerSpeaker> speaker;  // none when no speech was found or when refused
  bool refused = false;  // the speaker already had a name and overwriting was not allowed
};
// Names the most active speaker of `timeline` `named` and adds its index to `kept`. Logs a
// warning through `logger` when no speaker has speech, when the speaker's old name is refused
// (`overwritingAssignedSpeakerName` false) and when it is overwritten. `label` is
// enrollmentLabel(named).
EnrolledSpeaker nameMostActiveSpeaker(const DiarizerTimeline& timeline, const std::optional<std::string>& named,
                                      const std::string& label, bool overwritingAssignedSpeakerName,
                                      std::set<std::int64_t>& kept, const AppLogger& logger);

}  // namespace diarizer_detail

}  // namespace kelmora
