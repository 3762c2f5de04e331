#pragma once
// Splits the running partial text of a streaming recognizer into committed text, which is
// final and only grows, and ghost text, the tentative tail each new partial replaces. Text is
// committed through the last punctuation mark of a partial, on an end of utterance, on a
// manual commit and, when configured, when no partial arrives within the debounce timeout.
//
//   PunctuationCommitLayer layer(0.8, {".", "?", "!"}, true);
//   auto update = layer.processPartialText("Hello. How are");   // committed "Hello. ", ghost "How are"
//
// Characters are extended grapheme clusters, compared in canonical composed form. Operations
// take one lock each; the update callback runs inside the operation that built the update.
// The debounce timer runs on a DebounceClock (a thread that sleeps, unless a test gives its
// own) and holds only a weak reference to the layer's state.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "platform/tasks/Cancellation.h"

namespace kelmora {

struct CommitReason {
  enum class Kind { punctuation, debounceTimeout, manualCommit, endOfUtterance };
  Kind kind;
  std::string mark;  // the punctuation character (canonical composed form)
  bool operator==(const CommitReason&) const = default;
  // "punctuation", "debounceTimeout", "manualCommit", "endOfUtterance".
  std::string name() const;
};

struct CommitLayerUpdate {
  std::string committedText;
  std::string ghostText;
  std::string totalText;
  std::optional<CommitReason> lastCommitReason;
  std::chrono::system_clock::time_point timestamp;
};

// Runs `fire` after `seconds` unless `token` is cancelled first.
class DebounceClock {
 public:
  virtual ~DebounceClock() = default;
  virtual void schedule(double seconds, tasks::CancellationToken token, std::function<void()> fire) = 0;
  // A clock whose timers are threads that sleep for real.
  static std::shared_ptr<DebounceClock> system();
};

class PunctuationCommitLayer {
 public:
  using UpdateCallback = std::function<void(const CommitLayerUpdate&)>;

  // A negative, infinite or not-a-number timeout, or one whose nanoseconds overflow 64 bits,
  // throws std::invalid_argument; so does a mark that is not exactly one character.
  PunctuationCommitLayer(double debounceTimeout, const std::set<std::string>& punctuationMarks, bool commitOnTimeout,
                         std::shared_ptr<DebounceClock> clock = DebounceClock::system());
  ~PunctuationCommitLayer();
  PunctuationCommitLayer(const PunctuationCommitLayer&) = delete;
  PunctuationCommitLayer& operator=(const PunctuationCommitLayer&) = delete;

  CommitLayerUpdate processPartialText(const std::string& text);
  CommitLayerUpdate processEOU();
  CommitLayerUpdate manualCommit();
  void reset();
  void setUpdateCallback(UpdateCallback callback);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace kelmora
