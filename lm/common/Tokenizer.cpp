/*
 * Builds the missing-template error and looks up special token ids through the virtual calls,
 * giving none when the token is undefined or has no id.
 */
#include "lm/common/Tokenizer.h"

namespace lm {

TokenizerError TokenizerError::missingChatTemplate() {
  return TokenizerError(Case::missingChatTemplate, "This tokenizer does not have a chat template.");
}

std::optional<TokenId> Tokenizer::eosTokenId() const {
  auto token = eosToken();
  if (!token) return std::nullopt;
  return convertTokenToId(*token);
}

std::optional<TokenId> Tokenizer::unknownTokenId() const {
  auto token = unknownToken();
  if (!token) return std::nullopt;
  return convertTokenToId(*token);
}

}  // namespace lm
