#pragma once
// Blocking generation: the caller's thread runs the token loop to its end while a callback
// sees each token and may stop it. Same stop rules as the streaming loop; no task, no
// cancellation check, no text handling while it runs (the text is decoded once at the end).
//
//   auto result = generate(input, parameters, context,
//                          [](const std::vector<TokenId>& ids) { return GenerateDisposition::more; });
//   result.output;   // the decoded text

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lm/common/Generate.h"

namespace lm {

enum class GenerateDisposition { more, stop };

struct GenerateResult {
  LMInput::Text inputText;
  std::vector<TokenId> tokenIds;
  std::string output;
  double promptTime = 0;
  double generateTime = 0;

  const std::vector<TokenId>& tokens() const { return tokenIds; }
  std::vector<TokenId> promptTokenIds() const;
  std::vector<TokenId> promptTokens() const { return promptTokenIds(); }
  std::int64_t promptTokenCount() const { return static_cast<std::int64_t>(inputText.tokens.size()); }
  std::int64_t generationTokenCount() const { return static_cast<std::int64_t>(tokenIds.size()); }
  double promptTokensPerSecond() const { return static_cast<double>(promptTokenCount()) / promptTime; }
  double tokensPerSecond() const { return static_cast<double>(generationTokenCount()) / generateTime; }
  std::string summary() const;
};

using TokenListCallback = std::function<GenerateDisposition(const std::vector<TokenId>&)>;
using TokenCallback = std::function<GenerateDisposition(TokenId)>;

// The callback sees every id so far; prompt processing may throw.
GenerateResult generate(const LMInput& input, const GenerateParameters& parameters, const ModelContext& context,
                        const TokenListCallback& didGenerate);
GenerateResult generate(const LMInput& input, const ModelContext& context, TokenIterator iterator,
                        const TokenListCallback& didGenerate);
// A plain list of prompt ids on a model and tokenizer, with a stand-in configuration.
GenerateResult generate(const std::vector<TokenId>& promptTokens, const GenerateParameters& parameters,
                        std::shared_ptr<LanguageModel> model, std::shared_ptr<const Tokenizer> tokenizer,
                        const std::set<std::string>& extraEOSTokens, const TokenListCallback& didGenerate);
// The callback sees the newest id alone; the result is the completion record.
GenerateCompletionInfo generateCompletion(const LMInput& input, const GenerateParameters& parameters,
                                          const ModelContext& context, const TokenCallback& didGenerate);
GenerateCompletionInfo generateCompletion(const LMInput& input, const ModelContext& context, TokenIterator iterator,
                                          const TokenCallback& didGenerate);

}  // namespace lm
