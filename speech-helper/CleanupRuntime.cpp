#include "speech-helper/CleanupRuntime.h"

#include <algorithm>
#include <limits>

#include "lm/common/ChatSession.h"
#include "lm/models/LLMModelFactory.h"
#include "lm/tokenizers/ModelTokenizer.h"
#include "lm/tokenizers/TokenizersError.h"

namespace orvek {

namespace {

// The tokenizer library behind the runtime's tokenizer interface.
class RuntimeTokenizer : public lm::Tokenizer {
 public:
  explicit RuntimeTokenizer(std::shared_ptr<const lm::tokenizers::ModelTokenizer> t) : t_(std::move(t)) {}
  std::vector<lm::TokenId> encode(const std::string& text, bool addSpecialTokens) const override {
    return t_->encode(text, addSpecialTokens);
  }
  std::string decode(const std::vector<lm::TokenId>& ids, bool skipSpecialTokens) const override {
    return t_->decode(ids, skipSpecialTokens);
  }
  std::optional<lm::TokenId> convertTokenToId(const std::string& token) const override { return t_->tokenToId(token); }
  std::optional<std::string> convertIdToToken(lm::TokenId id) const override { return t_->idToToken(id); }
  std::optional<std::string> bosToken() const override { return t_->bosToken(); }
  std::optional<std::string> eosToken() const override { return t_->eosToken(); }
  std::optional<std::string> unknownToken() const override { return t_->unknownToken(); }
  std::vector<lm::TokenId> applyChatTemplate(const std::vector<lm::Message>& messages,
                                             const std::optional<std::vector<lm::ToolSpec>>& tools,
                                             const std::optional<lm::TemplateContext>& context) const override {
    if (!t_->hasChatTemplate()) throw lm::TokenizerError::missingChatTemplate();
    lm::tokenizers::ChatTemplateInput input;
    input.messages = nlohmann::ordered_json(messages);
    if (tools) input.tools = nlohmann::ordered_json(*tools);
    input.additionalContext = context;
    return t_->applyChatTemplate(input);
  }

 private:
  std::shared_ptr<const lm::tokenizers::ModelTokenizer> t_;
};

lm::GenerateParameters cleanupParameters(std::int64_t maxTokens) {
  lm::GenerateParameters p;
  p.maxTokens = static_cast<int>(std::clamp<std::int64_t>(maxTokens, 1, std::numeric_limits<int>::max()));
  p.maxKVSize = std::nullopt;
  p.kvBits = std::nullopt;
  p.kvGroupSize = 64;
  p.quantizedKVStart = 0;
  p.temperature = 0;
  p.topP = 1;
  p.topK = 0;
  p.minP = 0;
  p.repetitionPenalty = std::nullopt;
  p.repetitionContextSize = 20;
  p.presencePenalty = std::nullopt;
  p.presenceContextSize = 20;
  p.frequencyPenalty = std::nullopt;
  p.frequencyContextSize = 20;
  p.prefillStepSize = 512;
  return p;
}

}  // namespace

std::shared_ptr<const lm::Tokenizer> RuntimeTokenizerLoader::load(const std::filesystem::path& from) const {
  return std::make_shared<RuntimeTokenizer>(lm::tokenizers::ModelTokenizer::load(from));
}

void ChatSessionCleanupModel::streamResponse(const std::string& instructions, const std::string& userText,
                                             std::int64_t maxTokens,
                                             const std::function<void(const std::string& piece)>& onPiece) {
  lm::ChatSession session(container_, instructions, cleanupParameters(maxTokens),
                          {.resize = lm::UserInputSize{512, 512}});
  // Dropping the stream (a piece handler that throws the cancellation error) cancels the turn.
  auto stream = session.streamResponse(userText, std::nullopt, std::nullopt);
  while (auto piece = stream.next()) onPiece(*piece);
}

CleanupBackend runtimeCleanupBackend() {
  CleanupBackend backend;
  backend.loadContainer = [](const std::filesystem::path& folder) -> std::shared_ptr<CleanupModel> {
    auto container = lm::LLMModelFactory::shared()->loadContainer(folder, RuntimeTokenizerLoader());
    return std::make_shared<ChatSessionCleanupModel>(std::move(container));
  };
  backend.mlxBackendAvailable = [] { return true; };
  backend.programDirectory = runningProgramDirectory;
  return backend;
}

}  // namespace orvek
