/*
 * Runs token generation to its end on the calling thread and packs the outcome into either a full
 * result or a completion record. Both families of entry points meet in one loop, which pulls ids
 * from a TokenIterator, checks them against the stop set and hands them to the callback. The
 * iterator has already processed the prompt when the loop gets it, so prompt time is put together
 * afterwards from the iterator's share and the loop's share. Overloads that take parameters build
 * the iterator first, so an error in prompt processing surfaces before any callback runs.
 */
#include "lm/common/SynchronousGenerate.h"

#include "lm/common/UserInput.h"
#include "platform/mlx/Transforms.h"

namespace lm {

std::vector<TokenId> GenerateResult::promptTokenIds() const { return inputText.tokens.toVector<TokenId>(); }

std::string GenerateResult::summary() const {
  return generationSummary(promptTokenCount(), promptTokensPerSecond(), promptTime, generationTokenCount(),
                           tokensPerSecond(), generateTime);
}

namespace {

// Times are in seconds. promptTime covers just the loop's wait for the first token;
// promptPrefillTime is the work done while the iterator was built. They stay apart here and are
// added in resultOf and infoOf.
struct LoopResult {
  std::vector<TokenId> generatedTokenIds;
  double promptTime = 0;
  double generateTime = 0;
  double promptPrefillTime = 0;
  GenerateStopReason stopReason = GenerateStopReason::stop;
};

// `onToken(ids, newest)` answers whether to go on.
template <class OnToken>
LoopResult runSynchronousLoop(const ModelConfiguration& configuration, const Tokenizer& tokenizer,
                              TokenIterator& iterator, OnToken&& onToken) {
  LoopResult r;
  double start = wallClockSeconds();
  const auto stopTokens = buildStopTokenIds(configuration, tokenizer);
  while (true) {
    // Checked before next() so that a limit already reached costs no further model step. With a
    // limit of 0 the loop ends here at once, with no tokens and the reason length.
    if (iterator.maxTokens() && iterator.tokenCount() >= *iterator.maxTokens()) {
      r.stopReason = GenerateStopReason::length;
      break;
    }
    auto token = iterator.next();
    if (!token) {
      r.stopReason = GenerateStopReason::length;
      break;
    }
    // Zero marks that no token has arrived yet. Resetting start splits the clock: with a start at
    // 10.0, the first token at 10.5 and the end at 12.5, promptTime is 0.5 and generateTime is
    // 2.0.
    if (r.promptTime == 0) {
      const double now = wallClockSeconds();
      r.promptTime = now - start;
      start = now;
    }
    auto unknown = tokenizer.unknownTokenId();
    // Tested before the id is stored, so a stop token or the unknown token reaches neither the
    // callback nor the result, although the iterator has counted it.
    if ((unknown && *token == *unknown) || stopTokens.count(*token) != 0) {
      r.stopReason = GenerateStopReason::stop;
      break;
    }
    // Stored before the callback is asked, so the token on which the callback says stop is still
    // part of the result.
    r.generatedTokenIds.push_back(*token);
    if (onToken(r.generatedTokenIds, *token) == GenerateDisposition::stop) {
      r.stopReason = GenerateStopReason::cancelled;
      break;
    }
  }
  // The end time is read before synchronize(), because the iterator has usually queued one more
  // step than the loop consumed. Waiting for that work would otherwise count as generation time.
  const double end = wallClockSeconds();
  mx::synchronize();
  r.generateTime = end - start;
  r.promptPrefillTime = iterator.promptPrefillTime();
  return r;
}

GenerateResult resultOf(const LMInput::Text& inputText, const Tokenizer& tokenizer, const LoopResult& loop) {
  GenerateResult result;
  result.inputText = inputText;
  result.tokenIds = loop.generatedTokenIds;
  // False keeps special tokens in the decoded text. The ids are decoded in one go, after the loop.
  // The stop reason is not carried into this result; infoOf reports it.
  result.output = tokenizer.decode(loop.generatedTokenIds, false);
  result.promptTime = loop.promptTime + loop.promptPrefillTime;
  result.generateTime = loop.generateTime;
  return result;
}

GenerateCompletionInfo infoOf(const LMInput& input, const LoopResult& loop) {
  return {static_cast<std::int64_t>(input.text.tokens.size()), static_cast<std::int64_t>(loop.generatedTokenIds.size()),
          loop.promptTime + loop.promptPrefillTime, loop.generateTime, loop.stopReason};
}

}  // namespace

GenerateResult generate(const LMInput& input, const ModelContext& context, TokenIterator iterator,
                        const TokenListCallback& didGenerate) {
  auto loop = runSynchronousLoop(context.configuration, *context.tokenizer, iterator,
                                 [&](const std::vector<TokenId>& ids, TokenId) { return didGenerate(ids); });
  return resultOf(input.text, *context.tokenizer, loop);
}

GenerateResult generate(const LMInput& input, const GenerateParameters& parameters, const ModelContext& context,
                        const TokenListCallback& didGenerate) {
  // The temporary iterator runs the prompt in its constructor, before the loop's clock starts.
  return generate(input, context, TokenIterator(input, context.model, std::nullopt, parameters), didGenerate);
}

GenerateResult generate(const std::vector<TokenId>& promptTokens, const GenerateParameters& parameters,
                        std::shared_ptr<LanguageModel> model, std::shared_ptr<const Tokenizer> tokenizer,
                        const std::set<std::string>& extraEOSTokens, const TokenListCallback& didGenerate) {
  // The token array is built as int32, so prompt ids must fit in 32 bits even though TokenId has
  // 64.
  std::vector<std::int32_t> narrow(promptTokens.begin(), promptTokens.end());
  mx::Array tokens(narrow.data(), narrow.size(), {static_cast<int>(narrow.size())}, mx::int32);
  LMInput input(tokens);
  // The loop takes the configuration and the tokenizer from this context; the model is used to
  // build the iterator. The extra stop strings travel in the configuration, from which the stop
  // set is built.
  ModelContext context;
  context.configuration = ModelConfiguration::fromHub("stand-in", "main", std::nullopt, "", extraEOSTokens);
  context.model = model;
  context.processor = std::make_shared<StandInUserInputProcessor>();
  context.tokenizer = std::move(tokenizer);
  return generate(input, parameters, context, didGenerate);
}

GenerateCompletionInfo generateCompletion(const LMInput& input, const ModelContext& context, TokenIterator iterator,
                                          const TokenCallback& didGenerate) {
  auto loop = runSynchronousLoop(context.configuration, *context.tokenizer, iterator,
                                 [&](const std::vector<TokenId>&, TokenId id) { return didGenerate(id); });
  return infoOf(input, loop);
}

GenerateCompletionInfo generateCompletion(const LMInput& input, const GenerateParameters& parameters,
                                          const ModelContext& context, const TokenCallback& didGenerate) {
  return generateCompletion(input, context, TokenIterator(input, context.model, std::nullopt, parameters), didGenerate);
}

}  // namespace lm
