#pragma once
// Recognition while audio arrives: PCM buffers of any format are converted to 16 kHz mono and
// buffered; whenever a window (left context, a chunk of new audio, right context) is complete
// the offline recognizer decodes it, continuing the decoder state of the window before, and
// one update with tentative or confirmed text is published. finish() decodes the rest.
//
//   SlidingWindowAsrManager asr(SlidingWindowAsrConfig::streaming());
//   asr.loadModels(models);
//   asr.startStreaming(AudioSource::microphone);
//   auto updates = asr.transcriptionUpdates();       // read on any thread
//   asr.streamAudio(buffer);  ...                      // any thread, never waits
//   std::string text = asr.finish();
//
// Threads: operations take one lock each; the recognizer's own thread drains the input and
// decodes windows, releasing the lock while the models run. cancel() cancels the token the
// offline recognizer checks, so a window being decoded stops at its next check.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/tasks/Cancellation.h"
#include "speech/infrastructure/AppLogger.h"
#include "speech/infrastructure/AudioConverter.h"
#include "speech/infrastructure/AudioPcmBuffer.h"
#include "speech/infrastructure/AudioSource.h"
#include "speech/recognition/ASRResult.h"
#include "speech/recognition/AsrManager.h"
#include "speech/recognition/AsrModels.h"
#include "speech/recognition/TdtDecoderState.h"
#include "speech/vocabulary/CtcKeywordSpotter.h"
#include "speech/vocabulary/CtcModels.h"
#include "speech/vocabulary/CustomVocabulary.h"
#include "speech/vocabulary/VocabularyRescorer.h"

namespace kelmora {

struct SlidingWindowAsrConfig {
  double chunkSeconds = 15.0;
  double hypothesisChunkSeconds = 2.0;  // carried, not read
  double leftContextSeconds = 10.0;
  double rightContextSeconds = 2.0;
  double minContextForConfirmation = 10.0;
  double confirmationThreshold = 0.85;

  static SlidingWindowAsrConfig defaultConfig() { return {}; }
  static SlidingWindowAsrConfig streaming() { return {11.0, 1.0, 2.0, 2.0, 10.0, 0.80}; }
  static SlidingWindowAsrConfig custom(double chunkDuration, double confirmationThreshold);

  std::int64_t chunkSamples() const;
  std::int64_t leftContextSamples() const;
  std::int64_t rightContextSamples() const;
  std::int64_t windowSamples() const { return leftContextSamples() + chunkSamples() + rightContextSamples(); }
  // The recognizer's configuration (always the default one).
  const ASRConfig& asrConfig() const { return ASRConfig::defaultConfig(); }
};

struct SlidingWindowTranscriptionUpdate {
  std::string text;
  bool isConfirmed = false;
  float confidence = 0;
  std::chrono::system_clock::time_point timestamp;
  std::vector<std::int64_t> tokenIds;
  std::vector<TokenTiming> tokenTimings;
  std::vector<std::string> tokens() const;
};

class SlidingWindowAsrError : public std::runtime_error {
 public:
  enum class Kind {
    streamAlreadyExists,
    audioBufferProcessingFailed,
    audioConversionFailed,
    modelProcessingFailed,
    invalidConfiguration,
    modelsNotLoaded,
    bufferOverflow
  };
  static SlidingWindowAsrError streamAlreadyExists(AudioSource source);
  static SlidingWindowAsrError audioBufferProcessingFailed(const std::string& description);
  static SlidingWindowAsrError audioConversionFailed(const std::string& description);
  static SlidingWindowAsrError modelProcessingFailed(const std::string& description);
  static SlidingWindowAsrError invalidConfiguration(const std::string& text);
  static SlidingWindowAsrError modelsNotLoaded();
  static SlidingWindowAsrError bufferOverflow();
  Kind kind() const { return kind_; }

 private:
  SlidingWindowAsrError(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}
  Kind kind_;
};

// An unbounded stream of values with one producer and one consumer.
template <typename T>
class UpdateStream {
 public:
  void push(T value) {
    {
      std::lock_guard guard(mutex_);
      if (finished_) return;
      items_.push_back(std::move(value));
    }
    ready_.notify_all();
  }
  void finish() {
    {
      std::lock_guard guard(mutex_);
      finished_ = true;
    }
    ready_.notify_all();
  }
  // The next value; none once the stream is finished and drained.
  std::optional<T> next() {
    std::unique_lock guard(mutex_);
    ready_.wait(guard, [&] { return !items_.empty() || finished_; });
    if (items_.empty()) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    return value;
  }
  // Values available now, without waiting.
  std::vector<T> drain() {
    std::lock_guard guard(mutex_);
    std::vector<T> out(std::make_move_iterator(items_.begin()), std::make_move_iterator(items_.end()));
    items_.clear();
    return out;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> items_;
  bool finished_ = false;
};

using TranscriptionUpdateStream = UpdateStream<SlidingWindowTranscriptionUpdate>;

class SlidingWindowAsrManager {
 public:
  // Zero, negative or non-finite durations, a chunk of no samples and a threshold outside 0 ...
  // 1 are refused with invalidConfiguration.
  explicit SlidingWindowAsrManager(SlidingWindowAsrConfig config);
  ~SlidingWindowAsrManager();
  SlidingWindowAsrManager(const SlidingWindowAsrManager&) = delete;
  SlidingWindowAsrManager& operator=(const SlidingWindowAsrManager&) = delete;

