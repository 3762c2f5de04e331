#include "lm/common/UserInput.h"

namespace lm {

UserInput::UserInput(const std::string& prompt, std::vector<UserInputImage> images, std::vector<UserInputVideo> videos,
                     std::optional<std::vector<DynamicDictionary>> tools,
                     std::optional<DynamicDictionary> additionalContext)
    : tools(std::move(tools)), additionalContext(std::move(additionalContext)) {
  setPrompt(std::vector<Chat::Message>{Chat::Message::user(prompt, std::move(images), std::move(videos))});
}

UserInput::UserInput(std::vector<DynamicDictionary> messages, std::vector<UserInputImage> images,
                     std::vector<UserInputVideo> videos, std::optional<std::vector<DynamicDictionary>> tools,
                     std::optional<DynamicDictionary> additionalContext)
    : images(std::move(images)), videos(std::move(videos)), tools(std::move(tools)),
      additionalContext(std::move(additionalContext)), prompt_(std::move(messages)) {}

UserInput::UserInput(Prompt prompt, std::vector<UserInputImage> images, std::vector<UserInputVideo> videos,
                     Processing processing, std::optional<std::vector<DynamicDictionary>> tools,
                     std::optional<DynamicDictionary> additionalContext)
    : images(std::move(images)), videos(std::move(videos)), tools(std::move(tools)),
      additionalContext(std::move(additionalContext)), processing(processing) {
  setPrompt(std::move(prompt));
}

UserInput::UserInput(std::vector<Chat::Message> chat, Processing processing,
                     std::optional<std::vector<DynamicDictionary>> tools,
                     std::optional<DynamicDictionary> additionalContext)
    : tools(std::move(tools)), additionalContext(std::move(additionalContext)), processing(processing) {
  setPrompt(std::move(chat));
}

void UserInput::setPrompt(Prompt prompt) {
  prompt_ = std::move(prompt);
  gatherMedia();
}

void UserInput::gatherMedia() {
  const auto* chat = std::get_if<std::vector<Chat::Message>>(&prompt_);
  if (chat == nullptr) return;
  images.clear();
  videos.clear();
  for (const auto& m : *chat) images.insert(images.end(), m.images.begin(), m.images.end());
  for (const auto& m : *chat) videos.insert(videos.end(), m.videos.begin(), m.videos.end());
}

std::string describe(const UserInput::Prompt& prompt) {
  if (const auto* text = std::get_if<UserInput::Text>(&prompt)) return text->text;
  std::string out;
  if (const auto* messages = std::get_if<std::vector<DynamicDictionary>>(&prompt)) {
    for (std::size_t i = 0; i < messages->size(); ++i) out += (i ? "\n" : "") + (*messages)[i].dump();
    return out;
  }
  const auto& chat = std::get<std::vector<Chat::Message>>(prompt);
  for (std::size_t i = 0; i < chat.size(); ++i) out += (i ? "\n" : "") + chat[i].content;
  return out;
}

LMInput StandInUserInputProcessor::prepare(const UserInput&) { throw UserInputError::notImplemented(); }

}  // namespace lm
