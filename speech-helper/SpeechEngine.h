#pragma once
// Owns the speech helper's one recognizer: makes the speech model set ready and transcribes a
// file of raw 16-bit little-endian mono PCM samples.
//
//   SpeechEngine engine;                       // no recognizer yet
//   engine.preload(reporter.handler());        // loads once; later calls return at once
//   std::string text = engine.transcribe("/tmp/a.pcm", 44100);
//   engine.unload();                           // model files stay in the cache
//
// The model work itself is a backend: `loadRecognizer` makes a recognizer from the model folder,
// `resample` converts samples to 16 kHz mono. The standard backend (the default) downloads the
// v3 transducer model set from the model hub into the model cache when it is missing, loads it
// and recognizes with the speech package's recognizer; `unavailable()` has no models at all.
// Public operations take one lock, so the engine's work never overlaps. Errors: HelperError
// for the fixed texts, otherwise the failing step's own error.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "speech-helper/DownloadProgressReporter.h"
#include "speech/recognition/ASRResult.h"

namespace orvek {

// A loaded recognizer: 16 kHz mono float samples in, a recognition result out.
class SpeechRecognizer {
 public:
  virtual ~SpeechRecognizer() = default;
  virtual kelmora::ASRResult transcribe(const std::vector<float>& samples) = 0;
};

struct SpeechBackend {
  // Downloads (when missing) and loads the model set for `modelDirectory`, reporting progress
  // to the handler when one is given.
  std::function<std::shared_ptr<SpeechRecognizer>(const std::filesystem::path& modelDirectory,
                                                  const ProgressHandler& progress)>
      loadRecognizer;
  // 16 kHz mono samples from `samples` at `sampleRate`.
  std::function<std::vector<float>(const std::vector<float>& samples, double sampleRate)>
      resample;

  static SpeechBackend standard();
  static SpeechBackend unavailable();
};

class SpeechEngine {
 public:
  explicit SpeechEngine(SpeechBackend backend = SpeechBackend::standard());

  // `ORVEK_SPEECH_MODEL_DIR` when set and not empty (read at each call); otherwise the model
  // cache's folder for the v3 recognition model set below $XDG_DATA_HOME (or ~/.local/share).
  // The model files go in the repository's own folder inside this folder's parent.
  static std::filesystem::path managedModelDirectory();

  void preload(const ProgressHandler& progressHandler = {});
  std::string transcribe(const std::string& rawPcmAt, std::int64_t sampleRate);
  void unload();
  bool hasRecognizer();

 private:
  void preloadLocked(const ProgressHandler& progressHandler);

  std::mutex lock_;
  SpeechBackend backend_;
  std::shared_ptr<SpeechRecognizer> manager_;
};

// The samples of a raw PCM file: little-endian signed 16-bit integers divided by 32768.
// Throws HelperError::invalidAudioFormat() for an odd byte count.
std::vector<float> pcm16ToFloat(const unsigned char* bytes, std::size_t count);

}  // namespace orvek
