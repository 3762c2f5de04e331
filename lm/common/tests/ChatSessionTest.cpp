// Chat sessions over a scripted model: prompts per turn, kept caches, tool rounds, failures.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "lm/common/ChatSession.h"
#include "lm/common/tests/FakeLanguageModel.h"
#include "platform/testing/ExpectThrow.h"
#include "platform/testing/TempDir.h"

namespace lm {
namespace {

using orvek::testing::expectThrowWhat;
using testing::ScriptedModel;
using testing::TemplateProcessor;
using testing::WordTokenizer;

// Each value is the index of its word in the Fixture's vocabulary, so both lists must keep the
// same order and length: kBar is 7 for "|", kCalls is 15 for the text with two calls, and kR2 is
// 17, the last of 18.
enum Id : TokenId { kEos, kUnk, kSystem, kUser, kAssistant, kTool, kColon, kBar, kA, kB, kS, kX, kY, kOk, kDone,
                    kCalls, kR1, kR2 };

// Holds the fakes through shared pointers, so a test can inspect the tokenizer and processor after
// a session has used them through context().
struct Fixture {
  std::shared_ptr<WordTokenizer> tokenizer = std::make_shared<WordTokenizer>(
      std::vector<std::string>{"<eos>", "<unk>", "system", "user", "assistant", "tool", ":", "|", "A", "B", "S", "X",
                               "Y", "ok", " done",
                               "<tool_call>{\"name\": \"f\", \"arguments\": {}}</tool_call>"
                               "<tool_call>{\"name\": \"g\", \"arguments\": {}}</tool_call>",
                               "R1", "R2"},
      kEos, kUnk);
  // 18 is the vocabulary size and must grow with the word list. The script is left empty because
  // decide picks the tokens.
  std::shared_ptr<ScriptedModel> model = std::make_shared<ScriptedModel>(18, 0, std::vector<TokenId>{});
  std::shared_ptr<TemplateProcessor> processor = std::make_shared<TemplateProcessor>(tokenizer);

  Fixture() {
    model->cacheLayers = 1;
    // After a prompt: "ok done", or two calls when the user wrote B; after tool results: "ok".
    model->decide = [](const std::vector<TokenId>& h) -> TokenId {
      auto n = h.size();
      auto last = h.back();
      // The bar closes a message, so it marks the end of a prompt. "user:B|" ends in kB, kBar and
      // yields kCalls; "user:A|" yields kOk.
      if (last == kBar) return n >= 2 && h[n - 2] == kB ? kCalls : kOk;
      // Looks two tokens behind "ok". After "tool:R1|tool:R2|" these are kR2 and kBar, so the
      // answer ends as "ok"; after "user:A|" it goes on to " done". The length checks come before
      // the indexing they guard.
      if (last == kOk) return n >= 2 && h[n - 2] == kBar && n >= 3 && h[n - 3] == kR2 ? kEos : kDone;
      // Reached after " done" or the calls token, which ends the round.
      return kEos;
    };
  }

  ModelContext context() const {
    ModelContext c;
    // The directory does not have to exist, since model, processor and tokenizer are all supplied
    // below.
    c.configuration = ModelConfiguration::fromDirectory("/nonexistent/model");
    c.model = model;
    c.processor = processor;
    c.tokenizer = tokenizer;
    return c;
  }
};

// Temperature 0 selects the highest-scoring token, so the model's scripted choice comes out
// without randomness.
GenerateParameters greedy() {
  GenerateParameters p;
  p.temperature = 0;
  return p;
}

TEST(ChatSessionTest, TurnsSendInstructionsAndTheNewMessageOnTheKeptCaches) {
  Fixture f;
  ChatSession session(f.context(), "S", greedy());
  EXPECT_EQ(session.respond("A", Chat::Role::user, std::nullopt, std::nullopt), "ok done");
  // Empty media lists must behave like absent ones.
  EXPECT_EQ(session.respond("A", Chat::Role::user, std::vector<UserInputImage>{}, std::vector<UserInputVideo>{}),
            "ok done");
  // The second prompt repeats the instructions but contains neither the first "A" nor its answer;
  // those are carried by the kept caches.
  EXPECT_EQ(f.tokenizer->renderedPrompts(), (std::vector<std::string>{"system:S|user:A|", "system:S|user:A|"}));

  ChatSession bare(f.context(), std::nullopt, greedy());
  bare.respond("A", Chat::Role::user, std::nullopt, std::nullopt);
  EXPECT_EQ(f.tokenizer->renderedPrompts().back(), "user:A|");
}

TEST(ChatSessionTest, HistoryComesOnceBeforeTheFirstMessage) {
  Fixture f;
  auto container = std::make_shared<ModelContainer>(f.context());
  std::vector<Chat::Message> history = {Chat::Message::user("X", {UserInputImage::fromURL("first")}),
                                        Chat::Message::assistant("Y")};
  ChatSession session(container, "S", ChatSession::Cache(history), greedy());
  session.respond("A", Chat::Role::user, UserInputImage::fromURL("second"), std::nullopt);
  session.respond("A", Chat::Role::user, std::nullopt, std::nullopt);
  // The history is rendered in the first prompt alone and then lives in the caches, so the second
  // turn sends just the instructions and the new message.
  EXPECT_EQ(f.tokenizer->renderedPrompts(),
            (std::vector<std::string>{"system:S|user:X|assistant:Y|user:A|", "system:S|user:A|"}));
  // The first turn counts two images, one from the history and one from the new message; the
  // second has none.
  EXPECT_EQ(f.processor->imageCounts, (std::vector<std::size_t>{2, 0}));
}

TEST(ChatSessionTest, DetailsShowChunksCallsAndOneInfoPerRound) {
  Fixture f;
  ChatSession session(f.context(), std::nullopt, greedy());
  // No dispatcher is given, so the calls are handed to the reader of the stream and the turn ends
  // after one round. Both come from the single kCalls token.
  auto stream = session.streamDetails("B", Chat::Role::user, {}, {});
  std::vector<std::string> calls;
  int infos = 0;
  while (auto e = stream.next()) {
    if (auto c = e->toolCall()) calls.push_back(c->function.name);
    if (e->info()) ++infos;
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"f", "g"}));
  EXPECT_EQ(infos, 1);
}

