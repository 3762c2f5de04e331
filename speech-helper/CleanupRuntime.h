#pragma once
// The cleanup engine's model backend over the language-model runtime: a verified model folder
// is loaded through the text-model factory with the tokenizer bridge (TransformersLoader), and
// each cleanup runs one fresh chat session on the loaded container with greedy settings, the
// instructions as its system message.
//
//   LocalCleanupEngine engine(runtimeCleanupBackend());
//
// Loading and generation log to standard error only; nothing here writes standard output.

#include <filesystem>
#include <memory>

#include "speech-helper/LocalCleanupEngine.h"

namespace lm {
class ModelContainer;
}

namespace orvek {

// One chat session per call on a loaded container.
class ChatSessionCleanupModel : public CleanupModel {
 public:
  explicit ChatSessionCleanupModel(std::shared_ptr<lm::ModelContainer> container) : container_(std::move(container)) {}
  // Greedy, `maxTokens` tokens at most (clamped to 1 ... 2^31 - 1); images resized to 512 x 512.
  void streamResponse(const std::string& instructions, const std::string& userText, std::int64_t maxTokens,
                      const std::function<void(const std::string& piece)>& onPiece) override;
  const std::shared_ptr<lm::ModelContainer>& container() const { return container_; }

 private:
  std::shared_ptr<lm::ModelContainer> container_;
};

// The backend the program uses: the factory's loader, and the array library's own answer on
// whether its backend is present.
CleanupBackend runtimeCleanupBackend();

}  // namespace orvek
