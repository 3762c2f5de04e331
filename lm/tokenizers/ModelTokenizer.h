#pragma once
// The tokenizer of a model folder: "tokenizer.json" (normalizer, pre-tokenizer, model,
// post-processor, decoder, added tokens), "tokenizer_config.json" (special tokens, chat
// template, beginning/end-of-sequence flags) and an optional "chat_template.jinja".
//
//   auto tok = lm::tokenizers::ModelTokenizer::load("/models/qwen3");
//   std::vector<int64_t> ids = tok->encode("Hello", /*addSpecialTokens=*/true);
//   std::string text = tok->decode(ids, /*skipSpecialTokens=*/false);
//   lm::tokenizers::ChatTemplateInput chat;
//   chat.messages = messages;                            // a JSON array of message objects
//   std::vector<int64_t> prompt = tok->applyChatTemplate(chat);
//
// Loading is local only and strict: a missing, oversized or malformed file, or a component
// this library does not know, fails the load with TokenizersError. A loaded tokenizer is
// immutable and safe to use from several threads at once (its word cache is locked).
//
// Encoding and decoding give the ids and texts of the reference tokenizers for the same
// files; offsets, pairs of sequences, truncation and padding are not offered. Deliberate
// divergences: text that is not UTF-8 is read with U+FFFD replacements instead of being
// refused; a pattern that backtracks past the pattern engine's match limit fails the call
// with TokenizersError; token ids above 16777215 are refused at load.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lm/tokenizers/ChatTemplate.h"
#include "lm/tokenizers/TokenizersError.h"

namespace lm::tokenizers {

namespace detail {
class Normalizer;
class PreTokenizer;
class Model;
class PostProcessor;
class Decoder;
class AddedVocabulary;
}  // namespace detail

struct LoadOptions {
  // Largest JSON or template file read, in bytes.
  std::size_t maxFileBytes = std::size_t{256} << 20;
  // Without "tokenizer_config.json" a strict load fails; otherwise defaults are used.
  bool strict = true;
};

// What a chat template is rendered with. `messages` is a JSON array of message objects,
// `tools` an array of tool schemas; `additionalContext` is an object whose members become
// template variables (they may override the defaults below).
struct ChatTemplateInput {
  nlohmann::ordered_json messages = nlohmann::ordered_json::array();
  std::optional<nlohmann::ordered_json> tools;
  bool addGenerationPrompt = true;
  std::optional<nlohmann::ordered_json> additionalContext;
};

class ModelTokenizer {
 public:
  static std::shared_ptr<const ModelTokenizer> load(const std::filesystem::path& folder,
                                                    const LoadOptions& options = {});
  // Builds a tokenizer from already parsed files; `chatTemplate` overrides the config's.
  static std::shared_ptr<const ModelTokenizer> fromJson(const nlohmann::json& tokenizerJson,
                                                        const nlohmann::json& config,
                                                        std::optional<std::string> chatTemplate = {});
  ~ModelTokenizer();

  // Text that is not valid UTF-8 is read with U+FFFD for each ill-formed sequence.
  std::vector<int64_t> encode(std::string_view text, bool addSpecialTokens = true) const;
  // Ids outside the vocabulary are skipped.
  std::string decode(std::span<const int64_t> ids, bool skipSpecialTokens = false) const;

  std::optional<int64_t> tokenToId(std::string_view token) const;
  std::optional<std::string> idToToken(int64_t id) const;
  bool isSpecialToken(int64_t id) const;
  std::size_t vocabSize() const;

  const std::optional<std::string>& bosToken() const { return bos_; }
  const std::optional<std::string>& eosToken() const { return eos_; }
  const std::optional<std::string>& unknownToken() const { return unk_; }
  const std::optional<std::string>& padToken() const { return pad_; }

  bool hasChatTemplate() const { return templateSource_.has_value(); }
  // Renders the chat template; TokenizersError::noChatTemplate() without one, and
  // TemplateError when the template fails. The template is parsed on first use, so a
  // template with a syntax error fails each render rather than the load.
  std::string renderChatTemplate(const ChatTemplateInput& input) const;
  // The rendered conversation encoded without adding special tokens.
  std::vector<int64_t> applyChatTemplate(const ChatTemplateInput& input) const;

 private:
  ModelTokenizer();
  void build(const nlohmann::json& tokenizerJson, const nlohmann::json& config,
             std::optional<std::string> chatTemplate);
  void encodeText(std::string text, bool atStart, std::vector<int64_t>& out) const;
  const ChatTemplate& chatTemplate() const;

  std::unique_ptr<detail::Normalizer> normalizer_;
  std::unique_ptr<detail::PreTokenizer> preTokenizer_;
  std::unique_ptr<detail::Model> model_;
  std::unique_ptr<detail::PostProcessor> postProcessor_;
  std::unique_ptr<detail::Decoder> decoder_;
  std::unique_ptr<detail::AddedVocabulary> added_;
  std::optional<std::string> bos_, eos_, unk_, pad_;
  bool cleanUpSpaces_ = false;
  std::optional<std::string> templateSource_;
  mutable std::once_flag templateOnce_;
  mutable std::unique_ptr<ChatTemplate> chatTemplate_;
  mutable std::exception_ptr templateError_;
};

}  // namespace lm::tokenizers
