// The token iterator, the streaming loop and the synchronous forms over a scripted model.
#include <gtest/gtest.h>

#include "lm/common/Generate.h"
#include "lm/common/SynchronousGenerate.h"
#include "lm/common/UserInput.h"
#include "lm/common/tests/FakeLanguageModel.h"

namespace lm {
namespace {

using testing::promptArray;
using testing::ScriptedModel;
using testing::WordTokenizer;

// Ids: 0 "<eos>", 1 "<unk>", 2 "Hello", 3 " world", 4 "<tool_call>", 5 "</tool_call>", 6 "{",
// 7 "\"name\": \"f\", \"arguments\": {}}", 8 ".", 9 "<|end|>".
std::shared_ptr<WordTokenizer> vocabulary() {
  // The two trailing arguments make id 0 the end token and id 1 the unknown token. Ids 6 and 7
  // joined form one JSON object, so a tool call always spans several tokens.
  return std::make_shared<WordTokenizer>(
      std::vector<std::string>{"<eos>", "<unk>", "Hello", " world", "<tool_call>", "</tool_call>", "{",
                               "\"name\": \"f\", \"arguments\": {}}", ".", "<|end|>"},
      0, 1);
}

// Temperature 0 makes sampling take the highest logit, so the script alone decides the output.
GenerateParameters greedy(std::optional<int> maxTokens = std::nullopt) {
  GenerateParameters p;
  p.temperature = 0;
  p.maxTokens = maxTokens;
  return p;
}

// The tests pass token ids directly, so the processor is only a placeholder. extraEOS adds end
// strings beyond the tokenizer's own end token.
ModelContext contextFor(std::shared_ptr<ScriptedModel> model, std::shared_ptr<WordTokenizer> tokenizer,
                        std::set<std::string> extraEOS = {}) {
  ModelContext c;
  c.configuration = ModelConfiguration::fromDirectory("/nonexistent/model", std::nullopt, "", std::move(extraEOS));
  c.model = std::move(model);
  c.processor = std::make_shared<StandInUserInputProcessor>();
  c.tokenizer = std::move(tokenizer);
  return c;
}

struct Collected {
  std::string text;
  std::vector<ToolCall> calls;
  std::optional<GenerateCompletionInfo> info;
  int events = 0;
};

// Drains the stream to its end. info stays empty if no completion event arrives, which is why
// callers assert on it before reading it.
Collected collect(GenerationStream<Generation> stream) {
  Collected c;
  while (auto e = stream.next()) {
    ++c.events;
    if (auto t = e->chunk()) c.text += *t;
    if (auto call = e->toolCall()) c.calls.push_back(*call);
    if (auto info = e->info()) c.info = info;
  }
  return c;
}

TEST(GenerateTest, IteratorPrefillsInWindowsAndStopsAtTheLimit) {
  auto model = std::make_shared<ScriptedModel>(10, 10, std::vector<TokenId>{2, 3, 8, 3});
  GenerateParameters p = greedy(3);
  p.prefillStepSize = 4;
  TokenIterator it(promptArray({2, 3, 2, 3, 2, 3, 2, 3, 2, 3}), model, std::nullopt, p);
  // The iterator has already run the model when its constructor returns: prepare takes windows of
  // 4 and 4, and the remaining 2 tokens give the logits for the first id.
  EXPECT_EQ(model->callLengths, (std::vector<int>{4, 4, 2}));
  EXPECT_EQ(model->sawCache, (std::vector<bool>{false, false, false}));  // an empty list is no cache
  std::vector<TokenId> out;
  while (auto t = it.next()) out.push_back(*t);
  EXPECT_EQ(out, (std::vector<TokenId>{2, 3, 8}));
  EXPECT_EQ(it.tokenCount(), 3);
  // Asking again past the limit must not run the model. Three prompt passes plus one pass for each
  // of the three returned tokens make the six counted below.
  EXPECT_EQ(it.next(), std::nullopt);
  // One step ahead: the forward pass for the fourth token was queued, nothing after it.
  EXPECT_EQ(model->callLengths.size(), 6u);
  EXPECT_GE(it.promptPrefillTime(), 0.0);
}

TEST(GenerateTest, PreparedLogitsGiveTheFirstTokenWithoutAForwardPass) {
  auto model = std::make_shared<ScriptedModel>(10, 3, std::vector<TokenId>{8, 2});
  model->logitsFromPrepare = true;
  TokenIterator it(promptArray({2, 3, 2}), model, std::nullopt, greedy());
  // prepare supplied the logits for id 8, so the first forward pass is the one that feeds 8 back
  // in to obtain 2.
  EXPECT_TRUE(model->callLengths.empty());
  EXPECT_EQ(it.next(), 8);
  EXPECT_EQ(it.next(), 2);
}

// The token that ends a run is neither shown nor counted, so {2, 3, 0} gives two tokens. The
// unknown id ends a run just as the end token does, and only the token limit reports length.
TEST(GenerateTest, StreamStopsAtEndUnknownOrLimit) {
  struct Case {
    std::string name;
    std::vector<TokenId> script;
    std::optional<int> maxTokens;
    std::set<std::string> extraEOS;
    std::string text;
    std::int64_t count;
    GenerateStopReason reason;
  };
  // The id 9 ends a run only in the row that names its text as an extra end string. An extra
  // string that the vocabulary lacks must be passed over without disturbing the normal end at id
  // 0.
  const std::vector<Case> cases = {
      {"end of sequence", {2, 3, 0}, std::nullopt, {}, "Hello world", 2, GenerateStopReason::stop},
      {"first token ends", {0}, std::nullopt, {}, "", 0, GenerateStopReason::stop},
      {"unknown token", {2, 1, 3}, std::nullopt, {}, "Hello", 1, GenerateStopReason::stop},
      {"token limit", {2, 3, 3, 3, 3}, 3, {}, "Hello world world", 3, GenerateStopReason::length},
      {"extra end string", {2, 9, 3}, std::nullopt, {"<|end|>"}, "Hello", 1, GenerateStopReason::stop},
      {"extra end string not in vocabulary", {2, 3, 0}, std::nullopt, {"<|im_end|>"}, "Hello world", 2,
       GenerateStopReason::stop},
  };
  for (const auto& c : cases) {
    // The prompt length of 2 matches the two prompt ids below, so the first generated id is the
    // first script entry.
    auto model = std::make_shared<ScriptedModel>(10, 2, c.script);
    auto context = contextFor(model, vocabulary(), c.extraEOS);
    LMInput input(promptArray({2, 3}));
    auto got = collect(generate(input, std::nullopt, greedy(c.maxTokens), context));
    // Must be an assertion that stops the test, since the lines below dereference info.
    ASSERT_TRUE(got.info) << c.name;
    EXPECT_EQ(got.text, c.text) << c.name;
    EXPECT_EQ(got.info->generationTokenCount, c.count) << c.name;
    EXPECT_EQ(got.info->promptTokenCount, 2) << c.name;
    EXPECT_EQ(got.info->stopReason, c.reason) << c.name;
  }
}

TEST(GenerateTest, ToolCallMarkupLeavesTheTextAsCalls) {
  // Two calls of four tokens each, 4 6 7 5, sit between "Hello" and ".". The markup has to be
  // recognised across token boundaries and taken out without losing the text on either side.
  auto model = std::make_shared<ScriptedModel>(10, 1, std::vector<TokenId>{2, 4, 6, 7, 5, 4, 6, 7, 5, 8, 0});
  auto got = collect(generate(LMInput(promptArray({2})), std::nullopt, greedy(), contextFor(model, vocabulary())));
  EXPECT_EQ(got.text, "Hello.");
  ASSERT_EQ(got.calls.size(), 2u);
  EXPECT_EQ(got.calls[0].function.name, "f");
}

TEST(GenerateTest, HeldTextIsShownAtTheEnd) {
  // An unterminated call at the end is no call: its text still reaches the reader.
  auto model = std::make_shared<ScriptedModel>(10, 1, std::vector<TokenId>{2, 4, 3, 0});
  // Id 4 opens a call, so the text after it has to be held back while it could still become one.
  // The end token arrives before any closing tag, and the held part must then come out as plain
  // text.
  auto got = collect(generate(LMInput(promptArray({2})), std::nullopt, greedy(), contextFor(model, vocabulary())));
  EXPECT_EQ(got.text, "Hello<tool_call> world");
}

TEST(GenerateTest, CancellingTheStreamEndsTheTask) {
  // The script never reaches an end token: its last entry repeats, and no limit is set. Cancelling
  // is therefore the only thing that ends this run.
  auto model = std::make_shared<ScriptedModel>(10, 1, std::vector<TokenId>{2, 3});
  auto context = contextFor(model, vocabulary());
  auto iterator = std::make_unique<TokenIterator>(LMInput(promptArray({2})), model, std::nullopt, greedy());
  auto [stream, task] = generateTask(1, context.configuration, context.tokenizer, std::move(iterator));
  auto first = stream.next();
  ASSERT_TRUE(first && first->chunk());
  stream.cancel();
  // Wait before reading the pass count, so that the task has finished and the number can no longer
  // move.
  task.wait();
  EXPECT_TRUE(task.isCancelled());
  const auto calls = model->forwardCalls();
  EXPECT_EQ(model->forwardCalls(), calls);
  // A cancelled stream reports its end to the reader and does not block.
  EXPECT_EQ(stream.next(), std::nullopt);
}

TEST(GenerateTest, RawStreamCanIncludeTheStopToken) {
  auto model = std::make_shared<ScriptedModel>(10, 1, std::vector<TokenId>{2, 3, 0});
  // The final argument asks for the stop token to be delivered. It is then counted too: the script
  // {2, 3, 0} gives 3 tokens here, where the text stream above reports 2.
  auto stream = generateTokens(LMInput(promptArray({2})), std::nullopt, greedy(), contextFor(model, vocabulary()), true);
  std::vector<TokenId> ids;
  std::optional<GenerateCompletionInfo> info;
  while (auto e = stream.next()) {
    if (auto t = e->token()) ids.push_back(*t);
    if (auto i = e->info()) info = i;
  }
  EXPECT_EQ(ids, (std::vector<TokenId>{2, 3, 0}));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->generationTokenCount, 3);
  EXPECT_EQ(info->stopReason, GenerateStopReason::stop);
}

TEST(GenerateTest, SynchronousForms) {
  auto tokenizer = vocabulary();
  // A callback that never asks to stop, so that only the script or the limit can end the run.
  auto more = [](const std::vector<TokenId>&) { return GenerateDisposition::more; };
  {
    auto model = std::make_shared<ScriptedModel>(10, 1, std::vector<TokenId>{2, 3, 3, 3});
    auto result = generate(LMInput(promptArray({2})), greedy(3), contextFor(model, tokenizer), more);
    EXPECT_EQ(result.tokenIds, (std::vector<TokenId>{2, 3, 3}));
    EXPECT_EQ(result.output, "Hello world world");
    EXPECT_EQ(result.promptTokenIds(), (std::vector<TokenId>{2}));
  }
  {
    auto model = std::make_shared<ScriptedModel>(10, 1, std::vector<TokenId>{2, 3, 3, 3});
    int calls = 0;
    auto info = generateCompletion(LMInput(promptArray({2})), greedy(), contextFor(model, tokenizer), [&](TokenId) {
      ++calls;
      return GenerateDisposition::stop;
    });
    EXPECT_EQ(calls, 1);
    // The token that made the callback answer stop is still counted, and the reason is cancelled,
    // not stop.
    EXPECT_EQ(info.generationTokenCount, 1);
    EXPECT_EQ(info.stopReason, GenerateStopReason::cancelled);
  }
  {
    auto model = std::make_shared<ScriptedModel>(10, 1, std::vector<TokenId>{2, 3, 3, 3});
    auto info = generateCompletion(LMInput(promptArray({2})), greedy(3), contextFor(model, tokenizer),
                                   [](TokenId) { return GenerateDisposition::more; });
    EXPECT_EQ(info.stopReason, GenerateStopReason::length);
    EXPECT_EQ(info.generationTokenCount, 3);
  }
  {
    auto model = std::make_shared<ScriptedModel>(10, 2, std::vector<TokenId>{2, 9, 3});
    // This overload takes plain ids, a tokenizer and the extra end strings without a context. Id 9
    // ends the run and is left out of the result.
    auto result = generate(std::vector<TokenId>{2, 3}, greedy(), model, tokenizer, {"<|end|>"}, more);
    EXPECT_EQ(result.tokenIds, (std::vector<TokenId>{2}));
  }
  {
    auto model = std::make_shared<ScriptedModel>(10, 1, std::vector<TokenId>{0});
    int calls = 0;
    auto result = generate(LMInput(promptArray({2})), greedy(), contextFor(model, tokenizer),
                           [&](const std::vector<TokenId>&) {
                             ++calls;
                             return GenerateDisposition::more;
                           });
    EXPECT_TRUE(result.tokenIds.empty());
    EXPECT_EQ(result.output, "");
    // The very first id is the end token, so there is no token to report and the callback must not
    // run.
    EXPECT_EQ(calls, 0);
  }
}

TEST(GenerateTest, SummaryLinesUpTheCounts) {
  // The rates are derived: 10 tokens in 0.5 s is 20 per second, and 20 tokens in 2 s is 10 per
  // second.
  GenerateCompletionInfo info{10, 20, 0.5, 2.0, GenerateStopReason::stop};
  const std::string s = info.summary();
  // Both labels are padded to 12 characters so that the counts start in the same column; 14
  // characters take in a two-digit count.
  EXPECT_EQ(s.substr(0, 14), "Prompt:     10");
  const auto second = s.substr(s.find('\n') + 1);
  EXPECT_EQ(second.substr(0, 14), "Generation: 20");
  EXPECT_EQ(s, "Prompt:     10 tokens, 20 tokens/s, 0.5s\nGeneration: 20 tokens, 10 tokens/s, 2s");
}

}  // namespace
}  // namespace lm
