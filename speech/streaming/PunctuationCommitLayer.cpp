/*
 * Splits streaming text into a committed part that grows and a ghost part that may still change. A
 * partial text with a punctuation mark commits up to its last mark; one without becomes the ghost
 * text and, if enabled, starts a timer that commits it after a pause. New input, an explicit
 * commit and a reset all cancel the pending timer first. Everything lives in a shared State behind
 * one mutex, and updates go to the callback while that mutex is held, so a callback must not call
 * back into the layer.
 */
#include "speech/streaming/PunctuationCommitLayer.h"

#include <cmath>
#include <condition_variable>
#include <stdexcept>
#include <thread>
#include <vector>

#include "speech/vocabulary/VocabularyText.h"

namespace kelmora {

namespace {

// Judges a whole character by its first scalar, so a carriage return and line feed that form one
// character count as white space.
bool startsWithWhiteSpace(const std::string& character) {
  const auto scalars = vocabtext::scalars(character);
  return !scalars.empty() && vocabtext::isWhiteSpace(scalars.front());
}

bool endsWithWhiteSpace(const std::string& text) {
  const auto characters = vocabtext::graphemes(text);
  return !characters.empty() && startsWithWhiteSpace(characters.back());
}

class SystemClock : public DebounceClock {
 public:
  void schedule(double seconds, tasks::CancellationToken token, std::function<void()> fire) override {
    std::thread([seconds, token, fire = std::move(fire)] {
      struct Wake {
        std::mutex mutex;
        std::condition_variable cv;
      };
      // Shared with the cancellation handler, so the mutex and condition variable exist for as
      // long as either side uses them.
      auto wake = std::make_shared<Wake>();
      {
        tasks::CancellationRegistration registration(token, [wake] {
          // Taking the mutex means the notification cannot fall between the waiting thread's check
          // of the token and the start of its wait, where it would be lost.
          std::lock_guard guard(wake->mutex);
          wake->cv.notify_all();
        });
        std::unique_lock guard(wake->mutex);
        wake->cv.wait_for(guard, std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1e9)),
                          [&] { return token.isCancelled(); });
      }
      if (!token.isCancelled()) fire();
    }).detach();
  }
};

}  // namespace

std::string CommitReason::name() const {
  switch (kind) {
    case Kind::punctuation: return "punctuation";
    case Kind::debounceTimeout: return "debounceTimeout";
    case Kind::manualCommit: return "manualCommit";
    case Kind::endOfUtterance: return "endOfUtterance";
  }
  return "";
}

std::shared_ptr<DebounceClock> DebounceClock::system() {
  static const auto clock = std::make_shared<SystemClock>();
  return clock;
}

// Held by shared pointer so that a timer can refer to it weakly. The member functions do not lock;
// callers hold the mutex.
struct PunctuationCommitLayer::State {
  double debounceTimeout;
  std::set<std::string> marks;  // canonical composed form
  bool commitOnTimeout;
  std::shared_ptr<DebounceClock> clock;
  std::mutex mutex;
  std::string committedText;
  std::string ghostText;
  std::optional<tasks::CancellationSource> debounceTask;
  UpdateCallback callback;

  CommitLayerUpdate build(std::optional<CommitReason> reason) const {
    CommitLayerUpdate u{committedText, ghostText, {}, std::move(reason), std::chrono::system_clock::now()};
    u.totalText = committedText.empty() ? ghostText : ghostText.empty() ? committedText : committedText + ghostText;
    return u;
  }
  CommitLayerUpdate report(std::optional<CommitReason> reason) const {
    auto update = build(std::move(reason));
    if (callback) callback(update);
    return update;
  }
  // The cancelled source stays in place, so this may run several times between two timers.
  void cancelTimer() {
    if (debounceTask) debounceTask->cancel();
  }
  // Appends the ghost text to the committed text; false when there was none.
  bool commitGhost() {
    if (ghostText.empty()) return false;
    // "Hello" followed by "there" becomes "Hello there"; text already ending in white space gets
    // no second space.
    if (!committedText.empty() && !endsWithWhiteSpace(committedText)) committedText += " ";
    committedText += ghostText;
    ghostText.clear();
    return true;
  }
};