TEST(ChatSessionTest, DispatcherRunsDeclaredToolsInOrderAndFeedsTheResultsBack) {
  Fixture f;
  std::vector<std::string> dispatched;
  std::vector<DynamicDictionary> tools = {functionToolSchema("f", "", {}), functionToolSchema("g", "", {})};
  // Returns R1 for f and R2 for g. The script relies on this: with R2 last in the follow-up prompt
  // the model answers "ok" and stops.
  ChatSession session(f.context(), std::nullopt, greedy(), {}, std::nullopt, tools, [&](const ToolCall& call) {
    dispatched.push_back(call.function.name);
    return call.function.name == "f" ? std::string("R1") : std::string("R2");
  });
  auto stream = session.streamDetails("B", Chat::Role::user, {}, {});
  int infos = 0, shownCalls = 0;
  std::string text;
  while (auto e = stream.next()) {
    if (e->toolCall()) ++shownCalls;
    if (e->info()) ++infos;
    if (auto c = e->chunk()) text += *c;
  }
  EXPECT_EQ(dispatched, (std::vector<std::string>{"f", "g"}));
  // Dispatched calls are kept out of the stream.
  EXPECT_EQ(shownCalls, 0);
  // One info for the round that produced the calls and one for the round that answered the
  // results.
  EXPECT_EQ(infos, 2);
  EXPECT_EQ(text, "ok");
  // Both results travel in one prompt, in call order, without repeating the user message.
  EXPECT_EQ(f.tokenizer->renderedPrompts().back(), "tool:R1|tool:R2|");
}

TEST(ChatSessionTest, UndeclaredToolsAreNotDispatched) {
  Fixture f;
  int dispatched = 0;
  // The model still requests f and g, but f is missing from the declared tools, so it goes to the
  // reader while g is run.
  std::vector<DynamicDictionary> tools = {functionToolSchema("g", "", {})};
  ChatSession session(f.context(), std::nullopt, greedy(), {}, std::nullopt, tools, [&](const ToolCall& call) {
    ++dispatched;
    EXPECT_EQ(call.function.name, "g");
    // R2 makes the follow-up prompt "tool:R2|", after which the script ends with "ok".
    return std::string("R2");
  });
  auto stream = session.streamDetails("B", Chat::Role::user, {}, {});
  std::vector<std::string> shown;
  while (auto e = stream.next()) {
    if (auto c = e->toolCall()) shown.push_back(c->function.name);
  }
  EXPECT_EQ(dispatched, 1);
  EXPECT_EQ(shown, (std::vector<std::string>{"f"}));
}

TEST(ChatSessionTest, FailingDispatcherFailsTheTurnAndLeavesTheCaches) {
  Fixture f;
  int dispatched = 0;
  std::vector<DynamicDictionary> tools = {functionToolSchema("f", "", {}), functionToolSchema("g", "", {})};
  ChatSession session(f.context(), std::nullopt, greedy(), {}, std::nullopt, tools, [&](const ToolCall&) -> std::string {
    ++dispatched;
    throw std::runtime_error("tool broke");
  });
  orvek::testing::TempDir dir;
  // No turn has run yet, so there is nothing to save.
  expectThrowWhat<ChatSessionError>([&] { session.saveCache(dir.path() / "c.safetensors"); },
                                    "No KV cache is available. Call respond() or streamResponse() before saveCache(to:).");
  // The dispatcher's exception reaches the caller with its own type and message.
  expectThrowWhat<std::runtime_error>([&] { session.respond("B", Chat::Role::user, std::nullopt, std::nullopt); },
                                      "tool broke");
  // The failure on f stops the loop, so g is not attempted.
  EXPECT_EQ(dispatched, 1);
  // The caches of the round before the failure are still there and can be saved, which sets this
  // case apart from the refusal above.
  session.saveCache(dir.path() / "c.safetensors");
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "c.safetensors"));
  // Clearing discards the caches, so saving is refused again as before the first turn.
  session.clear();
  EXPECT_THROW(session.saveCache(dir.path() / "d.safetensors"), ChatSessionError);
}

TEST(ChatSessionTest, TurnsQueueAndDroppingAStreamCancelsItsTurn) {
  Fixture f;
  // Without an end token the model would talk forever: only cancellation ends the first turn.
  f.model->decide = [](const std::vector<TokenId>& h) { return h.back() == kDone ? kOk : kDone; };
  ChatSession session(f.context(), std::nullopt, greedy());
  auto first = session.streamResponse("A", std::nullopt, std::nullopt);
  // Waiting for a first chunk ensures that the first turn is running before the second is queued.
  ASSERT_TRUE(first.next());
  auto second = session.streamResponse("A", std::nullopt, std::nullopt);
  // Has to precede second.next(): the first turn never ends by itself, so the wait would not
  // return.
  first.cancel();
  ASSERT_TRUE(second.next());  // runs once the first turn has released the lock
  second.cancel();
  // Waits for the cancelled turn to wind down before the prompts are read and the locals are
  // destroyed.
  session.synchronize();
  // Two rendered prompts show that cancelling the first turn did not take the queued one with it.
  EXPECT_EQ(f.tokenizer->renderedPrompts().size(), 2u);
}

}  // namespace
}  // namespace lm
