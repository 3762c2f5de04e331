/*
 * Adapts the library's model tokenizer to the runtime's tokenizer interface. Most calls pass
 * straight through to the shared upstream object; the chat template call first packs messages,
 * tools and context into the library's input type and maps one of its errors. The loader produces
 * the upstream tokenizer and hands it to a new bridge, which dereferences it without a check, so
 * it must not be null.
 */
#include "speech-helper/TokenizerBridge.h"

#include <string_view>
#include <utility>

namespace orvek {

namespace tk = lm::tokenizers;

TokenizerBridge::TokenizerBridge(std::shared_ptr<const tk::ModelTokenizer> upstream)
    : upstream_(std::move(upstream)) {}

std::vector<lm::TokenId> TokenizerBridge::encode(const std::string& text, bool addSpecialTokens) const {
  return upstream_->encode(text, addSpecialTokens);
}

std::string TokenizerBridge::decode(const std::vector<lm::TokenId>& tokenIds, bool skipSpecialTokens) const {
  return upstream_->decode(tokenIds, skipSpecialTokens);
}

std::optional<lm::TokenId> TokenizerBridge::convertTokenToId(const std::string& token) const {
  return upstream_->tokenToId(token);
}

std::optional<std::string> TokenizerBridge::convertIdToToken(lm::TokenId id) const {
  return upstream_->idToToken(id);
}

std::optional<std::string> TokenizerBridge::bosToken() const { return upstream_->bosToken(); }
std::optional<std::string> TokenizerBridge::eosToken() const { return upstream_->eosToken(); }
std::optional<std::string> TokenizerBridge::unknownToken() const { return upstream_->unknownToken(); }

std::vector<lm::TokenId> TokenizerBridge::applyChatTemplate(
    const std::vector<lm::Message>& messages, const std::optional<std::vector<lm::ToolSpec>>& tools,
    const std::optional<lm::TemplateContext>& additionalContext) const {
  tk::ChatTemplateInput input;
  // ordered_json keeps object keys in insertion order where plain json sorts them, which matters
  // when a template prints an object as text.
  input.messages = nlohmann::ordered_json::array();
  for (const auto& message : messages) input.messages.push_back(message);
  // No tools and an empty tool list stay distinct: the first leaves input.tools untouched, the
  // second sets an empty array.
  if (tools) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& tool : *tools) list.push_back(tool);
    input.tools = std::move(list);
  }
  input.additionalContext = additionalContext;
  try {
    return upstream_->applyChatTemplate(input);
  } catch (const tk::TokenizersError& e) {
    // The library has no error cases, only fixed texts: its missing-template text is the
    // one failure the runtime knows by name.
    if (std::string_view(e.what()) == tk::TokenizersError::noChatTemplate().what())
      throw lm::TokenizerError::missingChatTemplate();
    // A bare throw passes on the original exception object with its type and text intact.
    throw;
  }
}

std::shared_ptr<const lm::Tokenizer> TransformersLoader::load(const std::filesystem::path& from) const {
  tk::LoadOptions options;  // the library's defaults
  options.strict = true;
  return std::make_shared<TokenizerBridge>(tk::ModelTokenizer::load(from, options));
}

}  // namespace orvek
