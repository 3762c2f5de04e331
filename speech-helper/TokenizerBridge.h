#pragma once
// The speech helper's tokenizer for the language-model runtime: `TransformersLoader` reads a
// model folder's tokenizer files with our tokenizer library, and `TokenizerBridge` presents
// that tokenizer through the runtime's `lm::Tokenizer` interface.
//
//   orvek::TransformersLoader loader;
//   auto container = factory.loadContainer(modelFolder, loader);   // the factory calls load()
//   std::shared_ptr<const lm::Tokenizer> tok = loader.load(modelFolder);
//   auto ids = tok->applyChatTemplate(messages);                  // lm::TokenizerError without one
//
// Every operation forwards to the library tokenizer unchanged; the one translation is a
// missing chat template, which becomes lm::TokenizerError::missingChatTemplate(). Loading
// failures are the library's own lm::tokenizers::TokenizersError. A bridge holds only the
// immutable library tokenizer, so it may be used from several threads at once.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lm/common/Tokenizer.h"
#include "lm/tokenizers/ModelTokenizer.h"

namespace orvek {

class TokenizerBridge final : public lm::Tokenizer {
 public:
  explicit TokenizerBridge(std::shared_ptr<const lm::tokenizers::ModelTokenizer> upstream);

  std::vector<lm::TokenId> encode(const std::string& text, bool addSpecialTokens) const override;
  std::string decode(const std::vector<lm::TokenId>& tokenIds, bool skipSpecialTokens) const override;
  std::optional<lm::TokenId> convertTokenToId(const std::string& token) const override;
  std::optional<std::string> convertIdToToken(lm::TokenId id) const override;
  std::optional<std::string> bosToken() const override;
  std::optional<std::string> eosToken() const override;
  std::optional<std::string> unknownToken() const override;
  // Renders with the generation prompt appended, as a prompt for the model's reply.
  std::vector<lm::TokenId> applyChatTemplate(
      const std::vector<lm::Message>& messages, const std::optional<std::vector<lm::ToolSpec>>& tools,
      const std::optional<lm::TemplateContext>& additionalContext) const override;

  using lm::Tokenizer::applyChatTemplate;
  using lm::Tokenizer::decode;
  using lm::Tokenizer::encode;

  const std::shared_ptr<const lm::tokenizers::ModelTokenizer>& upstream() const { return upstream_; }

 private:
  std::shared_ptr<const lm::tokenizers::ModelTokenizer> upstream_;
};

// Holds nothing; made for one model load.
class TransformersLoader final : public lm::TokenizerLoader {
 public:
  // Loads the folder's tokenizer strictly (tokenizer.json and tokenizer_config.json both
  // required, every file size-capped) and wraps it in a TokenizerBridge.
  std::shared_ptr<const lm::Tokenizer> load(const std::filesystem::path& from) const override;
};

}  // namespace orvek