PunctuationCommitLayer::PunctuationCommitLayer(double debounceTimeout, const std::set<std::string>& punctuationMarks,
                                               bool commitOnTimeout, std::shared_ptr<DebounceClock> clock)
    : state_(std::make_shared<State>()) {
  if (!std::isfinite(debounceTimeout) || debounceTimeout < 0 || debounceTimeout * 1e9 >= 1.8e19)
    throw std::invalid_argument("debounceTimeout must be a finite number of seconds, at least 0");
  if (!clock) throw std::invalid_argument("a debounce clock is required");
  state_->debounceTimeout = debounceTimeout;
  state_->commitOnTimeout = commitOnTimeout;
  state_->clock = std::move(clock);
  for (const auto& mark : punctuationMarks) {
    // Marks are compared with single characters of the input, so a longer mark could never match.
    if (vocabtext::graphemes(mark).size() != 1)
      throw std::invalid_argument("a punctuation mark must be exactly one character: '" + mark + "'");
    // Input characters are normalized in the same way before the lookup, so composed and
    // decomposed spellings of a mark are equal.
    state_->marks.insert(vocabtext::nfc(mark));
  }
}

PunctuationCommitLayer::~PunctuationCommitLayer() {
  std::lock_guard guard(state_->mutex);
  state_->cancelTimer();
}

CommitLayerUpdate PunctuationCommitLayer::processPartialText(const std::string& text) {
  std::lock_guard guard(state_->mutex);
  auto& s = *state_;
  s.cancelTimer();
  const auto characters = vocabtext::graphemes(text);
  std::optional<std::size_t> at;
  // Searches from the end for the last mark, so several sentences in one partial text are
  // committed together. The decrement inside the condition ends the loop at 0 and handles empty
  // text with an unsigned index.
  for (std::size_t i = characters.size(); i-- > 0;)
    if (s.marks.count(vocabtext::nfc(characters[i]))) {
      at = i;
      break;
    }
  if (!at) {
    s.ghostText = text;
    // Debounce: a weak reference, so a pending timer never keeps the layer alive.
    tasks::CancellationSource task;
    // Replaces the source cancelled at the top, so each timer has its own token and an old one
    // cannot come back to life.
    s.debounceTask = task;
    if (s.commitOnTimeout) {
      std::weak_ptr<State> weak = state_;
      const auto token = task.token();
      // The mutex is held during this call, so a clock must not run the function from inside
      // schedule(); it locks the same mutex.
      s.clock->schedule(s.debounceTimeout, token, [weak, token] {
        // Declared before the lock so that it is destroyed after it: this may be the last
        // reference to the mutex being unlocked.
        auto state = weak.lock();
        if (!state) return;
        std::lock_guard inner(state->mutex);
        // Checked again under the mutex: a timer may have expired while newer text was being
        // processed, and by now the ghost text is no longer the one it was set for.
        if (token.isCancelled()) return;
        if (state->commitGhost()) state->report(CommitReason{CommitReason::Kind::debounceTimeout, {}});
      });
    }
    return s.report(std::nullopt);
  }
  // With "." as a mark, "Hi. How are" splits into the head "Hi.", the separator " " and the tail
  // "How are".
  std::string head, separator, tail;
  for (std::size_t i = 0; i <= *at; ++i) head += characters[i];
  std::size_t n = *at + 1;
  while (n < characters.size() && startsWithWhiteSpace(characters[n])) separator += characters[n++];
  if (separator.empty()) separator = " ";
  for (std::size_t i = n; i < characters.size(); ++i) tail += characters[i];
  // Appended without comparing, so the input must hold only text after the committed part; passing
  // "Hi. How" twice commits "Hi. " twice. The earlier ghost text is dropped, since the new partial
  // text replaces it.
  s.committedText += head + separator;
  s.ghostText = tail;
  return s.report(CommitReason{CommitReason::Kind::punctuation, vocabtext::nfc(characters[*at])});
}

// Reports endOfUtterance even when there was no ghost text to commit, unlike the timer, which then
// stays silent.
CommitLayerUpdate PunctuationCommitLayer::processEOU() {
  std::lock_guard guard(state_->mutex);
  state_->cancelTimer();
  state_->commitGhost();
  return state_->report(CommitReason{CommitReason::Kind::endOfUtterance, {}});
}

CommitLayerUpdate PunctuationCommitLayer::manualCommit() {
  std::lock_guard guard(state_->mutex);
  state_->cancelTimer();
  state_->commitGhost();
  return state_->report(CommitReason{CommitReason::Kind::manualCommit, {}});
}

// Clears both texts and reports the empty result without a reason. The callback and the settings
// stay.
void PunctuationCommitLayer::reset() {
  std::lock_guard guard(state_->mutex);
  state_->cancelTimer();
  state_->committedText.clear();
  state_->ghostText.clear();
  state_->report(std::nullopt);
}

void PunctuationCommitLayer::setUpdateCallback(UpdateCallback callback) {
  std::lock_guard guard(state_->mutex);
  state_->callback = std::move(callback);
}

}  // namespace kelmora
