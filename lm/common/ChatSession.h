#pragma once
// A multi-turn conversation with one loaded model. Each turn renders the system instructions
// and the new message through the model's input processor, processes them on top of the
// caches kept from earlier turns, and streams the answer. Tool calls the model requests can
// be run by a dispatcher and their results fed back within the same turn.
//
//   ChatSession session(container, "Be brief.", parameters, {.resize = UserInput::Size{512, 512}});
//   auto stream = session.streamResponse("Hello", std::nullopt, std::nullopt);
//   while (auto chunk = stream.next()) show(*chunk);   // throws when the turn failed
//
// Turns of one session run one after another, in the order they reach the session's lock; the
// model container is locked only for four short reads per turn. A turn runs on a thread of
// its own; dropping its stream cancels it at its next generation event. Only calls of the
// session's declared tools are dispatched; any other call is passed on as an event.

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "lm/common/Generate.h"
#include "lm/common/SerialAccess.h"
#include "lm/common/UserInput.h"

namespace lm {

class ChatSessionError : public std::runtime_error {
 public:
  enum class Case { noCacheAvailable };
  // "No KV cache is available. Call respond() or streamResponse() before saveCache(to:)."
  static ChatSessionError noCacheAvailable();
  Case errorCase() const { return Case::noCacheAvailable; }
  bool operator==(const ChatSessionError&) const { return true; }

 private:
  using std::runtime_error::runtime_error;
};

class ChatSession {
 public:
  // Runs one tool call and returns its result text; may throw. Called from the turn's thread.
  using ToolDispatch = std::function<std::string(const ToolCall&)>;

  struct Empty {};
  // kvcache: caches holding earlier turns; history: messages not yet processed; or nothing.
  using Cache = std::variant<KVCacheList, std::vector<Chat::Message>, Empty>;

  ChatSession(std::shared_ptr<ModelContainer> model, std::optional<std::string> instructions,
              GenerateParameters generateParameters, UserInput::Processing processing = {},
              std::optional<DynamicDictionary> additionalContext = std::nullopt,
              std::optional<std::vector<DynamicDictionary>> tools = std::nullopt, ToolDispatch toolDispatch = nullptr);
  // A context gets a container (and a lock) of its own.
  ChatSession(ModelContext context, std::optional<std::string> instructions, GenerateParameters generateParameters,
              UserInput::Processing processing = {}, std::optional<DynamicDictionary> additionalContext = std::nullopt,
              std::optional<std::vector<DynamicDictionary>> tools = std::nullopt, ToolDispatch toolDispatch = nullptr);
  // Starting from an earlier conversation or from existing caches.
  ChatSession(std::shared_ptr<ModelContainer> model, std::optional<std::string> instructions, Cache initialState,
              GenerateParameters generateParameters, UserInput::Processing processing = {},
              std::optional<DynamicDictionary> additionalContext = std::nullopt,
              std::optional<std::vector<DynamicDictionary>> tools = std::nullopt, ToolDispatch toolDispatch = nullptr);
  ChatSession(ModelContext context, std::optional<std::string> instructions, Cache initialState,
              GenerateParameters generateParameters, UserInput::Processing processing = {},
              std::optional<DynamicDictionary> additionalContext = std::nullopt,
              std::optional<std::vector<DynamicDictionary>> tools = std::nullopt, ToolDispatch toolDispatch = nullptr);

  // The answer's text chunks; the stream throws the turn's failure at its end.
  GenerationStream<std::string> streamResponse(const std::string& message, Chat::Role role,
                                               std::vector<UserInputImage> images, std::vector<UserInputVideo> videos);
  GenerationStream<std::string> streamResponse(const std::string& message, std::optional<UserInputImage> image,
                                               std::optional<UserInputVideo> video);
  // Every event: chunks, tool calls not dispatched, and one info event per round.
  GenerationStream<Generation> streamDetails(const std::string& message, Chat::Role role,
                                             std::vector<UserInputImage> images, std::vector<UserInputVideo> videos);
  // The joined chunks of streamResponse; throws the turn's failure.
  std::string respond(const std::string& message, Chat::Role role, std::vector<UserInputImage> images,
                      std::vector<UserInputVideo> videos);
  std::string respond(const std::string& message, Chat::Role role, std::optional<UserInputImage> image,
                      std::optional<UserInputVideo> video);

  // Forgets the conversation (waits for the running turn).
  void clear();
  // Returns once every turn that reached the lock before has ended.
  void synchronize();
  // Writes the caches as a prompt-cache file; ChatSessionError::noCacheAvailable without them.
  void saveCache(const std::filesystem::path& url);

  // Copied when a turn is requested; not guarded against concurrent change.
  std::optional<std::string> instructions;
  UserInput::Processing processing;
  GenerateParameters generateParameters;
  std::optional<DynamicDictionary> additionalContext;
  std::optional<std::vector<DynamicDictionary>> tools;
  ToolDispatch toolDispatch;

 private:
  template <class T>
  GenerationStream<T> streamMap(Chat::Message message, std::function<std::optional<T>(const Generation&)> transform);

  std::shared_ptr<ModelContainer> model_;
  std::shared_ptr<SerialAccessContainer<Cache>> cache_;
};

}  // namespace lm
