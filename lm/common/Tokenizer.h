#pragma once
// The generation runtime's view of a tokenizer. The runtime never reads tokenizer files: a
// `TokenizerLoader` supplied by the program builds a `Tokenizer` for a model folder, and
// everything else (prompt processing, the model container, the generation loop) calls only
// the operations below.
//
//   std::shared_ptr<const lm::Tokenizer> tok = loader.load(folder);
//   auto ids = tok->encode("Hello");                     // special tokens added
//   auto prompt = tok->applyChatTemplate(messages);      // TokenizerError without a template
//
// Implementations are immutable once built and safe to call from several threads at once.
// Messages, tools and extra template variables are JSON objects (key order is kept).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace lm {

using TokenId = int64_t;
using Message = nlohmann::ordered_json;    // a map from string keys to values
using ToolSpec = nlohmann::ordered_json;   // a tool schema, same form
using TemplateContext = nlohmann::ordered_json;  // extra template variables (an object)

// The runtime's tokenizer error; its one case is a missing chat template.
class TokenizerError : public std::runtime_error {
 public:
  enum class Case { missingChatTemplate };
  static TokenizerError missingChatTemplate();
  Case errorCase() const { return case_; }
  bool operator==(const TokenizerError& other) const { return case_ == other.case_; }

 private:
  TokenizerError(Case c, const std::string& description) : std::runtime_error(description), case_(c) {}
  Case case_;
};

class Tokenizer {
 public:
  virtual ~Tokenizer() = default;

  // Operations 1-7 cannot fail.
  virtual std::vector<TokenId> encode(const std::string& text, bool addSpecialTokens) const = 0;
  virtual std::string decode(const std::vector<TokenId>& tokenIds, bool skipSpecialTokens) const = 0;
  virtual std::optional<TokenId> convertTokenToId(const std::string& token) const = 0;
  virtual std::optional<std::string> convertIdToToken(TokenId id) const = 0;
  virtual std::optional<std::string> bosToken() const = 0;
  virtual std::optional<std::string> eosToken() const = 0;
  virtual std::optional<std::string> unknownToken() const = 0;
  // Renders the chat template and encodes the result. Throws
  // TokenizerError::missingChatTemplate() when there is no template; other rendering failures
  // pass through as the implementation's own errors.
  virtual std::vector<TokenId> applyChatTemplate(const std::vector<Message>& messages,
                                                 const std::optional<std::vector<ToolSpec>>& tools,
                                                 const std::optional<TemplateContext>& additionalContext) const = 0;

  // Helpers over the operations above, recomputed on every call.
  std::optional<TokenId> eosTokenId() const;
  std::optional<TokenId> unknownTokenId() const;
  std::vector<TokenId> encode(const std::string& text) const { return encode(text, true); }
  std::string decode(const std::vector<TokenId>& tokenIds) const { return decode(tokenIds, false); }
  std::vector<TokenId> applyChatTemplate(const std::vector<Message>& messages) const {
    return applyChatTemplate(messages, std::nullopt, std::nullopt);
  }
  std::vector<TokenId> applyChatTemplate(const std::vector<Message>& messages,
                                         const std::optional<std::vector<ToolSpec>>& tools) const {
    return applyChatTemplate(messages, tools, std::nullopt);
  }
};

// Obtains the tokenizer of a local model folder. The model factory calls it once per folder,
// from its loading task; a failure is the loader's own error.
class TokenizerLoader {
 public:
  virtual ~TokenizerLoader() = default;
  virtual std::shared_ptr<const Tokenizer> load(const std::filesystem::path& from) const = 0;
};

}  // namespace lm

template <>
struct std::hash<lm::TokenizerError> {
  std::size_t operator()(const lm::TokenizerError& e) const noexcept {
    return std::hash<int>{}(static_cast<int>(e.errorCase()));
  }
};
