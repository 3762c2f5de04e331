#pragma once
// What the cache-aware streaming recognizers have in common: load, feed audio, recognize the
// complete chunks, finish an utterance, reset, release.
//
//   std::shared_ptr<StreamingAsrManager> engine = StreamingModelVariant::nemotron560ms.createManager();
//   engine->loadModels();                                   // fetched into the model cache
//   engine->setPartialTranscriptCallback([](const std::string& text) { ... });
//   engine->appendAudio(buffer);  engine->processBufferedAudio();  ...
//   std::string text = engine->finish();                    // engine->reset() before the next
//
// Threads: every engine serialises its operations with one lock; any thread may call them.
// The partial-transcript callback runs inside the processing operation, on the caller's
// thread, and must not call back into the engine.

#include <functional>
#include <string>

#include "speech/infrastructure/AudioPcmBuffer.h"

namespace kelmora {

using TranscriptCallback = std::function<void(const std::string& transcript)>;

class StreamingAsrManager {
 public:
  virtual ~StreamingAsrManager() = default;

  // A human-readable name that ends with the chunk duration, such as "Nemotron 0.6B (1120ms)".
  virtual std::string displayName() const = 0;
  // Fetches the engine's model folder into the default model cache when a file is missing,
  // loads it and puts the stream into its initial state.
  virtual void loadModels() = 0;
  // Converts the buffer to 16 kHz mono float and appends it; recognizes nothing.
  virtual void appendAudio(const AudioPcmBuffer& buffer) = 0;
  // Recognizes every complete chunk in the buffer.
  virtual void processBufferedAudio() = 0;
  // Recognizes what is buffered, the last chunk padded with zeros, and returns the text of
  // every token since the last finish() or reset(); the token list is emptied.
  virtual std::string finish() = 0;
  // Drops the buffer, the tokens and the recognizer state; models and callback stay.
  virtual void reset() = 0;
  // reset(), then releases the models, the vocabulary and the state arrays.
  virtual void cleanup() = 0;
  virtual void setPartialTranscriptCallback(TranscriptCallback callback) = 0;
  // The text of the current token list; changes nothing.
  virtual std::string getPartialTranscript() const = 0;
};

}  // namespace kelmora
