#include "speech/diarization-streaming/Diarizer.h"

#include "speech/infrastructure/AudioConverter.h"

namespace kelmora::diarizer_detail {

std::vector<float> convertAudio(std::span<const float> samples, std::optional<double> sourceSampleRate,
                                int targetRate) {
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

}  // namespace kelmora::diarizer_detail
