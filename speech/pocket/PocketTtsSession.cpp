/*
 * Turns queued texts into a stream of audio frames on a background task. enqueue adds texts, start
 * launches the task that splits each into chunks and generates them in order, and the caller reads
 * the results from frames(). finish closes the queue but lets waiting texts be spoken, while
 * cancel abandons them and waits for the task to end. The queue is shared under its own mutex; the
 * generator state is used by the task alone once it runs.
 */
#include "speech/pocket/PocketTtsSession.h"

#include <stdexcept>

#include "speech/pocket/detail/PocketTtsGenerator.h"
#include "speech/synthesis-text/TtsUnicode.h"

namespace kelmora {

// Held by shared pointer so the task can own it too. The same generator, with its decoder state
// and random generator, is passed for every chunk of every utterance, so it must never be used by
// two tasks at once.
struct PocketTtsSession::State {
  PocketTtsSynthesizer::KVCacheState voiceKVSnapshot;  // never written
  pocket::detail::Generator generator;
};

const AppLogger& PocketTtsSession::logger() {
  static const AppLogger instance("PocketTtsSession");
  return instance;
}

PocketTtsSession::PocketTtsSession(PocketTtsSynthesizer::KVCacheState voiceKVSnapshot,
                                   PocketTtsSynthesizer::MimiState mimiState,
                                   std::shared_ptr<const PocketTtsConstantsBundle> constants,
                                   PocketTtsSynthesizer::Model condModel, PocketTtsSynthesizer::Model stepModel,
                                   PocketTtsSynthesizer::Model flowModel, PocketTtsSynthesizer::Model mimiModel,
                                   PocketTtsSynthesizer::Array bosEmb, float temperature, std::uint64_t seed)
    : input_(std::make_shared<TextQueue>()),
      state_(std::make_shared<State>(State{
          .voiceKVSnapshot = std::move(voiceKVSnapshot),
          .generator = {.constants = std::move(constants),
                        .voiceData = {},
                        .condModel = std::move(condModel),
                        .stepModel = std::move(stepModel),
                        .flowModel = std::move(flowModel),
                        .mimiModel = std::move(mimiModel),
                        .mimiState = std::move(mimiState),
                        .bosEmb = std::move(bosEmb),
                        .rng = SeededRNG(seed),
                        .temperature = temperature}})) {}

PocketTtsSession::~PocketTtsSession() {
  finish();
  cancel();
}

void PocketTtsSession::start() {
  // A second call does nothing, so a session has one task and one stream. frames_ has no lock, so
  // start must not overlap frames() or cancel().
  if (frames_) return;
  // The task captures the queue and state, not the session object, so it doesn't depend on the
  // session's address.
  frames_ = AudioFrameStream::start([input = input_, state = state_](AudioFrameStream::Producer& out,
                                                                      const tasks::CancellationToken& token) {
    // Cancelling wakes a loop that waits for text.
    const auto wake = token.onCancel([input] {
      // Taking the mutex closes the gap between the waiter's test of its condition and its going
      // to sleep; a notification sent in that gap would be lost.
      std::lock_guard lock(input->mutex);
      input->ready.notify_all();
    });
    // Removes the callback on every way out of the task, exceptions included. An id of zero means
    // there is nothing to remove.
    struct Unregister {
      const tasks::CancellationToken& token;
      std::uint64_t id;
      ~Unregister() {
        if (id) token.removeCallback(id);
      }
    } unregister{token, wake};
    std::int64_t utteranceIndex = 0;
    while (true) {
      std::string text;
      {
        std::unique_lock lock(input->mutex);
        input->ready.wait(lock, [&] { return !input->texts.empty() || input->closed || token.isCancelled(); });
        // Cancellation wins over queued text, but closing doesn't: with two texts waiting when
        // finish() is called, both are spoken, and the task returns once the queue is empty.
        if (token.isCancelled() || input->texts.empty()) return;
        text = std::move(input->texts.front());
        input->texts.pop_front();
      }
      const std::string trimmed = tts::trimWhitespaceAndNewlines(text);
      // Blank text uses no utterance index: "Hi", "  ", "Bye" produce utterances 0 and 1.
      if (trimmed.empty()) continue;
      const auto chunks = PocketTtsSynthesizer::chunkText(trimmed, state->generator.constants->tokenizer,
                                                          PocketTtsConstants::maxTokensPerChunk);
      logger().info("Session enqueued '" + trimmed + "', " + std::to_string(chunks.size()) + " chunk(s)");
      for (std::size_t i = 0; i < chunks.size() && !token.isCancelled(); ++i) {
        // Each chunk is given the same voice snapshot, which must stay unmodified for later chunks
        // to start from the same voice.
        pocket::detail::generateChunk(
            state->generator, chunks[i], i, chunks.size(), pocket::detail::LogStyle::session, &token,
            [&](std::vector<float> samples, std::int64_t step) {
              out.yield({.samples = std::move(samples),
                         .frameIndex = step,
                         .chunkIndex = static_cast<std::int64_t>(i),
                         .chunkCount = static_cast<std::int64_t>(chunks.size()),
                         .utteranceIndex = utteranceIndex});
            },
            &state->voiceKVSnapshot);
      }
      ++utteranceIndex;
    }
  });
}

AudioFrameStream& PocketTtsSession::frames() {
  if (!frames_) throw std::logic_error("PocketTtsSession::frames() before start()");
  return *frames_;
}

void PocketTtsSession::enqueue(const std::string& text) {
  {
    std::lock_guard lock(input_->mutex);
    // Text arriving after finish() or cancel() is dropped silently. Text queued before start() is
    // kept for the task.
    if (input_->closed) return;
    input_->texts.push_back(text);
  }
  input_->ready.notify_all();
}

void PocketTtsSession::finish() {
  {
    std::lock_guard lock(input_->mutex);
    input_->closed = true;
  }
  input_->ready.notify_all();
}

void PocketTtsSession::cancel() {
  // Cancelling comes first so that the task, when finish() wakes it, sees the cancellation and
  // takes no further text. The last step blocks until the task has ended; before start() only the
  // queue is closed.
  if (frames_) frames_->cancel();
  finish();
  if (frames_) frames_->cancelAndWait();
}

}  // namespace kelmora
