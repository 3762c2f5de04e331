/*
 * Builds a UserInput from each kind of prompt and turns a prompt back into text. The factories
 * fill a default-made value field by field, and those that can hold chat messages finish in
 * setPrompt(), which stores the prompt and rebuilds the media lists from the messages. Raw
 * dictionaries skip that step, so their media are just the lists passed in.
 */
#include "lm/common/UserInput.h"

namespace lm {

UserInput UserInput::fromText(const std::string& prompt, std::vector<UserInputImage> images,
                              std::vector<UserInputVideo> videos, std::optional<std::vector<DynamicDictionary>> tools,
                              std::optional<DynamicDictionary> additionalContext) {
  UserInput input;
  input.tools = std::move(tools);
  input.additionalContext = std::move(additionalContext);
  // The media go into the message, and setPrompt() then copies them to `images` and `videos`, so
  // both places list them.
  input.setPrompt(std::vector<Chat::Message>{Chat::Message::user(prompt, std::move(images), std::move(videos))});
  return input;
}

UserInput UserInput::fromMessages(std::vector<DynamicDictionary> messages, std::vector<UserInputImage> images,
                                  std::vector<UserInputVideo> videos,
                                  std::optional<std::vector<DynamicDictionary>> tools,
                                  std::optional<DynamicDictionary> additionalContext) {
  UserInput input;
  // Assigned directly: dictionaries are not searched for media, so the lists set below stand.
  input.prompt = std::move(messages);
  input.images = std::move(images);
  input.videos = std::move(videos);
  input.tools = std::move(tools);
  input.additionalContext = std::move(additionalContext);
  return input;
}

UserInput UserInput::fromPrompt(Prompt prompt, std::vector<UserInputImage> images, std::vector<UserInputVideo> videos,
                                Processing processing, std::optional<std::vector<DynamicDictionary>> tools,
                                std::optional<DynamicDictionary> additionalContext) {
  UserInput input;
  input.images = std::move(images);
  input.videos = std::move(videos);
  input.tools = std::move(tools);
  input.additionalContext = std::move(additionalContext);
  input.processing = processing;
  // Must follow the list assignments: for a chat prompt it clears them, and in the reverse order
  // the passed lists would replace the messages' media.
  input.setPrompt(std::move(prompt));
  return input;
}

UserInput UserInput::fromChat(std::vector<Chat::Message> chat, Processing processing,
                              std::optional<std::vector<DynamicDictionary>> tools,
                              std::optional<DynamicDictionary> additionalContext) {
  UserInput input;
  input.tools = std::move(tools);
  input.additionalContext = std::move(additionalContext);
  input.processing = processing;
  input.setPrompt(std::move(chat));
  return input;
}

void UserInput::setPrompt(Prompt newPrompt) {
  prompt = std::move(newPrompt);
  const auto* chat = std::get_if<std::vector<Chat::Message>>(&prompt);
  if (chat == nullptr) return;
  // Cleared first so that a second call does not add to the previous prompt's media. Messages
  // holding images [a], [] and [b, c] give [a, b, c].
  images.clear();
  videos.clear();
  for (const auto& m : *chat) images.insert(images.end(), m.images.begin(), m.images.end());
  for (const auto& m : *chat) videos.insert(videos.end(), m.videos.begin(), m.videos.end());
}

std::string describe(const UserInput::Prompt& prompt) {
  if (const auto* text = std::get_if<std::string>(&prompt)) return *text;
  std::string out;
  if (const auto* messages = std::get_if<std::vector<DynamicDictionary>>(&prompt)) {
    // The separator goes before each item but the first, so there is no trailing newline and an
    // empty list gives "".
    for (std::size_t i = 0; i < messages->size(); ++i) out += (i ? "\n" : "") + (*messages)[i].dump();
    return out;
  }
  const auto& chat = std::get<std::vector<Chat::Message>>(prompt);
  for (std::size_t i = 0; i < chat.size(); ++i) out += (i ? "\n" : "") + chat[i].content;
  return out;
}

LMInput StandInUserInputProcessor::prepare(const UserInput&) { throw UserInputError::notImplemented(); }

}  // namespace lm