  void loadModels(const std::optional<std::filesystem::path>& to, const DownloadUtils::ProgressHandler& progress = {});
  // Refuses (invalidConfiguration) windows longer than the preprocessor's declared input.
  void loadModels(const AsrModels& models);
  // ASRError::notInitialized without models; streamAlreadyExists when already started.
  void startStreaming(AudioSource source = AudioSource::microphone);
  void streamAudio(const AudioPcmBuffer& buffer);
  // A new stream; the stream returned before gets no further updates.
  std::shared_ptr<TranscriptionUpdateStream> transcriptionUpdates();
  std::string finish();
  void reset();
  void cancel();
  void cleanup();

  // Corrects the text of every confirmed window toward `vocabulary` from then on. The CTC
  // tokenizer is read from `ctcModelDirectory` (default: the variant's cache folder); a
  // failure there leaves boosting as it was.
  void configureVocabularyBoosting(const CustomVocabularyContext& vocabulary, const CtcModels& ctcModels,
                                   const std::optional<VocabularyRescorer::Config>& config = std::nullopt,
                                   const std::optional<std::filesystem::path>& ctcModelDirectory = std::nullopt);

  std::string volatileTranscript() const;
  std::string confirmedTranscript() const;
  AudioSource source() const;
  const SlidingWindowAsrConfig& config() const { return config_; }

  // Adds ⌊windowStartSample ÷ 1280⌋ to every frame when the window starts at 1,280 or later.
  static std::vector<std::int64_t> applyGlobalFrameOffset(std::vector<std::int64_t> frames,
                                                          std::int64_t windowStartSample);

 private:
  void recognizerLoop();
  void appendSamplesAndProcess(std::unique_lock<std::mutex>& lock, const std::vector<float>& samples);
  void flushRemaining(std::unique_lock<std::mutex>& lock);
  // Returns false when the window could not be taken from the buffer.
  bool takeWindow(std::int64_t start, std::int64_t end, std::vector<float>& window) const;
  void dropConsumed();
  void processWindow(std::unique_lock<std::mutex>& lock, std::vector<float> window, std::int64_t windowStartSample,
                     bool isLastChunk);
  void updateTranscriptionState(const ASRResult& result, bool shouldConfirm, double received);
  // The rescored text of a confirmed window, or none when nothing changed. Runs unlocked.
  struct Boosting {
    std::shared_ptr<const CustomVocabularyContext> vocabulary;
    std::shared_ptr<const CtcKeywordSpotter> spotter;
    std::shared_ptr<const VocabularyRescorer> rescorer;
    std::optional<ContextBiasingConstants::VocabSizeConfig> size;
  };
  std::optional<VocabularyRescorer::RescoreOutput> applyVocabularyRescoring(const Boosting& boosting, const std::string& text,
                                                                           std::vector<TokenTiming> tokenTimings,
                                                                           const std::vector<float>& windowSamples,
                                                                           double windowStartSeconds) const;
  void attemptErrorRecovery(const std::exception& error);
  void resetDecoderForRecovery();
  TdtDecoderState newDecoderState() const;
  std::string joinTranscripts() const;

  AppLogger logger_{"SlidingWindowASR"};
  AudioConverter audioConverter_;
  const SlidingWindowAsrConfig config_;

  // Input, fed from any thread.
  std::mutex inputMutex_;
  std::condition_variable inputReady_;
  std::deque<AudioPcmBuffer> input_;
  bool inputFinished_ = false;

  mutable std::mutex lock_;  // everything below
  std::weak_ptr<TranscriptionUpdateStream> updates_;
  std::shared_ptr<AsrManager> asrManager_;
  std::optional<std::int64_t> encoderFrames_;  // the encoder's declared output frames
  std::thread recognizerThread_;
  bool started_ = false;
  tasks::CancellationSource cancellation_;
  AudioSource audioSource_ = AudioSource::microphone;
  std::optional<TdtDecoderState> decoderState_;
  std::vector<std::int64_t> accumulatedTokens_;
  std::vector<float> sampleBuffer_;
  std::int64_t bufferStartIndex_ = 0;
  std::int64_t nextWindowCenterStart_ = 0;
  std::string volatileTranscript_;
  std::string confirmedTranscript_;
  std::int64_t processedChunks_ = 0;
  std::vector<std::string> windowTexts_;  // the last text of every window, for finish() with boosting
  Boosting boosting_;
  std::uint64_t generation_ = 0;  // advanced by reset(), so a window decoded across it is dropped
};

}  // namespace kelmora
