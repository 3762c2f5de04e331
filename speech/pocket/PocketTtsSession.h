#pragma once
// Speaks text that arrives piece by piece as one stream of frames in one voice. The voice is
// prefilled once; each text is chunked and every chunk starts from a copy of that voice-only
// cache, while the Mimi state and the noise run on, so the audio joins without seams.
//
//   auto session = manager.makeSession("alba", 0.7f, 42);   // already started
//   session->enqueue("Hello there.");
//   session->enqueue("How are you?");
//   session->finish();
//   while (auto frame = session->frames().next()) play(*frame);  // utteranceIndex 0, then 1
//
// enqueue, finish and cancel may be called from any thread. Dropping a session that was
// neither finished nor cancelled ends its input, cancels it and waits for its generation.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "speech/pocket/AudioFrameStream.h"
#include "speech/pocket/PocketTtsSynthesizer.h"

namespace kelmora {

class PocketTtsSession {
 public:
  PocketTtsSession(PocketTtsSynthesizer::KVCacheState voiceKVSnapshot, PocketTtsSynthesizer::MimiState mimiState,
                   std::shared_ptr<const PocketTtsConstantsBundle> constants, PocketTtsSynthesizer::Model condModel,
                   PocketTtsSynthesizer::Model stepModel, PocketTtsSynthesizer::Model flowModel,
                   PocketTtsSynthesizer::Model mimiModel, PocketTtsSynthesizer::Array bosEmb, float temperature,
                   std::uint64_t seed);
  ~PocketTtsSession();
  PocketTtsSession(const PocketTtsSession&) = delete;
  PocketTtsSession& operator=(const PocketTtsSession&) = delete;

  // Starts the generation loop; called once by the creator.
  void start();
  // The frames: each text's chunks numbered from 0, utteranceIndex counting the texts that
  // were not blank. Ends normally after finish() or cancel(), or with a generation error.
  AudioFrameStream& frames();
  // Queues a text; dropped after finish() or cancel().
  void enqueue(const std::string& text);
  // Closes the input: what is queued is still spoken, then the frames end.
  void finish();
  // Stops at the next check (at most the frame in progress is still delivered), closes the
  // input and waits until the generation has ended.
  void cancel();

  static const AppLogger& logger();

 private:
  struct TextQueue {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::string> texts;
    bool closed = false;
  };
  struct State;

  std::shared_ptr<TextQueue> input_;
  std::shared_ptr<State> state_;
  std::unique_ptr<AudioFrameStream> frames_;
};

}  // namespace kelmora
