#include "speech-helper/CleanupRuntime.h"

#include <algorithm>
#include <limits>

#include "lm/common/ChatSession.h"
#include "lm/common/Generate.h"
#include "lm/common/PrefixState.h"
#include "lm/common/TokenIterator.h"
#include "lm/common/WiredMemory.h"
#include "lm/models/LLMModelFactory.h"
#include "platform/mlx/Memory.h"
#include "platform/mlx/Ops.h"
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

// A kept state larger than this is not kept (the fixed instructions need far less).
constexpr std::int64_t kMaxKeptBytes = std::int64_t{512} << 20;

const lm::UserInput::Processing kProcessing{.resize = lm::UserInputSize{512, 512}};

// The prompt's token ids, as the chat session renders and encodes them.
lm::LMInput preparePrompt(lm::ModelContainer& container, const std::string& instructions,
                          const std::string& userText) {
  auto input = lm::UserInput::fromChat({lm::Chat::Message::system(instructions), lm::Chat::Message::user(userText)},
                                       kProcessing);
  return container.processor()->prepare(input);
}

std::vector<lm::TokenId> tokenIds(const lm::LMInput& input) {
  return mx::astype(mx::flatten(input.text.tokens), mx::int64).toVector<lm::TokenId>();
}

}  // namespace

struct ChatSessionCleanupModel::Kept {
  std::string key;
  lm::PrefixState state;
  // The kept bytes stay reserved while they are kept.
  lm::WiredMemoryTicket ticket;
  std::optional<lm::WiredMemoryTicket::Scope> reservation;

  Kept(std::string key, lm::PrefixState state)
      : key(std::move(key)), state(std::move(state)),
        ticket(this->state.bytes(), std::make_shared<lm::WiredSumPolicy>()) {
    reservation.emplace(ticket);
  }
};

ChatSessionCleanupModel::ChatSessionCleanupModel(std::shared_ptr<lm::ModelContainer> container)
    : container_(std::move(container)) {}

ChatSessionCleanupModel::~ChatSessionCleanupModel() = default;

void ChatSessionCleanupModel::dropKeptPrompt() { kept_.reset(); }

std::int64_t ChatSessionCleanupModel::keptTokens() const {
  return kept_ ? static_cast<std::int64_t>(kept_->state.tokens().size()) : 0;
}

std::int64_t ChatSessionCleanupModel::keptBytes() const { return kept_ ? kept_->state.bytes() : 0; }

void ChatSessionCleanupModel::keep(const std::vector<lm::TokenId>& ids, const std::string& instructions,
                                   const CleanupPromptPrefix& prefix) {
  kept_.reset();
  const lm::GenerateParameters parameters = cleanupParameters(1);
  auto model = container_->perform([](lm::ModelContext& c) { return c.model; });
  // The tokens this prompt shares with the fixed instructions rendered alone.
  const std::vector<lm::TokenId> fixed =
      tokenIds(preparePrompt(*container_, instructions.substr(0, std::min(prefix.fixedBytes, instructions.size())), ""));
  const auto shared = static_cast<std::size_t>(
      std::mismatch(ids.begin(), ids.end(), fixed.begin(), fixed.end()).first - ids.begin());
  auto state = lm::PrefixState::prefill(*model, ids, shared, parameters.prefillStepSize, parameters);
  if (state && state->bytes() <= kMaxKeptBytes) kept_ = std::make_unique<Kept>(prefix.key, std::move(*state));
}

void ChatSessionCleanupModel::keepCleanupPrefix(const std::string& instructions, const CleanupPromptPrefix& prefix,
                                                const std::string& userText) {
  const std::vector<lm::TokenId> ids = tokenIds(preparePrompt(*container_, instructions, userText));
  if (kept_ && kept_->key == prefix.key && kept_->state.starts(ids)) return;
  keep(ids, instructions, prefix);
  if (!kept_ || !kept_->state.continues(ids)) return;
  // A cleanup's first steps run once now, from a copy of the kept state, and are thrown away:
  // what the first cleanup would otherwise meet on the way to its first token is met here
  // (weights the prefix's prefill never reads, such as the output projection, and fresh pages
  // for the copied state and a continued window's buffers). The kept state is not changed.
  auto model = container_->perform([](lm::ModelContext& c) { return c.model; });
  lm::TokenIterator warmUp(lm::LMInput(kept_->state.rest(ids)), model, kept_->state.copyCaches(),
                           cleanupParameters(2));
  while (warmUp.next()) {
  }
}

void ChatSessionCleanupModel::streamCleanup(const std::string& instructions, const CleanupPromptPrefix& prefix,
                                            const std::string& userText, std::int64_t maxTokens,
                                            const std::function<void(const std::string& piece)>& onPiece) {
  const lm::GenerateParameters parameters = cleanupParameters(maxTokens);
  const lm::LMInput prompt = preparePrompt(*container_, instructions, userText);
  const std::vector<lm::TokenId> ids = tokenIds(prompt);
  auto model = container_->perform([](lm::ModelContext& c) { return c.model; });

  const bool sameKey = kept_ && kept_->key == prefix.key;
  const bool reuse = sameKey && kept_->state.continues(ids);
  // A prompt of the kept prefix whose rest could not continue from it exactly (a short one)
  // runs from nothing and leaves the kept state for the others.
  const bool alone = sameKey && !reuse && kept_->state.starts(ids);
  if (!reuse && !alone) keep(ids, instructions, prefix);
  lastUse_ = {static_cast<std::int64_t>(ids.size()), reuse ? keptTokens() : 0};

  std::unique_ptr<lm::TokenIterator> iterator;
  if (kept_ && !alone) {
    iterator = std::make_unique<lm::TokenIterator>(lm::LMInput(kept_->state.rest(ids)), model,
                                                   kept_->state.copyCaches(), parameters);
  } else {
    iterator = std::make_unique<lm::TokenIterator>(prompt, model, std::nullopt, parameters);
  }
  auto [generation, task] = lm::generateTask(static_cast<std::int64_t>(ids.size()), container_->configuration(),
                                             container_->tokenizer(), std::move(iterator));
  try {
    while (auto event = generation.next()) {
      if (auto piece = event->chunk()) onPiece(*piece);
    }
  } catch (...) {
    // A piece handler that throws (the cancellation error) ends the generation.
    generation.cancel();
    task.wait();
    throw;
  }
  task.wait();
}

void ChatSessionCleanupModel::streamResponse(const std::string& instructions, const std::string& userText,
                                             std::int64_t maxTokens,
                                             const std::function<void(const std::string& piece)>& onPiece) {
  lm::ChatSession session(container_, instructions, cleanupParameters(maxTokens), kProcessing);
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
