#pragma once
// The cleanup engine's model backend over the language-model runtime: a verified model folder
// is loaded through the text-model factory with the tokenizer bridge (TransformersLoader), and
// each cleanup generates greedily on the loaded container from a fresh conversation, the
// instructions as its system message, rendered and streamed as a chat session does it (the
// prompt's fixed start prefilled once and kept, below).
//
//   LocalCleanupEngine engine(runtimeCleanupBackend());
//
// Loading and generation log to standard error only; nothing here writes standard output.

#include <filesystem>
#include <cstdint>
#include <memory>
#include <vector>

#include "speech-helper/LocalCleanupEngine.h"

namespace lm {
class ModelContainer;
}

namespace orvek {

// One chat session per call on a loaded container.
//
// A cleanup keeps the key-value state of its prompt's tokens that lie within the fixed
// instructions (one state, for the last prefix key used), and a later cleanup of the same key
// whose prompt starts with those tokens prefills only the rest; its answer is that of the
// whole prompt to the byte (lm::PrefixState::continues(); a prompt that could not continue
// exactly runs from nothing and leaves the state kept). The kept state is reserved under the
// wired-memory policy while it is kept.
class ChatSessionCleanupModel : public CleanupModel {
 public:
  explicit ChatSessionCleanupModel(std::shared_ptr<lm::ModelContainer> container);
  ~ChatSessionCleanupModel() override;
  // Greedy, `maxTokens` tokens at most (clamped to 1 ... 2^31 - 1); images resized to 512 x 512.
  void streamResponse(const std::string& instructions, const std::string& userText, std::int64_t maxTokens,
                      const std::function<void(const std::string& piece)>& onPiece) override;
  void streamCleanup(const std::string& instructions, const CleanupPromptPrefix& prefix,
                     const std::string& userText, std::int64_t maxTokens,
                     const std::function<void(const std::string& piece)>& onPiece) override;
  // Also runs the first steps of a cleanup of that prompt once, from a copy, and drops them,
  // so the first real cleanup finds the model's pages and buffers in use.
  void keepCleanupPrefix(const std::string& instructions, const CleanupPromptPrefix& prefix,
                         const std::string& userText) override;
  void dropKeptPrompt() override;
  const std::shared_ptr<lm::ModelContainer>& container() const { return container_; }

  // What the last cleanup did: its prompt's tokens, and how many came from a state kept
  // before it (0 when it prefilled them itself).
  struct PromptUse {
    std::int64_t promptTokens = 0;
    std::int64_t reusedTokens = 0;
  };
  PromptUse lastPromptUse() const { return lastUse_; }
  // The tokens kept now (0 when nothing is kept), and the bytes they hold.
  std::int64_t keptTokens() const;
  std::int64_t keptBytes() const;

 private:
  struct Kept;
  // Replaces the kept state by that of the prompt `ids` (of `instructions`) for `prefix`.
  void keep(const std::vector<std::int64_t>& ids, const std::string& instructions, const CleanupPromptPrefix& prefix);
  std::shared_ptr<lm::ModelContainer> container_;
  std::unique_ptr<Kept> kept_;
  PromptUse lastUse_;
};

// The backend the program uses: the factory's loader, and the array library's own answer on
// whether its backend is present.
CleanupBackend runtimeCleanupBackend();

}  // namespace orvek
