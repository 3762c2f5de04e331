#include "speech-helper/CleanupRuntime.h"

#include <algorithm>
#include <limits>

#include "lm/common/ChatSession.h"
#include "lm/models/LLMModelFactory.h"
#include "platform/mlx/Memory.h"
#include "speech-helper/TokenizerBridge.h"

namespace orvek {

namespace {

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
    auto container = lm::LLMModelFactory::shared()->loadContainer(folder, TransformersLoader());
    return std::make_shared<ChatSessionCleanupModel>(std::move(container));
  };
  backend.mlxBackendAvailable = [] { return mx::isAvailable(); };
  backend.programDirectory = runningProgramDirectory;
  return backend;
}

}  // namespace orvek
