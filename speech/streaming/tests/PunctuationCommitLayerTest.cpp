// The commit layer on a manual clock: timers fire when the test says so.

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>

#include "speech/streaming/PunctuationCommitLayer.h"

namespace kelmora {
namespace {

// Drives PunctuationCommitLayer through partial texts, end of utterance, manual commit, timeout
// and reset, and checks how the text splits into committed and ghost parts. The clock here queues
// each timer that the layer schedules, and expire() runs the queue when a test asks, so no test on
// it waits for real time. A test and its layers share the clock through a shared_ptr, which lets
// the test read the queued timers and fire them even after a layer is gone. The last test passes
// no clock and waits for a real timer.
class ManualClock : public DebounceClock {
 public:
  struct Timer {
    double seconds;
    tasks::CancellationToken token;
    std::function<void()> fire;
  };
  void schedule(double seconds, tasks::CancellationToken token, std::function<void()> fire) override {
    timers.push_back({seconds, token, std::move(fire)});
  }
  // Fires every timer not cancelled; returns how many fired.
  int expire() {
    // The queue is moved out first because a fired callback may schedule again, and pushing into
    // the vector being walked would invalidate the loop. A timer added that way waits for the next
    // expire().
    auto pending = std::move(timers);
    timers.clear();
    int fired = 0;
    // The token is asked at firing, not at scheduling. A cancelled timer is dropped without being
    // counted.
    for (auto& t : pending)
      if (!t.token.isCancelled()) t.fire(), ++fired;
    return fired;
  }
  std::vector<Timer> timers;
};

using Kind = CommitReason::Kind;
const std::set<std::string> marks{".", "?", "!"};

TEST(PunctuationCommitLayerTest, PartialTextsCommitThroughTheLastMark) {
  struct Case {
    std::string text, committed, ghost;
    std::optional<std::string> mark;
  };
  // The cut falls after the last mark, so "One. Two? Three" commits both sentences with "?" as the
  // reason. A space is added when none follows the mark ("end.Next"), while existing white space
  // is kept as it is.
  const std::vector<Case> cases = {
      {"Hello. How are", "Hello. ", "How are", "."},
      {"One. Two? Three", "One. Two? ", "Three", "?"},
      {"Done.", "Done. ", "", "."},
      {"end.Next", "end. ", "Next", "."},
      {"Yes.\n\n  Next", "Yes.\n\n  ", "Next", "."},
      {"no mark here", "", "no mark here", std::nullopt},
      {"", "", "", std::nullopt},
      // Canonically equivalent marks match: U+037E GREEK QUESTION MARK composes to ';'.
      {"Qu\xCD\xBE rest", "Qu\xCD\xBE ", "rest", ";"},
  };
  for (const auto& c : cases) {
    // A new clock and layer for each case, so no committed text or timer carries over.
    auto clock = std::make_shared<ManualClock>();
    PunctuationCommitLayer layer(1.0, {".", "?", "!", ";"}, true, clock);
    const auto u = layer.processPartialText(c.text);
    EXPECT_EQ(u.committedText, c.committed) << c.text;
    EXPECT_EQ(u.ghostText, c.ghost) << c.text;
    EXPECT_EQ(u.totalText, c.committed + c.ghost) << c.text;
    if (c.mark) {
      EXPECT_EQ(u.lastCommitReason, (CommitReason{Kind::punctuation, *c.mark})) << c.text;
      // A commit by mark leaves no timer waiting, although timeouts are enabled.
      EXPECT_TRUE(clock->timers.empty()) << c.text;
    } else {
      EXPECT_FALSE(u.lastCommitReason) << c.text;
      // Empty text starts a timer too. This must be an ASSERT because the next line indexes the
      // queue.
      ASSERT_EQ(clock->timers.size(), 1u) << c.text;
      EXPECT_EQ(clock->timers[0].seconds, 1.0);
    }
  }
  // No marks: everything stays ghost text.
  PunctuationCommitLayer none(1.0, {}, false, std::make_shared<ManualClock>());
  EXPECT_EQ(none.processPartialText("a. b").ghostText, "a. b");
}

TEST(PunctuationCommitLayerTest, CommitsAndTimeouts) {
  auto clock = std::make_shared<ManualClock>();
  PunctuationCommitLayer layer(0.5, marks, true, clock);
  std::vector<CommitLayerUpdate> seen;
  layer.setUpdateCallback([&](const CommitLayerUpdate& u) { seen.push_back(u); });

  layer.processPartialText("Hello. world");
  auto u = layer.processEOU();
  EXPECT_EQ(u.committedText, "Hello. world");  // no second space
  EXPECT_EQ(u.lastCommitReason, (CommitReason{Kind::endOfUtterance, {}}));
  layer.processPartialText("again");  // committed "Hello. world", ghost "again": joined as is
  EXPECT_EQ(seen.back().totalText, "Hello. worldagain");
  // The timeout commit puts a space between the parts: "Hello. world" and "again" become "Hello.
  // world again", unlike the total reported just before.
  EXPECT_EQ(clock->expire(), 1);
  EXPECT_EQ(seen.back().committedText, "Hello. world again");
  EXPECT_EQ(seen.back().lastCommitReason, (CommitReason{Kind::debounceTimeout, {}}));

  // Manual commit and EOU with nothing to commit still report; a timeout with nothing reports nothing.
  const auto before = seen.size();
  EXPECT_EQ(layer.manualCommit().lastCommitReason, (CommitReason{Kind::manualCommit, {}}));
  EXPECT_EQ(seen.size(), before + 1);
  // An empty partial still starts a timer, so expire() counts one below, but with no ghost text
  // the callback is not called.
  layer.processPartialText("");
  const auto afterEmpty = seen.size();
  EXPECT_EQ(clock->expire(), 1);
  EXPECT_EQ(seen.size(), afterEmpty);

  // A mark cancels the pending timer and starts none.
  layer.processPartialText("tail");
  layer.processPartialText("Stop. rest");
  // The timer of "tail" is still queued but cancelled. A result of 1 would mean that it survived
  // or that "Stop. rest" started its own.
  EXPECT_EQ(clock->expire(), 0);
  EXPECT_EQ(seen.back().ghostText, "rest");

  layer.reset();
  // reset() reports an update itself: the one before it still held "rest".
  EXPECT_EQ(seen.back().totalText, "");
  EXPECT_FALSE(seen.back().lastCommitReason);
}

TEST(PunctuationCommitLayerTest, TimeoutWithoutCommitAndSettings) {
  auto clock = std::make_shared<ManualClock>();
  int calls = 0;
  {
    PunctuationCommitLayer layer(0.5, marks, false, clock);
    layer.setUpdateCallback([&](const CommitLayerUpdate&) { ++calls; });
    layer.processPartialText("ghost");
    EXPECT_EQ(clock->expire(), 0);
    // The one call comes from the partial text, not from a timeout.
    EXPECT_EQ(calls, 1);
    // The clock outlives this layer and keeps its timer, which is run after the scope ends.
    PunctuationCommitLayer other(0.5, marks, true, clock);
    other.processPartialText("ghost");
  }
  // The layer is gone: its timer finds nothing to commit.
  clock->expire();
  const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
  // NaN compares false with every number, so a plain range test would let it through. 1e11 is
  // finite and still refused, so there is an upper limit as well.
  for (double bad : {-1.0, nan, inf, 1e11})
    EXPECT_THROW(PunctuationCommitLayer(bad, marks, true, clock), std::invalid_argument) << bad;
  EXPECT_THROW(PunctuationCommitLayer(1, {"ab"}, true, clock), std::invalid_argument);
  EXPECT_EQ((CommitReason{Kind::debounceTimeout, {}}).name(), "debounceTimeout");
}

TEST(PunctuationCommitLayerTest, SystemClockFires) {
  PunctuationCommitLayer layer(0.01, marks, true);
  std::mutex m;
  std::condition_variable cv;
  std::optional<CommitLayerUpdate> committed;
  layer.setUpdateCallback([&](const CommitLayerUpdate& u) {
    // The partial text reports an update without a reason first; skipping it leaves the timeout
    // commit as the one recorded.
    if (!u.lastCommitReason) return;
    std::lock_guard g(m);
    committed = u;
    cv.notify_all();
  });
  layer.processPartialText("soon");
  std::unique_lock g(m);
  // The predicate is tested before the first wait, so a commit that arrives before this line is
  // not missed. Ten seconds is the limit, not the expected delay.
  ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(10), [&] { return committed.has_value(); }));
  EXPECT_EQ(committed->committedText, "soon");
}

}  // namespace
}  // namespace kelmora
